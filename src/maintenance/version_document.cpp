/*
 * Splits a version document into its lines and vets a version name before it becomes part of a
 * file name. Parsing is pure and keeps views into the body until the strings are built.
 */
#include "maintenance/version_document.h"

#include "base/gofmt.h"
#include "base/trim.h"

namespace maintenance {
base::Result<VersionDocument> ParseVersionDocument(std::string_view body, bool trimmed) {
  std::string_view lines[4];
  std::size_t count = 0;
  // At most four slots fill; unfilled ones stay empty, so a three-line body leaves scriptChecksum
  // empty. "a\nb\nc\n" gives four lines, the fourth empty.
  for (std::string_view rest = body; count < 4;) {
    const auto eol = rest.find('\n');
    lines[count++] = rest.substr(0, eol);
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  if (count < 3) return base::Fail("version.txt does not have enough lines, expected at least 3");
  if (trimmed) {
    for (auto& line : lines)
      line = base::TrimBlanks(line);
  }
  return VersionDocument{std::string(lines[0]), std::string(lines[1]), std::string(lines[2]),
                         std::string(lines[3])};
}

base::Error CheckVersionName(std::string_view version) {
  if (version.find('/') != std::string_view::npos || version.find('\0') != std::string_view::npos ||
      version == "." || version == "..") {
    return base::Error(base::Sprintf("refused version name %q", version));
  }
  return base::Error();
}

}  // namespace maintenance
