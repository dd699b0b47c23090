// The random part of a vehicle's tracking code.
#pragma once

#include <string>
#include <string_view>

namespace control {

// `init` followed by `n` characters drawn from a-z, A-Z, 0-9.
std::string generateRandomStr(std::string_view init, int n);

}  // namespace control
