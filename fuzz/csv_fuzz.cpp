// The failed-transaction file is read back before its last record is dropped, and another
// program writes it too: any text must parse or fail cleanly. What parses must survive being
// written out and read again, and any fields written must read back exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/csv.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // As a file.
  if (const auto parsed = records::ParseCsv(text)) {
    std::string again;
    for (const auto& r : *parsed) {
      Check(r.offset < text.size());
      again += records::FormatCsvRecord(r.fields);
    }
    const auto reparsed = records::ParseCsv(again);
    Check(reparsed.has_value() && reparsed->size() == parsed->size());
    for (std::size_t i = 0; i < parsed->size(); ++i)
      Check((*reparsed)[i].fields == (*parsed)[i].fields);
  }

  // As fields separated by NUL bytes, written out twice and read back.
  std::vector<std::string> fields(1);
  for (const char c : text) {
    if (c == '\0') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  const std::string line = records::FormatCsvRecord(fields);
  const auto back = records::ParseCsv(line + line);
  Check(back.has_value() && back->size() == 2);
  Check((*back)[0].fields == fields && (*back)[1].fields == fields);
  Check((*back)[1].offset == line.size());
  return 0;
}
