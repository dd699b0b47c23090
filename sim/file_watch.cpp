#include "sim/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"
#include "base/gofmt.h"
#include "control/money_and_time.h"
#include "records/csv.h"
#include "records/records.h"
#include "sim/fd_wait.h"

namespace sim {
namespace {

// Records of a record file, header left out; an error while the file is missing or being
// written (a record cut short).
base::Result<std::vector<std::vector<std::string>>> Records(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> out;
  auto text = base::ReadFile(file.string());
  if (!text) return std::unexpected(text.error());
  auto parsed = records::ParseCsv(*text);
  if (!parsed) return std::unexpected(parsed.error());
  for (std::size_t i = 1; i < parsed->size(); ++i)
    out.push_back(std::move((*parsed)[i].fields));
  return out;
}

// A decimal amount of a record as the driver reads it.
std::string Rupiah(const std::string& amount) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(amount.data(), amount.data() + amount.size(), v);
  if (ec != std::errc() || end != amount.data() + amount.size()) return amount;
  return control::formatRupiah(v);
}

// The field at `i`, or empty for a record with fewer fields.
const std::string& At(const std::vector<std::string>& record, std::size_t i) {
  static const std::string kNone;
  return i < record.size() ? record[i] : kNone;
}

}  // namespace

FileWatch::FileWatch(std::filesystem::path folder, Timeline& timeline)
    : folder_(std::move(folder)), timeline_(timeline) {
  inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0 ||
      ::inotify_add_watch(inotify_, folder_.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    std::perror("gate-sim: inotify");
    std::abort();
  }
  tasks_.spawn([this](std::stop_token stop) { run(stop); });
}

FileWatch::~FileWatch() {
  tasks_.join();
  ::close(inotify_);
}

void FileWatch::run(std::stop_token stop) {
  const std::filesystem::path deductFolder = folder_ / records::kSettlementFolder;
  bool deductWatched = false;
  // The settlement folder appears with the first card payment; its files are watched from then.
  auto watchDeductFolder = [&] {
    std::error_code ec;
    if (deductWatched || !std::filesystem::is_directory(deductFolder, ec)) return;
    deductWatched = ::inotify_add_watch(inotify_, deductFolder.c_str(),
                                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) >= 0;
  };
  watchDeductFolder();
  FdWait wait(stop);
  while (wait.Readable(inotify_)) {
    // Which file changed does not matter: every look reads them all.
    alignas(inotify_event) char buf[4096];
    while (::read(inotify_, buf, sizeof buf) > 0) {
    }
    watchDeductFolder();
    Look();
  }
}

void FileWatch::Look() {
  std::lock_guard lock(mu_);
  lookSettlements();
  lookFailed();
}

void FileWatch::lookSettlements() {
  const std::filesystem::path dir = folder_ / records::kSettlementFolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    const auto records = Records(file);
    if (!records) continue;  // being written: the next change reads it whole
    const std::string name = std::string(records::kSettlementFolder) + file.filename().string();
    std::size_t& seen = settlements_[name];
    // Settlement files only grow; one line per card payment.
    for (; seen < records->size(); ++seen) {
      const auto& r = (*records)[seen];
      const std::string& settlement = At(r, 8);
      timeline_.Post(
          Source::kFiles, "settlement",
          base::Sprintf("%s: settlement of %s written: %s %s, total %s, reader record of %d bytes",
                        name, At(r, 0), At(r, 3), At(r, 4), Rupiah(At(r, 7)),
                        settlement.size() / 2));
    }
  }
}

void FileWatch::lookFailed() {
  const std::string name(records::kFailedTransactionFile);
  // The gate never deletes the file: a file that is not there (yet, or no more once the
  // simulator cleans up) has no news.
  auto now = Records(folder_ / name);
  if (!now) return;
  // What was there and is not any more, then what is new; a record may be there twice.
  std::vector<std::vector<std::string>> added = *now;
  std::vector<std::vector<std::string>> removed;
  for (const auto& record : failed_) {
    const auto it = std::find(added.begin(), added.end(), record);
    if (it == added.end()) {
      removed.push_back(record);
    } else {
      added.erase(it);
    }
  }
  for (const auto& r : removed) {
    timeline_.Post(Source::kFiles, "failed-record-removed",
                   base::Sprintf("%s: gate-out record of %s removed, the backend has it (%d left)",
                                 name, At(r, 1), now->size()));
  }
  for (const auto& r : added) {
    timeline_.Post(Source::kFiles, "failed-record",
                   base::Sprintf("%s: gate-out record of %s written (%s %s, total %s), kept "
                                 "until the backend confirms the gate out",
                                 name, At(r, 1), At(r, 3), At(r, 4), Rupiah(At(r, 10))));
  }
  failed_ = std::move(*now);
}

}  // namespace sim
