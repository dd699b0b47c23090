/*
 * Keeps four version strings in a small text file of key="value" lines. FormatVersionManless
 * writes them with tab-indented following lines, ParseVersionManless reads such text back, and
 * ReadVersionManless first creates the file with empty values when it is absent, then parses it.
 */
#include "control/version_record.h"

#include <filesystem>

#include "base/file.h"
#include "base/gofmt.h"

namespace control {

std::string FormatVersionManless(const VersionManless& v) {
  return base::Sprintf(
      "manless_current_version=\"%s\"\n\tmanless_ota_version=\"%s\"\n\tfe_current_version=\"%s\"\n"
      "\tfe_ota_version=\"%s\"\n\t",
      v.ManlessCurrentVersion, v.ManlessOtaVersion, v.FeCurrentVersion, v.FeOtaVersion);
}

// Each line is trimmed and split at its first '='. Example: a line of tab, fe_ota_version="2.1",
// CR becomes key fe_ota_version with value 2.1. Lines without '=' are dropped.
VersionManless ParseVersionManless(std::string_view text) {
  VersionManless v;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // For a last line with no newline, eol is npos, so substr keeps the whole rest and text
    // becomes empty, which ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' '))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
      line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    // Quotes are removed only when both ends hold one; a lone quote stays as the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Unknown keys are skipped, and a key seen twice keeps its last value.
    if (key == "manless_current_version") v.ManlessCurrentVersion = value;
    if (key == "manless_ota_version") v.ManlessOtaVersion = value;
    if (key == "fe_current_version") v.FeCurrentVersion = value;
    if (key == "fe_ota_version") v.FeOtaVersion = value;
  }
  return v;
}

base::Result<VersionManless> ReadVersionManless(const std::string& path) {
  std::error_code ec;
  // If the existence check itself fails, ec is set and control falls through to ReadFile, whose
  // error is returned.
  if (!std::filesystem::exists(path, ec) && !ec) {
    if (auto err = WriteVersionManless({}, path)) return std::unexpected(err);
    return VersionManless{};
  }
  auto text = base::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ParseVersionManless(*text);
}

base::Error WriteVersionManless(const VersionManless& v, const std::string& path) {
  return base::WriteFileAtomic(path, FormatVersionManless(v), 0644);
}

}  // namespace control
