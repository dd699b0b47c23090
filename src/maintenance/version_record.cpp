/*
 * Reads, writes and edits the key="value" record of current and newest versions. Reading creates
 * an empty file when none exists; UpdateVersionManless chains read, change and atomic write under
 * one lock.
 */
#include "maintenance/version_record.h"

#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "base/gofmt.h"
#include "base/trim.h"

namespace maintenance {

std::string FormatVersionManless(const VersionManless& v) {
  return base::Sprintf(
      "manless_current_version=\"%s\"\n\tmanless_ota_version=\"%s\"\n\tfe_current_version=\"%s\"\n"
      "\tfe_ota_version=\"%s\"\n\t",
      v.ManlessCurrentVersion, v.ManlessOtaVersion, v.FeCurrentVersion, v.FeOtaVersion);
}

namespace {

// Every leading and trailing quote is stripped, so "\"\"1.2\"" becomes "1.2".
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"')
    s.remove_prefix(1);
  while (!s.empty() && s.back() == '"')
    s.remove_suffix(1);
  return s;
}

}  // namespace

VersionManless ParseVersionManless(std::string_view text) {
  VersionManless v;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = base::TrimBlanks(text.substr(0, eol));
    // After the last line without "\n", the rest becomes empty and the loop ends.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimBlanks(line.substr(0, eq));
    const std::string_view value = TrimQuotes(base::TrimBlanks(line.substr(eq + 1)));
    // A key repeated later overrides its earlier value; unknown keys are ignored.
    if (key == "manless_current_version") v.ManlessCurrentVersion = value;
    if (key == "manless_ota_version") v.ManlessOtaVersion = value;
    if (key == "fe_current_version") v.FeCurrentVersion = value;
    if (key == "fe_ota_version") v.FeOtaVersion = value;
  }
  return v;
}

base::Result<VersionManless> ReadVersionManless(const std::string& path) {
  std::error_code ec;
  // If the existence check errors, the read below reports it instead of overwriting the file.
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

base::Error UpdateVersionManless(const std::function<void(VersionManless&)>& change,
                                 const std::string& path) {
  // The static mutex serialises callers within this process only.
  static std::mutex mu;
  std::lock_guard lock(mu);
  auto v = ReadVersionManless(path);
  if (!v) return v.error();
  change(*v);
  return WriteVersionManless(*v, path);
}

}  // namespace maintenance
