// What the gate fetches from the update server, the three version documents and the program
// files they name, and the check of a fetched file against its document's checksum.
//
// A program file is streamed to disk as it arrives (it is never held in memory), and the client
// gives up on a download that stalls rather than on a slow one, so a large build on a slow link
// still arrives.
#pragma once

#include <stop_token>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "logger/sync.h"
#include "maintenance/version_document.h"

namespace api {
class HttpClient;
}  // namespace api

namespace maintenance {

// GETs a version document (the HTTP status is not examined) and reads its three lines.
base::Result<VersionDocument> FetchVersionDocument(const api::HttpClient& http,
                                                   const std::string& url, bool trimmed,
                                                   std::stop_token stop);

// Where a download failed: making the file, the exchange, or writing what arrived.
enum class DownloadStage { kCreate, kFetch, kWrite };

// The body of a GET of `url` in a new file of folder `dir` named `prefix` followed by six random
// characters, created by mkstemp (owner only, so no other local user can have made or changed
// it). Its path; on failure nothing is left behind, and `failedAt` (when given) tells where. With
// `requireSuccess` an answer whose status is not 2xx (an error page) is a failed fetch.
base::Result<std::string> DownloadToNewFile(const api::HttpClient& http, const std::string& url,
                                            const std::string& dir, const std::string& prefix,
                                            std::stop_token stop, DownloadStage* failedAt = nullptr,
                                            bool requireSuccess = false);

// Removes the files of folder `dir` whose names begin with `prefix`: what downloads that were cut
// short (a power cut, a kill) left under their temporary names.
void RemoveStaleDownloads(const std::string& dir, const std::string& prefix);

// Whether the digest of the file at `path` is `checksum`, as exact text: a checksum written in
// upper case never matches. A mismatch is logged with both values; an unreadable file is an
// error.
base::Result<bool> CompareFileChecksum(logger::LoggerSync& log, const std::string& path,
                                       const std::string& checksum, base::Digest kind);

}  // namespace maintenance
