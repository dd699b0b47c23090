// Companion service 2 as the gate meets it: a Unix-domain socket in the simulator's working
// folder (never the board's fixed path) that answers the gate's pings and keeps the CSV state
// through which the two programs take turns on the failed-transaction file.
//
// Every exchange is one connection: the gate writes one JSON request, reads one JSON answer.
// Changes of the CSV state and the gate's questions about it go to the timeline.
//
// Thread-safety: the companion serves on a task of its own; construction and destruction on one
// thread.
#pragma once

#include <filesystem>
#include <string>

#include "base/task_group.h"
#include "sim/timeline.h"

namespace sim {

class FdWait;

class FakeCompanion {
 public:
  // Listens on `socketPath` (its folder is created) from now on.
  FakeCompanion(std::filesystem::path socketPath, Timeline& timeline);
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;
  // Stops listening and removes the socket.
  ~FakeCompanion();

 private:
  void serve(std::stop_token stop);
  // One exchange on an accepted connection.
  void exchange(int fd, FdWait& wait);

  const std::filesystem::path path_;
  Timeline& timeline_;
  int listen_ = -1;
  std::string csvState_ = "idle";  // the serving task's own
  base::TaskGroup tasks_;          // last: stops before what it uses goes
};

}  // namespace sim
