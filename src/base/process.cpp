#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/file.h"
#include "base/gofmt.h"

extern char** environ;

namespace base {

CommandResult SpawnRunner::Run(const std::string& program, const std::vector<std::string>& args) {
  CommandResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.err = Error(Sprintf("exec: %q: %s", program, ErrnoText(errno)));
    return result;
  }
  Fd readEnd{pipeFds[0]};
  Fd writeEnd{pipeFds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The program starts with no signal blocked and the default handling of the stop signals: the
  // gate blocks SIGTERM and SIGINT in its own tasks (one task takes them), and a child that
  // inherited that would outlive a stop until the service manager's kill.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attrs, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  if (rc != 0) {
    result.err =
        Error(Sprintf("exec: %q: %s", program,
                      rc == ENOENT ? "executable file not found in $PATH" : ErrnoText(rc)));
    return result;
  }
  close(writeEnd.fd);
  writeEnd.fd = -1;

  // The output is read, and the program's end awaited, until the limit: a program that hangs
  // (a service manager that does not answer, sudo waiting for a password) is killed then. The
  // end is seen through a descriptor of the process where the kernel has one; otherwise the
  // output's end stands for it.
  const auto deadline = std::chrono::steady_clock::now() + limit_;
  Fd processFd{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  bool outputOpen = true, ended = processFd.fd < 0, killed = false;
  char buf[4096];
  while (outputOpen || !ended) {
    pollfd fds[2];
    nfds_t count = 0;
    if (outputOpen) fds[count++] = {readEnd.fd, POLLIN, 0};
    if (!ended) fds[count++] = {processFd.fd, POLLIN, 0};
    int timeout = -1;
    if (limit_.count() > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == processFd.fd) {
        ended = true;
        continue;
      }
      const ssize_t n = read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        outputOpen = false;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.err = Error(Sprintf("wait: %s", ErrnoText(errno)));
      return result;
    }
  }
  if (killed) {
    result.err = Error(Sprintf("killed: no end within %d ms", limit_.count()));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.err = Error(Sprintf("exit status %d", WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    result.err = Error("signal: " + name);
  }
  return result;
}

}  // namespace base
