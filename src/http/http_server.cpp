#include "http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "base/gofmt.h"

namespace api {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

ServerResponse Plain(int status) {
  ServerResponse r;
  r.status = status;
  const char* phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
  r.body = phrase != nullptr ? phrase : "";
  return r;
}

// "ip:port" of the peer.
std::string RemoteOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return {};
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    port = ntohs(in->sin6_port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

MHD_Result AddHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& headers = *static_cast<std::map<std::string, std::string>*>(cls);
  if (key == nullptr) return MHD_YES;
  auto [it, fresh] = headers.emplace(Lower(key), value != nullptr ? value : "");
  if (!fresh) it->second += std::string(", ") + (value != nullptr ? value : "");
  return MHD_YES;
}

// The buffer the library gives each connection. It holds the request head together with the
// library's index of its headers (about 50 bytes per header line), and later the answer's head;
// twice `maxHead` lets every head of `maxHead` bytes through however many lines it has. The
// library refuses a head that does not fit, so a head of a few lines passes up to about
// 2 * maxHead - 1 KiB.
std::size_t ConnectionMemory(std::size_t maxHead) {
  return 2 * maxHead;
}

unsigned Seconds(std::chrono::milliseconds d) {
  const auto s = (d.count() + 999) / 1000;
  return static_cast<unsigned>(std::clamp<long long>(s, 1, 365LL * 24 * 3600));
}

}  // namespace

// One request from its request line to its answer. The library hands it to every callback of
// that request; all of them run on the connection's thread.
struct HttpServer::Exchange {
  HttpServer* server;
  ServerRequest request;
  Clock::time_point deadline;
  bool headed = false;    // the head was read
  bool tooLarge = false;  // the body went over the limit: the rest is read and dropped
  bool answered = false;  // an answer is queued

  // The request line arrived: `uri` is the target as sent.
  static void* Begin(void* cls, const char* uri, MHD_Connection*) {
    auto* self = static_cast<HttpServer*>(cls);
    auto* ex = new (std::nothrow) Exchange{self, {}, Clock::now() + self->options_.requestTimeout};
    if (ex == nullptr) return nullptr;
    ServerRequest& r = ex->request;
    r.target = uri != nullptr ? uri : "";
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    return ex;
  }

  static void End(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
  }

  static MHD_Result Access(void*, MHD_Connection* c, const char*, const char* method, const char*,
                           const char* upload, std::size_t* uploadSize, void** context) {
    auto* ex = static_cast<Exchange*>(*context);
    if (ex == nullptr) return MHD_NO;
    const Options& options = ex->server->options_;
    if (!ex->headed) {
      ex->headed = true;
      if (Clock::now() > ex->deadline) return MHD_NO;
      ex->request.method = method;
      MHD_get_connection_values(c, MHD_HEADER_KIND, &AddHeader, &ex->request.headers);
      ex->request.remote = RemoteOf(c);
      // A declared body over the limit is refused before any of it is read (and before a
      // client that expects "100 Continue" sends it).
      const std::string length = ex->request.Header("Content-Length");
      std::size_t n = 0;
      const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
      if (!length.empty() &&
          (ec == std::errc::result_out_of_range || (ec == std::errc() && n > options.maxBody))) {
        return ex->reply(c, Plain(413));
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      const std::size_t size = std::exchange(*uploadSize, 0);
      if (ex->answered) return MHD_YES;
      if (Clock::now() > ex->deadline) return MHD_NO;
      // The library takes an answer only before the body starts or after it ended: a chunked
      // body that outgrows the limit is read to its end (within the request's time) and
      // dropped.
      if (ex->tooLarge || size > options.maxBody - ex->request.body.size()) {
        ex->tooLarge = true;
        ex->request.body.clear();
        return MHD_YES;
      }
      ex->request.body.append(upload, size);
      return MHD_YES;
    }
    if (ex->answered) return MHD_YES;
    if (ex->tooLarge) return ex->reply(c, Plain(413));
    ServerResponse res;
    try {
      ex->server->handler_(ex->request, res);
    } catch (...) {
      res = Plain(500);  // nothing may unwind into the library
    }
    return ex->reply(c, res);
  }

  // A streamed answer's source, and what of its last piece did not fit the library's buffer.
  struct Stream {
    std::function<std::optional<std::string>()> next;
    std::string pending;
    std::size_t sent = 0;

    static ssize_t Read(void* cls, std::uint64_t, char* buf, std::size_t max) {
      auto* s = static_cast<Stream*>(cls);
      // The library calls again at once on 0: wait here for a piece that has bytes.
      while (s->sent == s->pending.size()) {
        std::optional<std::string> piece;
        try {
          piece = s->next();
        } catch (...) {
          piece.reset();  // nothing may unwind into the library
        }
        if (!piece) return MHD_CONTENT_READER_END_OF_STREAM;
        s->pending = std::move(*piece);
        s->sent = 0;
      }
      const std::size_t n = std::min(max, s->pending.size() - s->sent);
      std::memcpy(buf, s->pending.data() + s->sent, n);
      s->sent += n;
      return static_cast<ssize_t>(n);
    }
    static void Free(void* cls) { delete static_cast<Stream*>(cls); }
  };

  MHD_Result reply(MHD_Connection* c, const ServerResponse& r) {
    answered = true;
    MHD_Response* response = nullptr;
    if (r.stream) {
      auto* s = new (std::nothrow) Stream{r.stream, {}, 0};
      if (s == nullptr) return MHD_NO;
      response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Stream::Read, s,
                                                   &Stream::Free);
      if (response == nullptr) delete s;
    } else {
      response = MHD_create_response_from_buffer(r.body.size(), const_cast<char*>(r.body.data()),
                                                 MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    for (const auto& [name, value] : r.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), response);
    MHD_destroy_response(response);
    return queued;
  }
};

std::string ServerRequest::Header(std::string_view name) const {
  const auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

HttpServer::HttpServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options) {}

HttpServer::~HttpServer() {
  Stop();
}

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
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      sockaddr_storage bound{};
      socklen_t len = sizeof bound;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
      const int boundPort = bound.ss_family == AF_INET6
                                ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      ::freeaddrinfo(found);
      std::lock_guard lock(mu_);
      if (stopping_) {
        // Stopped while binding: a socket nobody serves would only queue connections.
        ::close(fd);
        return base::Fail(base::Sprintf("listen tcp %s: server stopped", address));
      }
      if (listenFd_ >= 0) ::close(listenFd_);
      listenFd_ = fd;
      return boundPort;
    }
    last = base::Error(base::Sprintf("listen tcp %s: %s", address, base::ErrnoText(errno)));
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

base::Error HttpServer::Listen(const std::string& address) {
  auto port = Bind(address);
  if (!port) return port.error();
  Serve();
  return base::Error();
}

void HttpServer::Serve() {
  std::unique_lock lock(mu_);
  if (stopping_ || serving_ || listenFd_ < 0) return;
  // A thread per connection: a handler may take long (a firmware download, a log query) and
  // must hold up nobody else. The threads wait with poll(), which has no descriptor ceiling.
  constexpr unsigned kFlags =
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC;
  MHD_Daemon* daemon = MHD_start_daemon(
      kFlags, 0, nullptr, nullptr, &Exchange::Access, this,  //
      MHD_OPTION_LISTEN_SOCKET, listenFd_,                   //
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(options_.maxConnections),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(options_.maxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, Seconds(options_.idleTimeout),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, ConnectionMemory(options_.maxHead),
      MHD_OPTION_URI_LOG_CALLBACK, &Exchange::Begin, this,  //
      MHD_OPTION_NOTIFY_COMPLETED, &Exchange::End, this,    //
      MHD_OPTION_END);
  if (daemon == nullptr) return;
  listenFd_ = -1;  // the library's now: it closes the socket when it stops
  daemon_ = daemon;
  serving_ = true;
  changed_.wait(lock, [this] { return stopping_; });
  lock.unlock();
  MHD_stop_daemon(daemon);
  lock.lock();
  daemon_ = nullptr;
  serving_ = false;
  changed_.notify_all();
}

void HttpServer::Stop() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !serving_; });
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

}  // namespace api
