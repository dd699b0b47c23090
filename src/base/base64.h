// Standard Base64 (RFC 4648, with padding): the encoding of SDP texts on the intercom's
// signalling route.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

std::string Base64Encode(std::string_view bytes);

// Decodes padded standard Base64. Line breaks are skipped. Anything else that is not part of the
// alphabet, a missing or misplaced padding, or a truncated group fails with
// "illegal base64 data at input byte N" (N counts from 0 in the given text).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace base
