#include "records/csv.h"

#include "base/gofmt.h"

namespace records {
namespace {

// Length of the white-space character at the start of `s` (Unicode White_Space, UTF-8), or 0.
// Readers that trim leading blanks would lose such a character unless the field is quoted.
std::size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  const auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, no-break space
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // ogham space mark
  if (b(0) == 0xE2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                  // en quad .. hair, separators
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // medium mathematical space
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // ideographic space
  return 0;
}

base::Error LineError(int line, std::string_view what) {
  return base::Error(base::Sprintf("parse error on line %d: %s", line, what));
}

}  // namespace

bool FieldNeedsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return LeadingSpace(field) > 0;
}

std::string FormatCsvRecord(std::span<const std::string> fields) {
  std::string out;
  // A lone empty field would make an empty line, which readers skip.
  if (fields.size() == 1 && fields[0].empty()) return "\"\"\n";
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!FieldNeedsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

base::Result<std::vector<CsvRecord>> ParseCsv(std::string_view text) {
  std::vector<CsvRecord> records;
  const std::size_t n = text.size();
  std::size_t pos = 0;
  int line = 1;
  // True at the end of a record: LF, CRLF or the end of the text; consumes the line break.
  const auto endOfRecord = [&]() {
    if (pos >= n) return true;
    if (text[pos] == '\n') {
      ++pos;
      ++line;
      return true;
    }
    if (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n') {
      pos += 2;
      ++line;
      return true;
    }
    return false;
  };

  while (pos < n) {
    if (text[pos] == '\n' || (text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n')) {
      endOfRecord();  // an empty line
      continue;
    }
    CsvRecord rec;
    rec.offset = pos;
    rec.line = line;
    for (;;) {
      std::string field;
      if (pos < n && text[pos] == '"') {
        const int startLine = line;
        ++pos;
        for (;;) {
          if (pos >= n) return std::unexpected(LineError(startLine, "quoted field not closed"));
          const char c = text[pos];
          if (c == '"') {
            if (pos + 1 < n && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          if (c == '\n') ++line;
          field += c;
          ++pos;
        }
        rec.fields.push_back(std::move(field));
        if (pos < n && text[pos] == ',') {
          ++pos;
          continue;
        }
        if (endOfRecord()) break;
        return std::unexpected(LineError(line, "extraneous \" in quoted field"));
      }
      while (pos < n && text[pos] != ',' && text[pos] != '\n' &&
             !(text[pos] == '\r' && pos + 1 < n && text[pos + 1] == '\n')) {
        if (text[pos] == '"') return std::unexpected(LineError(line, "bare \" in field"));
        field += text[pos++];
      }
      rec.fields.push_back(std::move(field));
      if (pos < n && text[pos] == ',') {
        ++pos;
        continue;
      }
      endOfRecord();
      break;
    }
    if (!records.empty() && rec.fields.size() != records.front().fields.size()) {
      return std::unexpected(
          base::Error(base::Sprintf("record on line %d: wrong number of fields", rec.line)));
    }
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace records
