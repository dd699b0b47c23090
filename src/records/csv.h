// Comma-separated records as the gate's record files write them (RFC 4180): separator ",", each
// record ends with a single LF, and a field is enclosed in double quotes (inner quotes doubled)
// only when it contains a comma, a double quote, CR or LF, or begins with a white-space character.
// Any field, line breaks included, reads back exactly as it was written.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace records {

// True when `field` must be written in double quotes.
bool FieldNeedsQuotes(std::string_view field);

// One record as a line, LF included.
std::string FormatCsvRecord(std::span<const std::string> fields);

struct CsvRecord {
  std::vector<std::string> fields;
  std::size_t offset = 0;  // where the record's first byte is in the parsed text
  int line = 0;            // the line it starts on, from 1
};

// Reads every record of `text`. Records end with LF or CRLF, the last one also at the end of the
// text; empty lines are skipped; a CR inside quotes belongs to the field. Every record must have
// as many fields as the first. Malformed quoting and a differing field count are errors that
// name the line.
base::Result<std::vector<CsvRecord>> ParseCsv(std::string_view text);

}  // namespace records
