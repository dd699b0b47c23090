/*
 * Records each command as one space-joined line and answers it from two maps, exact command line
 * first, then program name, else a default CommandResult; one mutex guards the call list and both
 * maps.
 */
#include "support/fake_runner.h"

namespace testing_support {

base::CommandResult FakeRunner::Run(const std::string& program,
                                    const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args)
    line += " " + a;
  std::lock_guard lock(mu_);
  // Recorded before the lookup, so commands with no set result also appear in Calls.
  calls_.push_back(line);
  if (const auto c = commandResults_.find(line); c != commandResults_.end()) return c->second;
  const auto it = results_.find(program);
  return it == results_.end() ? base::CommandResult{} : it->second;
}

void FakeRunner::SetResult(const std::string& program, base::CommandResult result) {
  std::lock_guard lock(mu_);
  results_[program] = std::move(result);
}

void FakeRunner::SetCommandResult(const std::string& commandLine, base::CommandResult result) {
  std::lock_guard lock(mu_);
  commandResults_[commandLine] = std::move(result);
}

std::vector<std::string> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace testing_support
