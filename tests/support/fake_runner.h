// A process runner that records commands instead of running them.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/process.h"

namespace testing_support {

class FakeRunner final : public base::CommandRunner {
 public:
  base::CommandResult Run(const std::string& program,
                          const std::vector<std::string>& args) override;

  // The answer to every later run of `program`.
  void SetResult(const std::string& program, base::CommandResult result);
  // The answer to every later run of exactly this command ("systemctl is-active x.service");
  // it comes before the program's answer.
  void SetCommandResult(const std::string& commandLine, base::CommandResult result);
  // Every command so far, as "program arg1 arg2".
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, base::CommandResult> results_;
  std::map<std::string, base::CommandResult> commandResults_;
};

}  // namespace testing_support
