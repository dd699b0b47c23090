// Filled in by its own change.
#pragma once

namespace api {
class ApiMainEngine {};
}  // namespace api
