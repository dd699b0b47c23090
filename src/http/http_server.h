// The HTTP/1.1 server of the local control API and of the test fakes of the gate's peers, on GNU
// libmicrohttpd.
//
// The library reads the wire (request heads, keep-alive, pipelining, chunked bodies,
// `Expect: 100-continue`) and answers malformed requests itself (400 and the like). Every method
// may carry a body: the log query and the backend's gate list are GETs with one. Each connection
// is served on a thread of its own, so a slow handler holds only its own request.
//
// Limits keep one client from holding the gate (see Options): a head too large for the
// connection's buffer is refused (431), a body over `maxBody` bytes answers 413, a connection
// that sends nothing for `idleTimeout` is closed, a request whose head or body is still arriving
// `requestTimeout` after its request line is dropped, and connections beyond `maxConnections`
// (or beyond `maxConnectionsPerAddress` from one address) are closed as soon as they are
// accepted.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct MHD_Daemon;

namespace api {

struct ServerRequest {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // as sent, without the query
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> headers;  // names in lower case; repeats joined by ", "
  std::string body;
  std::string remote;  // peer address and port

  std::string Header(std::string_view name) const;  // case-insensitive; empty when absent
};

struct ServerResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Instead of `body`: an answer of unknown length, sent piece by piece as it is made (a stream
  // of server-sent events). Called again and again on the connection's thread, it blocks until
  // the next piece is ready and returns it, or returns nothing to end the answer. Its maker must
  // see that it returns soon once the server is to stop: Stop waits for it.
  std::function<std::optional<std::string>()> stream;
};

class HttpServer {
 public:
  // Called on the connection's thread once the whole request has arrived. An exception answers
  // 500.
  using Handler = std::function<void(const ServerRequest&, ServerResponse&)>;

  struct Options {
    // The request head (request line and headers) must fit the connection's buffer, which is
    // sized from this; the library answers 431 (414 for the request line alone) beyond it.
    std::size_t maxHead = 4096;
    std::size_t maxBody = 4u << 20;
    // A connection that sends nothing for this long is closed (whole seconds, at least one: the
    // library counts in seconds).
    std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
    // Measured from the request line: a head that completes later, or body bytes that arrive
    // later, drop the connection.
    std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
    std::size_t maxConnections = 256;
    // At most this many of them from one address (0: no such limit), so that one host cannot
    // take every place.
    std::size_t maxConnectionsPerAddress = 0;
  };

  HttpServer(Handler handler, Options options);
  explicit HttpServer(Handler handler) : HttpServer(std::move(handler), Options{}) {}
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  // Binds and listens on "host:port" (host optional: every address; port 0: any free port).
  // Returns the port. Connections wait in the socket's backlog until Serve.
  base::Result<int> Bind(const std::string& address);
  // Serves until Stop(); returns at once when Stop came first or nothing is bound. Call after
  // Bind.
  void Serve();
  // Bind then Serve; returns when the server stops or could not listen.
  base::Error Listen(const std::string& address);
  // Stops accepting, closes every connection and waits for the handlers still running to
  // return. Not from a handler.
  void Stop();

 private:
  struct Exchange;
  friend struct Exchange;

  Handler handler_;
  Options options_;

  std::mutex mu_;
  std::condition_variable changed_;
  int listenFd_ = -1;             // bound and not yet handed to the library
  MHD_Daemon* daemon_ = nullptr;  // while serving
  bool stopping_ = false;
  bool serving_ = false;  // Serve has not returned yet
};

}  // namespace api
