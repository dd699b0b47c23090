// Blanks around texts read from files, documents and program output.
#pragma once

#include <string_view>

namespace base {

// `s` without the blanks (space, tab, CR, LF, VT, FF) at either end.
inline std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace base
