#include "base/error.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static text instead of filling the buffer.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace base
