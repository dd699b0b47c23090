/*
 * Serves HTTP/1.1 over TCP sockets. Bind resolves the address and listens; Serve polls the
 * listening socket together with a wake pipe and hands each accepted connection to its own task,
 * and serveConnection reads request heads and bodies under deadlines, calls the handler and writes
 * the reply. ParseRequestHead turns the raw head into a ServerRequest, and Response serializes a
 * ServerResponse. Stop sets the stopping flag, wakes the accept poll, shuts down every registered
 * socket so blocked reads end, then joins the tasks and closes the listener. connections_, guarded
 * by connMu_, is the shared list of open sockets: Serve adds to it, each connection task removes
 * itself, and Stop walks it.
 */
#include "api/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/gofmt.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

// Casting each byte to unsigned char keeps tolower's argument in range for bytes above 0x7F.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips spaces and tabs at the front, and spaces, tabs and carriage returns at the back.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// True only for a non-empty run of letters, digits and the listed punctuation; used to check
// methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
  });
}

// Reads from a connection with deadlines; a stop closes the socket underneath, which ends any
// wait at once.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}

  // Waits for at least one more byte until `deadline`. False on time-out, close or error.
  bool Fill(Clock::time_point deadline) {
    // Each poll waits at most one second, so the remaining time is recomputed against the deadline
    // after every wake or signal.
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
      if (rc < 0 && errno != EINTR) return false;
      // A time-out or EINTR loops back to recompute the time left.
      if (rc <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // One recv of up to 8192 bytes is appended, so data_ can grow well beyond what the caller
      // asked for.
      if (n > 0) {
        data_.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // n == 0 means the peer closed, or Stop shut the socket down.
      return false;
    }
  }

  // Loops over partial writes until every byte is sent; MSG_NOSIGNAL makes a closed peer an error
  // return instead of SIGPIPE.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string& data() { return data_; }

 private:
  int fd_;
  std::string data_;
};

// Content-Length is always the body's size, even for HEAD, so a HEAD reply reports the length a
// GET would get. Extra headers follow in their stored order.
std::string Response(const ServerResponse& r, bool headOnly, bool close) {
  std::string out = base::Sprintf("HTTP/1.1 %d %s\r\n", r.status, StatusText(r.status));
  out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  for (const auto& [name, value] : r.headers)
    out += name + ": " + value + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += r.body;
  return out;
}

// The body is the reason phrase: Plain(404) sends "Not Found" as text/plain.
ServerResponse Plain(int status) {
  ServerResponse r;
  r.status = status;
  r.body = std::string(StatusText(status));
  return r;
}

}  // namespace

// Headers are stored under lower-case names, so "Content-Length" finds "content-length".
std::string ServerRequest::Header(std::string_view name) const {
  const auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

// Codes not listed, such as 418, give "Unknown".
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

// For "GET /a?b=1 HTTP/1.1" the method is "GET", the target "/a?b=1", the path "/a" and the query
// "b=1".
base::Result<ServerRequest> ParseRequestHead(std::string_view head) {
  ServerRequest r;
  auto eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // With no CRLF the whole head is the request line and no headers follow.
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  const auto sp1 = line.find(' ');
  // Without a first space sp2 stays npos and the line is rejected; "GET /a b HTTP/1.1" yields
  // version "b HTTP/1.1" and is rejected too.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return base::Fail("malformed request line");
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(r.method) || r.target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return base::Fail("malformed request line");
  }
  // Controls, space and DEL in the target are refused.
  for (unsigned char c : r.target) {
    if (c <= 0x20 || c == 0x7F) return base::Fail("malformed request target");
  }
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  // The \x01 in the name is not a token character, so no parsed header can collide with this
  // marker; serveConnection erases it before the handler sees the headers.
  if (version == "HTTP/1.0") r.headers["\x01version"] = "1.0";
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view h = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    // Blank lines inside the head are skipped.
    if (h.empty()) continue;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || !IsToken(h.substr(0, colon))) {
      return base::Fail("malformed header line");
    }
    std::string name = Lower(h.substr(0, colon));
    const std::string_view value = Trim(h.substr(colon + 1));
    // Repeated names are joined: "Accept: a" then "Accept: b" give "a, b".
    auto [it, fresh] = r.headers.emplace(std::move(name), std::string(value));
    if (!fresh) it->second += ", " + std::string(value);
  }
  return r;
}

HttpServer::HttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {
  // On failure both ends are marked -1 so Stop and the destructor skip them.
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
}

// Stop runs first, so no task or poll uses the pipe when its ends are closed.
HttpServer::~HttpServer() {
  Stop();
  for (int fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
  }
}

// Splits at the last colon: "[::1]:8080" gives host "::1" and port "8080"; with no colon the whole
// string is the port, and the empty host becomes nullptr, which with AI_PASSIVE yields wildcard
// addresses. AI_NUMERICSERV requires a numeric port.
base::Result<int> HttpServer::Bind(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? std::string() : address.substr(0, colon);
  const std::string port = colon == std::string::npos ? address : address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(base::Sprintf("listen tcp %s: %s", address, gai_strerror(rc)));
  }
  base::Error last(base::Sprintf("listen tcp %s: no address", address));
  // Tries each resolved address in order; the first that binds and listens is kept, otherwise the
  // last error is returned.
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      // Reading the address back reports the port the kernel chose when port 0 was asked for.
      const int boundPort = bound.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      ::freeaddrinfo(found);
      listenFd_ = fd;
      return boundPort;
    }
    last = base::Error(base::Sprintf("listen tcp %s: %s", address, base::ErrnoText(errno)));
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

// Serve blocks until Stop, so success is returned only after the server has stopped.
base::Error HttpServer::Listen(const std::string& address) {
  auto port = Bind(address);
  if (!port) return port.error();
  Serve();
  return base::Error();
}

void HttpServer::Serve() {
  // poll waits with no time-out; only a connection or a byte on the wake pipe ends the wait.
  while (!stopping_ && listenFd_ >= 0) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake byte or the stopping flag ends the accept loop.
    if (stopping_ || (p[1].revents & POLLIN)) break;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // A failed accept is skipped, not fatal.
    const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    // The remote is "host:port"; an IPv6 host is not bracketed, and other families give ":0".
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
      ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
      port = ntohs(in->sin6_port);
    }
    // TCP_NODELAY sends small replies without waiting to coalesce them.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(connMu_);
      // Registering under connMu_ before spawning means Stop's shutdown pass sees the socket, or
      // the stopping check turns it away; over maxConnections the socket is closed with no reply.
      if (connections_.size() >= options_.maxConnections || stopping_) {
        ::close(fd);
        continue;
      }
      connections_.push_back(fd);
    }
    const std::string remote = std::string(host) + ":" + std::to_string(port);
    // When the group refuses the task, the registration is undone and the socket closed.
    if (!tasks_.spawn(
            [this, fd, remote](std::stop_token stop) { serveConnection(fd, remote, stop); })) {
      std::lock_guard lock(connMu_);
      std::erase(connections_, fd);
      ::close(fd);
    }
  }
}

// The order matters: the wake byte ends Serve's poll, the shutdowns end any Fill waiting on a
// socket, and only then can join return. exchange makes a second Stop leave the listener alone.
void HttpServer::Stop() {
  stopping_ = true;
  if (wakeFds_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFds_[1], &b, 1);
  }
  tasks_.request_stop();
  {
    std::lock_guard lock(connMu_);
    for (int fd : connections_)
      ::shutdown(fd, SHUT_RDWR);
  }
  tasks_.join();
  if (const int fd = listenFd_.exchange(-1); fd >= 0) ::close(fd);
}

// Bytes past one request, such as a pipelined next request, stay in buf for the next round.
void HttpServer::serveConnection(int fd, std::string remote, std::stop_token stop) {
  Conn conn(fd);
  std::string& buf = conn.data();
  while (!stop.stop_requested()) {
    // The next request's head, within the idle limit for its first byte and the request limit
    // for the rest.
    Clock::time_point deadline = Clock::now() + options_.idleTimeout;
    // Bytes already buffered count as a started request, so the shorter request limit applies at
    // once.
    bool started = !buf.empty();
    if (started) deadline = Clock::now() + options_.requestTimeout;
    std::size_t headEnd;
    bool tooLarge = false;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      // The size check comes before each read, so the buffer can exceed maxHead by up to one read.
      if (buf.size() > options_.maxHead) {
        tooLarge = true;
        break;
      }
      if (!conn.Fill(deadline)) goto done;
      if (!started) {
        started = true;
        deadline = Clock::now() + options_.requestTimeout;
      }
      // Blank lines before a request are tolerated.
      while (buf.rfind("\r\n", 0) == 0)
        buf.erase(0, 2);
    }
    // A head whose end lies past maxHead (4096 by default) is answered with 431 and the connection
    // closes.
    if (tooLarge || headEnd > options_.maxHead) {
      conn.Send(Response(Plain(431), false, true));
      break;
    }
    auto parsed = ParseRequestHead(std::string_view(buf).substr(0, headEnd));
    // Drops the head and its blank line, leaving any body bytes at the front of buf.
    buf.erase(0, headEnd + 4);
    if (!parsed) {
      conn.Send(Response(Plain(400), false, true));
      break;
    }
    ServerRequest req = std::move(*parsed);
    req.remote = remote;
    // HTTP/1.0 closes unless "keep-alive" appears in Connection; 1.1 keeps alive unless "close"
    // appears, matched as substrings.
    const bool http10 = req.headers.erase("\x01version") > 0;
    const std::string connection = Lower(req.Header("Connection"));
    bool close = http10 ? connection.find("keep-alive") == std::string::npos
                        : connection.find("close") != std::string::npos;

    // The interim reply goes out before any body is read.
    if (Lower(req.Header("Expect")) == "100-continue") conn.Send("HTTP/1.1 100 Continue\r\n\r\n");

    // The body: a length, or chunks.
    const std::string te = Lower(req.Header("Transfer-Encoding"));
    const std::string cl = req.Header("Content-Length");
    // Transfer-Encoding wins over Content-Length, and only exactly "chunked" is accepted: "gzip,
    // chunked" gets 501.
    if (!te.empty() && te != "identity") {
      if (te != "chunked") {
        conn.Send(Response(Plain(501), false, true));
        break;
      }
      std::string body;
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) {
          // A size line may sit unfinished in the buffer for at most 64 bytes.
          if (buf.size() > 64 || !conn.Fill(deadline)) goto done;
        }
        std::size_t size = 0;
        // The size is hex and parsing stops at the first non-digit: "1a;x\r\n" gives 26; at least
        // one digit is required.
        const auto [p, ec] = std::from_chars(buf.data(), buf.data() + eol, size, 16);
        if (ec != std::errc() || p == buf.data()) {
          conn.Send(Response(Plain(400), false, true));
          goto done;
        }
        buf.erase(0, eol + 2);
        // The zero-size chunk ends the body; the trailers after it are read and discarded up to
        // the blank line.
        if (size == 0) {
          // Trailers, up to the blank line.
          while ((eol = buf.find("\r\n")) != 0) {
            if (eol == std::string::npos) {
              if (buf.size() > options_.maxHead || !conn.Fill(deadline)) goto done;
            } else {
              buf.erase(0, eol + 2);
            }
          }
          buf.erase(0, 2);
          break;
        }
        // The limit applies to the running total of all chunks.
        if (body.size() + size > options_.maxBody) {
          conn.Send(Response(Plain(413), false, true));
          goto done;
        }
        // Waits for the chunk's data and the two bytes that follow it, then drops both.
        while (buf.size() < size + 2) {
          if (!conn.Fill(deadline)) goto done;
        }
        body.append(buf, 0, size);
        buf.erase(0, size + 2);
      }
      req.body = std::move(body);
    } else if (!cl.empty()) {
      std::size_t length = 0;
      // Only plain decimal digits are accepted; "12abc" or "-1" give 400.
      const auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), length);
      if (ec != std::errc() || p != cl.data() + cl.size()) {
        conn.Send(Response(Plain(400), false, true));
        break;
      }
      if (length > options_.maxBody) {
        conn.Send(Response(Plain(413), false, true));
        break;
      }
      while (buf.size() < length) {
        if (!conn.Fill(deadline)) goto done;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
    }

    // Without a body header the body stays empty; the response starts as 200 text/plain.
    ServerResponse res;
    try {
      handler_(req, res);
    } catch (const std::exception& e) {
      // A handler throwing std::exception gets a plain 500; the connection stays open unless close
      // was set.
      res = Plain(500);
    }
    // HEAD replies carry headers only; the loop ends when sending fails or the connection is to
    // close.
    if (!conn.Send(Response(res, req.method == "HEAD", close)) || close) break;
  }
// Every exit unregisters the socket before closing it, so Stop never shuts down a descriptor
// number already closed and possibly reused.
done : {
  std::lock_guard lock(connMu_);
  std::erase(connections_, fd);
}
  ::close(fd);
}

}  // namespace api
