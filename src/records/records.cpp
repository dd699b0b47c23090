/*
 * Writes and edits the gate's CSV record files. Every append goes through AppendFile, which opens
 * the file in append mode, decides from its size whether the header is needed, sends header and
 * record in one buffer, flushes, closes and, for a new file, flushes its folder. The LogCSVService
 * edits take mu_, read the whole file, parse it with ParseCsv and cut bytes by the parsed record
 * offsets before handing the result to base::WriteFileAtomic. Settlement appends first create
 * their folder with MakeFolders.
 */
#include "records/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/file.h"
#include "records/csv.h"

namespace records {
namespace {

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + base::ErrnoText(err));
}

template <std::size_t N>
std::string Line(const std::array<std::string, N>& fields) {
  return FormatCsvRecord(fields);
}

// FormatCsvRecord takes a span of std::string, so the string_view headers (kHeader) are copied
// into strings first.
template <std::size_t N>
std::string Line(const std::array<std::string_view, N>& fields) {
  std::array<std::string, N> copy;
  for (std::size_t i = 0; i < N; ++i)
    copy[i] = std::string(fields[i]);
  return FormatCsvRecord(copy);
}

template <std::size_t N>
std::string Join(const std::array<std::string, N>& fields, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += sep;
    out += fields[i];
  }
  return out;
}

// Keeps the trailing slash: "log_deduct/x.csv" gives "log_deduct/", and a bare "x.csv" gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash + 1);
}

// Makes a new directory entry durable; best effort, the data itself is already on disk.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// mkdir -p with `mode` for every folder it creates.
void MakeFolders(const std::string& path, mode_t mode) {
  // The search starts at at + 1, so a leading '/' never makes an empty part. For "a/b/" it tries
  // "a", then "a/b", then the whole "a/b/", and the loop ends on npos. mkdir errors, an existing
  // folder included, are ignored.
  for (std::size_t at = 0; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (!part.empty()) ::mkdir(part.c_str(), mode);
  }
}

// A record file opened for appending. A file that is missing or empty (a power cut right after
// it was created) gets the header before the first record.
class AppendFile {
 public:
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  static base::Result<std::unique_ptr<AppendFile>> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(PathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(PathError("stat", path, err));
    }
    // The header decision is made at open time from st_size == 0, which covers both a missing file
    // and one left empty.
    return std::unique_ptr<AppendFile>(new AppendFile(path, fd, st.st_size == 0));
  }

  // Writes the header (when the file is new) and `line` in one write, flushes them to disk and
  // closes the file.
  base::Error Append(std::string_view header, std::string_view line) {
    std::string data;
    // Header and record share one buffer so they go out through one write loop; a short write
    // continues with the rest.
    if (isNew_) data = header;
    data += line;
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd_) != 0) return PathError("sync", path_, errno);
    // fd_ is cleared before close, so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathError("close", path_, errno);
    // Only a new file can have a new directory entry, so only then is the folder flushed.
    if (isNew_) SyncFolder(FolderOf(path_));
    return {};
  }

 private:
  AppendFile(std::string path, int fd, bool isNew)
      : path_(std::move(path)), fd_(fd), isNew_(isNew) {}

  std::string path_;
  int fd_;
  bool isNew_;
};

}  // namespace

std::array<std::string, 11> GateOutData::Fields() const {
  return {GateId, TrxId, Settlement,  PaymentcardType, PaymentcardNumber, PlateNumber,
          Date,   Qr,    ParkingRate, AmountFine,      AmountTotal};
}

std::array<std::string, 10> SettlementData::Fields() const {
  return {TrxId,      TicketId,   Date,        PaymentCardName, PaymentCardNumber,
          AmountRate, AmountFine, AmountTotal, Settlement,      CodeIdentifier};
}

LogCSVService::LogCSVService(std::string filePath, logger::LoggerSync& log)
    : filePath_(std::move(filePath)), log_(log) {}

base::Error LogCSVService::WriteData(const GateOutData& data) {
  base::Error err = SaveData(data);
  if (err) {
    log_.Info("LogCSVService save data error: ", err);
    return err;
  }
  log_.Info("LogCSVService save data success: " + Join(data.Fields(), " "));
  return {};
}

base::Error LogCSVService::SaveData(const GateOutData& data) {
  std::lock_guard lock(mu_);
  auto file = AppendFile::Open(filePath_);
  if (!file) return file.error();
  return (*file)->Append(Line(GateOutData::kHeader), Line(data.Fields()));
}

base::Error LogCSVService::RemoveLastData() {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(filePath_);
  if (!text) return text.error();
  auto parsed = ParseCsv(*text);
  if (!parsed) return parsed.error();
  // records.front() is the header, so fewer than 2 parsed records means there is no data record.
  // back().offset is where the last record starts, so everything before it is kept unchanged.
  if (parsed->size() < 2) return ErrNoRecords;
  return base::WriteFileAtomic(filePath_, std::string_view(*text).substr(0, parsed->back().offset),
                               0644);
}

namespace {

constexpr std::size_t kTrxIdField = 1;

// The newest record of `trxId` among `records` (the header first), or null.
const CsvRecord* NewestOf(const std::vector<CsvRecord>& records, std::string_view trxId) {
  // Walks from the newest record down and stops before index 0, the header. Records whose field
  // count differs from the header's are skipped.
  for (std::size_t i = records.size(); i > 1; --i) {
    const CsvRecord& r = records[i - 1];
    if (r.fields.size() == GateOutData::kHeader.size() && r.fields[kTrxIdField] == trxId) return &r;
  }
  return nullptr;
}

}  // namespace

base::Result<std::optional<GateOutData>> LogCSVService::FindData(std::string_view trxId) {
  std::lock_guard lock(mu_);
  // A missing file means no record. Any other access failure falls through to ReadFile, which
  // reports it.
  if (::access(filePath_.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
  auto text = base::ReadFile(filePath_);
  if (!text) return std::unexpected(text.error());
  auto parsed = ParseCsv(*text);
  if (!parsed) return std::unexpected(parsed.error());
  const CsvRecord* found = NewestOf(*parsed, trxId);
  if (found == nullptr) return std::nullopt;
  const std::vector<std::string>& f = found->fields;
  // Safe to index 0..10 because NewestOf matched exactly 11 fields, in the same order Fields()
  // writes them.
  return GateOutData{f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10]};
}

base::Error LogCSVService::RemoveData(std::string_view trxId) {
  std::lock_guard lock(mu_);
  auto text = base::ReadFile(filePath_);
  if (!text) return text.error();
  auto parsed = ParseCsv(*text);
  if (!parsed) return parsed.error();
  const CsvRecord* found = NewestOf(*parsed, trxId);
  if (found == nullptr) return ErrNoRecords;
  const std::string_view all = *text;
  // The record ends where the next one starts, or at the end of the text, so its line break goes
  // with it, even when a quoted field spans lines. Example: records at offsets 0, 40 and 80 in a
  // 120-byte text; removing the one at 40 keeps bytes [0,40) and [80,120).
  const std::size_t next = static_cast<std::size_t>(found - parsed->data()) + 1;
  const std::size_t end = next == parsed->size() ? all.size() : (*parsed)[next].offset;
  std::string kept(all.substr(0, found->offset));
  kept += all.substr(end);
  return base::WriteFileAtomic(filePath_, kept, 0644);
}

std::string SettlementFileName(std::string_view gateId,
                               std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[48];
  // std::tm counts years from 1900 and months from 0, hence the +1900 and +1.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(date) + ":" + std::string(gateId) + ".csv";
}

base::Error SaveSettlementData(const std::string& filePath, const std::string& filename,
                               const SettlementData& data, logger::LoggerSync& log) {
  // A failure here shows as the open error below.
  MakeFolders(filePath, 0755);
  std::string path = filePath;
  // Adds a separator only when filePath lacks one, so "log_deduct/" and "log_deduct" both give
  // "log_deduct/<filename>".
  if (!path.empty() && path.back() != '/') path += '/';
  path += filename;
  auto file = AppendFile::Open(path);
  if (!file) return file.error();
  // Logged once the file is open and before the append, so the line also appears when the write
  // fails.
  log.Info("save csv file:" + Join(data.Fields(), ","));
  return (*file)->Append(Line(SettlementData::kHeader), Line(data.Fields()));
}

}  // namespace records
