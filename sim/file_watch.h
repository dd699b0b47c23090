// The exit gate's record files in its working folder, watched while the gate writes them: every
// settlement line added to the daily files under "log_deduct/", and every gate-out record added
// to and removed from "log_failed_transaction.csv". What changed goes to the timeline.
//
// The folder is watched with inotify, and every change is read back and compared with the last
// look. A record that stays only for a moment (the gate removes the failed-transaction record as
// soon as the backend confirms the gate out) could be gone before the change is read; whoever
// knows that such a moment has come calls Look then.
//
// Thread-safety: Look may be called from any task; the watch runs on a task of its own.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "sim/timeline.h"

namespace sim {

class FileWatch {
 public:
  explicit FileWatch(std::filesystem::path folder, Timeline& timeline);
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // Reads the files now and tells the timeline what changed since the last look.
  void Look();

 private:
  void run(std::stop_token stop);
  void lookSettlements();
  void lookFailed();

  const std::filesystem::path folder_;
  Timeline& timeline_;
  int inotify_ = -1;

  std::mutex mu_;
  // Records (header left out) of the failed-transaction file at the last look.
  std::vector<std::vector<std::string>> failed_;  // guarded by mu_
  // Records seen of each settlement file.
  std::map<std::string, std::size_t> settlements_;  // guarded by mu_

  base::TaskGroup tasks_;  // last: stops before what it uses goes
};

}  // namespace sim
