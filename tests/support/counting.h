// Counting what a test saw: log lines, or a text's pieces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// How many of `lines` are exactly `line`.
inline std::size_t Count(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::ranges::count(lines, line));
}

// How many times `part` stands in `text`, overlapping ones included.
inline std::size_t CountIn(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

}  // namespace testing_support
