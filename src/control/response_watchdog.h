// The hint to call for help while the backend is slow to answer: Controller::startResponseWatchdog
// starts it, the watchdog it returns ends it.
#pragma once

#include <memory>
#include <stop_token>
#include <utility>

namespace control {

// Ends the hint when told or destroyed.
class ResponseWatchdog {
 public:
  explicit ResponseWatchdog(std::shared_ptr<std::stop_source> done) : done_(std::move(done)) {}
  ResponseWatchdog(ResponseWatchdog&&) = default;
  ~ResponseWatchdog() { Stop(); }
  void Stop() {
    if (done_) done_->request_stop();
  }

 private:
  std::shared_ptr<std::stop_source> done_;
};

}  // namespace control
