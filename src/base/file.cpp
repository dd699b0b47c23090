/*
 * Thin wrappers over POSIX calls, each turning a failed call into an Error through PathError,
 * which names the operation, the path and the errno text. WriteFileAtomic is the one multi-step
 * path: it resolves a symbolic link, settles the mode, writes a temporary sibling, syncs it,
 * renames it over the target and syncs the folder, removing the temporary on each failure.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace base {
namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err));
}

}  // namespace

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, err));
    }
  }
  ::close(fd);
  return data;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t newFileMode) {
  // Follow a symbolic link so that the link stays and its target is replaced.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    // The temporary file must sit next to the real target, not next to the link, so the rename
    // stays on the target's file system and replaces the target itself.
    if (::realpath(path.c_str(), resolved) == nullptr) return PathError("open", path, errno);
    target = resolved;
  }
  mode_t mode = newFileMode;
  if (::stat(target.c_str(), &st) == 0) {
    if (::access(target.c_str(), W_OK) != 0) return PathError("open", path, errno);
    // Only the permission bits are kept; the file type bits of st_mode are dropped.
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return PathError("open", path, errno);
  }

  std::string tmp = target + ".tmp-XXXXXX";
  // mkostemp replaces the six X characters in place with a unique suffix and creates the file
  // exclusively.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  auto fail = [&](std::string_view op) {
    // errno is saved first because close and unlink may overwrite it.
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, path, err);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may store fewer bytes than asked; the next turn writes the rest.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data must be on disk before the rename makes it visible, or a crash could leave the name
  // pointing at an empty or partial file.
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("close", path, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  // Make the rename itself durable.
  const auto slash = target.rfind('/');
  (void)SyncDir(slash == std::string::npos ? "." : target.substr(0, slash + 1));
  return Error();
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // A trailing slash is not doubled: "a/" and "b" give "a/b", as do "a" and "b"; an empty dir
  // gives the name alone.
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Result<bool> IsFileExist(const std::string& dir, const std::string& name) {
  const std::string path = JoinPath(dir, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(PathError("stat", path, errno));
}

Error DeleteFile(const std::string& dir, const std::string& name) {
  const std::string path = JoinPath(dir, name);
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return Error();
}

Error SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", path, errno);
  ::close(fd);
  return err;
}

Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PathError("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = PathError("sync", dir, errno);
  ::close(fd);
  return err;
}

Error SyncFileSystem(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  Error err;
  // syncfs flushes the whole file system that holds the open file, not only that file.
  if (::syncfs(fd) != 0) err = PathError("sync", path, errno);
  ::close(fd);
  return err;
}

}  // namespace base
