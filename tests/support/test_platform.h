// A platform for controllers under test whose devices the test does not look at.
#pragma once

#include <memory>

#include "support/sim_devices.h"

namespace testing_support {

inline control::Platform TestPlatform(std::shared_ptr<FakeRunner> runner) {
  SimDevices devices;
  devices.runner = std::move(runner);
  control::Platform p = devices.Platform();
  return p;
}

}  // namespace testing_support
