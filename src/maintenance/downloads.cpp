/*
 * Fetches what the update server offers and checks it. A version document is read straight from
 * one GET. A program file goes through DownloadToNewFile, which creates a unique file, has
 * StreamInto write each arriving piece into it, closes it, and unlinks it on any failure,
 * recording the stage that failed. RemoveStaleDownloads clears leftovers by their prefix, and
 * CompareFileChecksum compares a file's hex digest against the expected text.
 */
#include "maintenance/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/gofmt.h"
#include "http/http.h"

namespace maintenance {
namespace {

// Streams the GET's body into `fd`. A failed write ends the exchange and is the error reported.
base::Error StreamInto(const api::HttpClient& http, const std::string& url, int fd,
                       const std::string& path, std::stop_token stop, DownloadStage* failedAt,
                       bool requireSuccess) {
  // Returning false from the callback aborts the exchange, so the write error is kept here and
  // checked before `got`, so that it is what gets reported.
  int writeErr = 0;
  const auto got = http.Download(
      url,
      [&](std::string_view piece) {
        while (!piece.empty()) {
          // A write may take only part of the piece: the written prefix is dropped and the rest is
          // written again, and an interrupted call is simply retried.
          const ssize_t n = ::write(fd, piece.data(), piece.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            writeErr = errno;
            return false;
          }
          piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
      },
      stop);
  if (writeErr != 0) {
    if (failedAt) *failedAt = DownloadStage::kWrite;
    return base::Error("write " + path + ": " + base::ErrnoText(writeErr));
  }
  if (!got) {
    if (failedAt) *failedAt = DownloadStage::kFetch;
    return got.error();
  }
  // Only with `requireSuccess`: for example 404 fails as a fetch, while 204 passes.
  if (requireSuccess && (*got < 200 || *got > 299)) {
    if (failedAt) *failedAt = DownloadStage::kFetch;
    return base::Error(base::Sprintf("Get %q: answered with status %d", url, *got));
  }
  return base::Error();
}

}  // namespace

base::Result<VersionDocument> FetchVersionDocument(const api::HttpClient& http,
                                                   const std::string& url, bool trimmed,
                                                   std::stop_token stop) {
  const auto got = http.Do({"GET", url, {}, ""}, stop);
  if (!got) return std::unexpected(got.error());
  return ParseVersionDocument(got->body, trimmed);
}

base::Result<std::string> DownloadToNewFile(const api::HttpClient& http, const std::string& url,
                                            const std::string& dir, const std::string& prefix,
                                            std::stop_token stop, DownloadStage* failedAt,
                                            bool requireSuccess) {
  std::string path = base::JoinPath(dir, prefix + "XXXXXX");
  // mkostemp replaces the six X's in `path` in place; O_CLOEXEC keeps the descriptor out of
  // spawned commands.
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    if (failedAt) *failedAt = DownloadStage::kCreate;
    return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  }
  base::Error err = StreamInto(http, url, fd, path, stop, failedAt, requireSuccess);
  // A close error counts only when no earlier error exists, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && !err) {
    if (failedAt) *failedAt = DownloadStage::kWrite;
    err = base::Error("close " + path + ": " + base::ErrnoText(errno));
  }
  if (err) {
    ::unlink(path.c_str());
    return std::unexpected(err);
  }
  return path;
}

void RemoveStaleDownloads(const std::string& dir, const std::string& prefix) {
  std::error_code ec;
  // With `ec`, a missing folder yields no entries instead of throwing, and failed removals are
  // ignored.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
  }
}

base::Result<bool> CompareFileChecksum(logger::LoggerSync& log, const std::string& path,
                                       const std::string& checksum, base::Digest kind) {
  const auto got = base::FileDigestHex(path, kind);
  if (!got) return std::unexpected(got.error());
  if (*got == checksum) return true;
  const std::string name = kind == base::Digest::kMD5 ? "MD5" : "SHA256";
  log.Error(name, " checksum missmatch!");
  log.Errorf(name + " checksum expected: %s", checksum);
  log.Errorf(name + " checksum got: %s", *got);
  return false;
}

}  // namespace maintenance
