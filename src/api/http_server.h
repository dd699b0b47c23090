// A small HTTP/1.1 server: the local control API and the test fakes of the gate's peers.
//
// Every method may carry a body (the log query and the backend's gate list are GETs with one).
// Requests are served concurrently, one task per connection, with keep-alive. Limits keep one
// client from holding the gate: a request head of at most `maxHead` bytes, a body of at most
// `maxBody` bytes (413 otherwise), a connection that sends nothing for `idleTimeout` is closed,
// and a request must arrive whole within `requestTimeout` of its first byte.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"

namespace api {

struct ServerRequest {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // as sent, without the query
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remote;  // peer address

  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

struct ServerResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class HttpServer {
 public:
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

  struct Options {
    std::size_t maxHead = 4096;
    std::size_t maxBody = 4u << 20;
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
    std::size_t maxConnections = 256;
  };

  HttpServer(Handler handler, Options options);
  explicit HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and listens on "host:port" (host optional: every address; port 0: any free port).
  // Returns the port.
  base::Result<int> Bind(const std::string& address);
  // Accepts connections until Stop(). Call after Bind.
  void Serve();
  // Bind then Serve; returns when the server stops or could not listen.
  base::Error Listen(const std::string& address);
  // Stops accepting, closes every connection and waits for the handlers to finish.
  void Stop();

 private:
  void serveConnection(int fd, std::string remote, std::stop_token stop);

  Handler handler_;
  Options options_;
  // Written by Stop() while Serve() may still read it on another task.
  std::atomic<int> listenFd_{-1};
  int wakeFds_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::mutex connMu_;
  std::vector<int> connections_;
  base::TaskGroup tasks_;
};

// The reason phrase of a status code ("OK", "Not Found").
std::string_view StatusText(int status);

// Parses a request head (request line and headers, without the blank line). Exposed for tests
// and fuzzing.
base::Result<ServerRequest> ParseRequestHead(std::string_view head);

}  // namespace api
