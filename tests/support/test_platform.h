// A platform for controllers under test: recorded commands, an exit that returns, short waits
// and fixture paths instead of the board's.
#pragma once

#include <memory>

#include "control/platform.h"
#include "support/fake_runner.h"

namespace testing_support {

inline control::Platform TestPlatform(std::shared_ptr<FakeRunner> runner) {
  control::Platform p;
  p.execCommand = std::move(runner);
  p.exit = [](int) {};
  p.deployment.memInfoPath = "meminfo";
  p.deployment.updateServerUrl = "http://127.0.0.1:9";
  p.deployment.mainEngineBaseUrl = "http://127.0.0.1:9";
  p.deployment.connectivityCheckUrl = "http://127.0.0.1:9";
  p.deployment.stunHost = "127.0.0.1";
  p.timings.restartUISettle = std::chrono::milliseconds(1);
  return p;
}

}  // namespace testing_support
