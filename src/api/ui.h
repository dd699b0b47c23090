// Filled in by its own change.
#pragma once

namespace api {
class ApiUI {};
}  // namespace api
