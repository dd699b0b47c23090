// The board the gate runs on: its memory figures.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace control {

// Memory of the whole system in bytes: total, and used = total - free - buffers - cache (the
// cache counts reclaimable slab memory too), the "used" of free(1).
struct SystemMemoryBytes {
  std::uint64_t total = 0, used = 0;
};
base::Result<SystemMemoryBytes> SystemMemory(const std::string& meminfoPath);

}  // namespace control
