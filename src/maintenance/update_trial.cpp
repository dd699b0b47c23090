/*
 * Keeps the JSON records of an update on trial and a rolled-back update in the working folder, and
 * runs the guard step that decides whether the build on trial may start. Each Read goes through
 * ReadJson and FromJson, so a missing file reads as none, while an unreadable, non-object or
 * mistyped one is an error. Writes replace the file atomically, and removals tolerate a missing
 * file and sync the folder. GuardStart ties them together: it reads the pending record, matches it
 * to the executable by MD5, counts the start, vets the executable with CheckExecutable and, on
 * failure, renames the previous build back before swapping the pending record for a rolled-back
 * one.
 */
#include "maintenance/update_trial.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "backend/time_text.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/gofmt.h"

namespace maintenance {
namespace {

base::Result<std::optional<nlohmann::json>> ReadJson(std::string_view name) {
  const std::string path(name);
  // When the existence check itself fails, the file is taken as present, so ReadFile reports the
  // real error instead of the record silently reading as none.
  if (!base::IsFileExist("", path).value_or(true)) return std::optional<nlohmann::json>();
  const auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  // With exceptions off, bad JSON parses to a discarded value, which is not an object; malformed
  // text therefore fails with "not a JSON object".
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return base::Fail(path + ": not a JSON object");
  return std::optional<nlohmann::json>(std::move(j));
}

base::Error WriteJson(std::string_view name, const nlohmann::json& j) {
  // A text that is not UTF-8 (a version line saved in another encoding) is written with
  // replacement characters: throwing here would end every start of the gate at its record.
  return base::WriteFileAtomic(
      std::string(name), j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
      0644);
}

// `read`'s record from the object `j` of the file `name`. A field of another type (a record
// written by another build, or damaged) makes the record unreadable, never the end of the
// program: the guard and start-up then drop it.
template <class Record, class Read>
base::Result<std::optional<Record>> FromJson(std::string_view name, const nlohmann::json& j,
                                             Read read) {
  try {
    return std::optional<Record>(read(j));
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string(name) + ": " + e.what());
  }
}

// A file already gone counts as removed; the directory sync makes the unlink survive a power cut.
base::Error Remove(std::string_view name) {
  if (::unlink(std::string(name).c_str()) != 0 && errno != ENOENT) {
    return base::Error("remove " + std::string(name) + ": " + base::ErrnoText(errno));
  }
  return base::SyncDir(".");
}

// The first bytes of a file, as many as it has up to `n`.
base::Result<std::string> Head(const std::string& path, std::size_t n) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  std::string out(n, '\0');
  // One read call is made, so a file shorter than `n` (or a short read) yields fewer bytes;
  // callers only look at the front.
  const ssize_t got = ::read(fd, out.data(), n);
  const int err = errno;
  ::close(fd);
  if (got < 0) return base::Fail("read " + path + ": " + base::ErrnoText(err));
  out.resize(static_cast<std::size_t>(got));
  return out;
}

// Class, byte order and machine of an ELF header: what makes a program runnable here.
std::string ElfKind(std::string_view head) {
  // The 16-byte identification plus 4 bytes guarantees offsets 18 and 19 (the ELF e_machine field)
  // are present.
  if (head.size() < sizeof(Elf64_Ehdr::e_ident) + 4 || !head.starts_with(ELFMAG)) return {};
  const bool little = static_cast<unsigned char>(head[EI_DATA]) == ELFDATA2LSB;
  const auto lo = static_cast<unsigned char>(head[18]), hi = static_cast<unsigned char>(head[19]);
  // For example, bytes 3 and 1 give 259 when little-endian, or 769 when big-endian; the result
  // reads "class/data/machine".
  const unsigned machine = little ? lo | (hi << 8) : (lo << 8) | hi;
  return base::Sprintf("%d/%d/%d", static_cast<int>(head[EI_CLASS]),
                       static_cast<int>(head[EI_DATA]), static_cast<int>(machine));
}

}  // namespace

base::Result<std::optional<PendingUpdate>> ReadPendingUpdate() {
  const auto j = ReadJson(kPendingUpdateFile);
  if (!j) return std::unexpected(j.error());
  if (!*j) return std::optional<PendingUpdate>();
  auto p = FromJson<PendingUpdate>(kPendingUpdateFile, **j, [](const nlohmann::json& o) {
    return PendingUpdate{o.value("previous", ""), o.value("version", ""), o.value("md5", ""),
                         o.value("starts", 0)};
  });
  // A record without a previous name cannot be rolled back, and one without a checksum cannot be
  // matched to the executable, so either is an error and the guard drops it.
  if (p && ((*p)->previous.empty() || (*p)->md5.empty())) {
    return base::Fail(std::string(kPendingUpdateFile) + ": no previous build or no checksum");
  }
  return p;
}

base::Error WritePendingUpdate(const PendingUpdate& p) {
  return WriteJson(
      kPendingUpdateFile,
      {{"previous", p.previous}, {"version", p.version}, {"md5", p.md5}, {"starts", p.starts}});
}

base::Error RemovePendingUpdate() {
  return Remove(kPendingUpdateFile);
}

base::Result<std::optional<RolledBackUpdate>> ReadRolledBackUpdate() {
  const auto j = ReadJson(kRolledBackFile);
  if (!j) return std::unexpected(j.error());
  if (!*j) return std::optional<RolledBackUpdate>();
  return FromJson<RolledBackUpdate>(kRolledBackFile, **j, [](const nlohmann::json& o) {
    return RolledBackUpdate{o.value("version", ""), o.value("md5", ""), o.value("why", ""),
                            o.value("at", ""), o.value("reported", false)};
  });
}

base::Error WriteRolledBackUpdate(const RolledBackUpdate& r) {
  return WriteJson(kRolledBackFile, {{"version", r.version},
                                     {"md5", r.md5},
                                     {"why", r.why},
                                     {"at", r.at},
                                     {"reported", r.reported}});
}

base::Error RemoveRolledBackUpdate() {
  return Remove(kRolledBackFile);
}

base::Error CheckExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Error("stat " + path + ": " + base::ErrnoText(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Error(path + " is not a regular file");
  if (::access(path.c_str(), X_OK) != 0) {
    return base::Error(path + " is not executable: " + base::ErrnoText(errno));
  }
  const auto head = Head(path, 256);
  if (!head) return head.error();
  // For a script, only the interpreter is checked: the first word after "#!" and any blanks, e.g.
  // "#! /bin/sh -e" gives "/bin/sh".
  if (head->starts_with("#!")) {
    std::string_view rest = std::string_view(*head).substr(2);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
      rest.remove_prefix(1);
    const std::string interpreter(rest.substr(0, rest.find_first_of(" \t\r\n")));
    if (interpreter.empty() || ::access(interpreter.c_str(), X_OK) != 0) {
      return base::Error(path + " names an interpreter that is not there: \"" + interpreter + "\"");
    }
    return base::Error();
  }
  const std::string kind = ElfKind(*head);
  if (kind.empty()) return base::Error(path + " is neither a program nor a script");
  // If this process's own executable cannot be read, the machine comparison is skipped and the
  // file is accepted.
  const auto self = Head("/proc/self/exe", 64);
  if (self && ElfKind(*self) != kind) {
    return base::Error(path + " is a program for another kind of machine");
  }
  return base::Error();
}

std::string GuardStart(int maxStarts, std::chrono::system_clock::time_point now) {
  const auto read = ReadPendingUpdate();
  if (!read) {
    // Without its record nothing can be put back; a start is not held up for it.
    (void)RemovePendingUpdate();
    return "update guard: the record of the update on trial cannot be read, dropped: " +
           read.error().text();
  }
  if (!*read) return {};
  PendingUpdate p = **read;
  const std::string executable(kExecutable);
  const auto md5 = base::FileDigestHex(executable, base::Digest::kMD5);
  // An unreadable executable counts as a mismatch too; either way the trial no longer describes
  // what will start.
  if (!md5 || *md5 != p.md5) {
    (void)RemovePendingUpdate();
    return base::Sprintf(
        "update guard: %s is not build %s any more, the record of its trial is dropped", executable,
        p.version);
  }
  // The count is raised before the comparison: with maxStarts 3, starts 1 to 3 run and a stored
  // count of 3 becomes 4, which rolls back.
  ++p.starts;
  std::string why;
  // Non-executability is checked first, so it triggers a rollback at once whatever the count.
  if (const base::Error err = CheckExecutable(executable)) {
    why = "it cannot be executed: " + err.text();
  } else if (p.starts > maxStarts) {
    why = base::Sprintf("it started %d times without serving long enough to commit itself",
                        maxStarts);
  }
  if (why.empty()) {
    // Saving the raised count is what lets the next guard run see this start.
    if (const base::Error err = WritePendingUpdate(p)) {
      return "update guard: counting the start failed: " + err.text();
    }
    return base::Sprintf("update guard: start %d of %d of build %s on trial", p.starts, maxStarts,
                         p.version);
  }
  // The previous build takes the executable's name back in one rename: at every instant
  // "manless" names a whole program.
  if (::rename(p.previous.c_str(), executable.c_str()) != 0) {
    // The record is saved with the raised count, so the next start tries the rollback again.
    const int err = errno;
    (void)WritePendingUpdate(p);
    return base::Sprintf(
        "update guard: build %s is to be rolled back (%s), but %s cannot be put "
        "back: %s",
        p.version, why, p.previous, base::ErrnoText(err));
  }
  (void)base::SyncDir(".");
  const RolledBackUpdate record{p.version, p.md5, why,
                                api::FormatTimeText(api::LocalClock(now), false), false};
  base::Error err = WriteRolledBackUpdate(record);
  // The pending record is removed even if the rolled-back record could not be written; the first
  // error is the one reported.
  if (const base::Error removed = RemovePendingUpdate(); !err) err = removed;
  return base::Sprintf("update guard: build %s rolled back to %s: %s%s", p.version, p.previous, why,
                       err ? "; recording it failed: " + err.text() : std::string());
}

}  // namespace maintenance
