// The HTTP client of every service the gate calls: backend, main engine, bridge, display service
// and update server.
//
// One HttpClient is shared by all tasks and is safe for that. Connections are kept and reused
// between requests. Every exchange (connect, send, receive the whole body) is bounded as a whole
// by the client's time limit, TLS peers are verified the standard way, redirects are followed
// over HTTP(S) only, and an answer body beyond the size limit fails the exchange instead of
// filling the board's memory. A client may also have a stall limit: an exchange that moves
// (almost) no data for that long, or cannot connect within it, is given up, and may refuse
// redirects that lead to another origin than the request's. Cancel() aborts every exchange in
// flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace api {

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, whatever the method
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>>
      headers;  // of the final answer; names in lower case

  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

class HttpClient {
 public:
  // `timeout` bounds each whole exchange; zero or less means no limit. `maxBody` bounds every
  // answer's body, a streamed one too. `stall` (whole seconds, zero for none) gives up an
  // exchange that stops moving data. With `sameOriginRedirects` a redirect whose target has
  // another scheme, host or port than the request fails the exchange: "redirect to another
  // origin refused: <target>".
  explicit HttpClient(std::chrono::milliseconds timeout, std::size_t maxBody = 32u << 20,
                      std::chrono::seconds stall = std::chrono::seconds(0),
                      bool sameOriginRedirects = false);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and reads the whole answer. A failed exchange is an error whose text
  // names the method and URL: `Post "http://host/path": Connection refused`.
  base::Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop = {}) const;

  // A GET whose answer body goes to `sink` piece by piece as it arrives instead of into memory
  // (downloads of program builds). A false return of the sink aborts the exchange. Returns the
  // HTTP status.
  using Sink = std::function<bool(std::string_view)>;
  base::Result<long> Download(const std::string& url, const Sink& sink,
                              std::stop_token stop = {}) const;

  // Aborts every exchange in flight and every later one.
  void Cancel() { cancel_.request_stop(); }

 private:
  struct Pool;
  // Fills the headers of `response`, and its body unless a sink takes it.
  base::Result<long> perform(const HttpRequest& request, HttpResponse* response, const Sink* sink,
                             std::stop_token stop) const;

  std::chrono::milliseconds timeout_;
  std::size_t maxBody_;
  std::chrono::seconds stall_;
  bool sameOriginRedirects_;
  std::stop_source cancel_;
  std::unique_ptr<Pool> pool_;
};

// "Post", "Get": the method as error texts name it.
std::string MethodWord(const std::string& method);

// Where an http or https URL leads, as "scheme://host:port" (scheme and host in lower case, the
// default port written out): two URLs with the same origin reach the same server. An error for
// any other URL.
base::Result<std::string> UrlOrigin(const std::string& url);

}  // namespace api
