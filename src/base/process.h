// Running other programs (service manager, journal, file moves of the installers).
//
// Programs are started directly with their arguments, never through a shell, so no argument
// can change what runs. The runner is an interface so that tests and the simulator can record
// the commands instead of running them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct CommandResult {
  std::string output;  // what the program wrote to its standard output
  Error err;           // set when it could not start or did not exit with status 0
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs `program` (looked up in PATH) with `args` and waits for it to end. Thread-safe.
  virtual CommandResult Run(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The real runner: posix_spawn, standard input from /dev/null, standard output captured,
// standard error passed through. Error texts: "exit status N", "signal: killed" and
// `exec: "prog": <reason>` when the program cannot be started. A program still running after
// `limit` (zero: no limit) is killed: "killed: no end within N ms".
class SpawnRunner final : public CommandRunner {
 public:
  explicit SpawnRunner(std::chrono::milliseconds limit = std::chrono::milliseconds(0))
      : limit_(limit) {}
  CommandResult Run(const std::string& program, const std::vector<std::string>& args) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace base
