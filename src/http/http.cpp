#include "http/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>

namespace api {
namespace {

// libcurl wants one global initialisation before any thread uses it.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Transfer {
  std::string* body;  // the answer goes here, or to the sink
  const HttpClient::Sink* sink;
  std::size_t maxBody;
  std::size_t received = 0;
  bool tooLarge = false;
  bool sinkRefused = false;
  std::stop_token stop;
  std::stop_token cancel;
};

std::size_t OnData(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (t->received + len > t->maxBody) {
    t->tooLarge = true;
    return 0;  // fails the transfer
  }
  t->received += len;
  if (t->sink != nullptr) {
    if ((*t->sink)(std::string_view(data, len))) return len;
    t->sinkRefused = true;
    return 0;
  }
  t->body->append(data, len);
  return len;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What the header callback keeps of the answers of one exchange.
struct Heads {
  std::vector<std::pair<std::string, std::string>>* headers;
  CURL* handle;
  const std::string* origin;  // redirects must stay here; null: anywhere
  long status = 0;            // of the answer whose headers arrive
  std::string refused;        // a redirect target that left the origin
  bool atStart = true;        // the next line is an answer's status line
};

// Where `location` leads from the URL the handle is fetching now.
std::string RedirectTarget(CURL* h, std::string_view location) {
  char* current = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &current);
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || current == nullptr || curl_url_set(u.get(), CURLUPART_URL, current, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) {
    return std::string(location);
  }
  char* text = nullptr;
  std::string out(location);
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

// Header lines of the answer. A status line starts a new answer (after a redirect or a
// "100 Continue"), whose headers replace those before. A redirect out of the allowed origin ends
// the exchange before it is followed.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto& heads = *static_cast<Heads*>(user);
  const std::string_view line(data, size * n);
  // Only the first line of an answer is its status line: a header line that merely looks like one
  // ("HTTP/1.1 200 x: y" among a redirect's headers) must not hide the redirect from the check.
  if (line == "\r\n" || line == "\n") {
    heads.atStart = true;  // the headers' end: another answer (or the trailers) may follow
    return size * n;
  }
  const bool atStart = std::exchange(heads.atStart, false);
  if (atStart && line.starts_with("HTTP/")) {
    heads.headers->clear();
    const auto space = line.find(' ');
    heads.status = space == std::string_view::npos ? 0 : std::atol(line.data() + space + 1);
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  std::string name = Lower(line.substr(0, colon));
  if (heads.origin != nullptr && name == "location" && heads.status >= 300 && heads.status < 400) {
    const std::string target = RedirectTarget(heads.handle, value);
    const auto origin = UrlOrigin(target);
    if (!origin || *origin != *heads.origin) {
      heads.refused = target;
      return 0;  // fails the transfer
    }
  }
  heads.headers->emplace_back(std::move(name), std::string(value));
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->stop.stop_requested() || t->cancel.stop_requested() ? 1 : 0;
}

}  // namespace

// Idle easy handles; each keeps its own connection cache, so a handle taken back from the pool
// reuses the connection of its last exchange.
struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    std::lock_guard lock(mu);
    if (idle.size() < 8) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
  ~Pool() {
    for (CURL* h : idle)
      curl_easy_cleanup(h);
  }
};

std::string MethodWord(const std::string& method) {
  std::string w;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    w += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return w;
}

std::string HttpResponse::Header(std::string_view name) const {
  const std::string key = Lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return {};
}

base::Result<std::string> UrlOrigin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return base::Fail("parse \"" + url + "\": not a URL");
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  const std::string scheme = Lower(part(CURLUPART_SCHEME, 0)),
                    host = Lower(part(CURLUPART_HOST, 0));
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    return base::Fail("parse \"" + url + "\": not an http(s) URL");
  }
  return scheme + "://" + host + ":" + port;
}

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::size_t maxBody,
                       std::chrono::seconds stall, bool sameOriginRedirects)
    : timeout_(timeout),
      maxBody_(maxBody),
      stall_(stall),
      sameOriginRedirects_(sameOriginRedirects),
      pool_(std::make_unique<Pool>()) {
  GlobalInit();
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const HttpRequest& request, std::stop_token stop) const {
  HttpResponse response;
  auto status = perform(request, &response, nullptr, stop);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

base::Result<long> HttpClient::Download(const std::string& url, const Sink& sink,
                                        std::stop_token stop) const {
  HttpResponse headersOnly;
  return perform({"GET", url, {}, ""}, &headersOnly, &sink, stop);
}

base::Result<long> HttpClient::perform(const HttpRequest& request, HttpResponse* response,
                                       const Sink* sink, std::stop_token stop) const {
  auto fail = [&](const std::string& why) {
    return base::Fail(MethodWord(request.method) + " \"" + request.url + "\": " + why);
  };
  if (request.url.empty()) return fail("unsupported protocol scheme \"\"");
  std::string origin;
  if (sameOriginRedirects_) {
    auto o = UrlOrigin(request.url);
    if (!o) return fail(o.error().text());
    origin = std::move(*o);
  }

  CURL* h = pool_->Take();
  if (h == nullptr) return fail("out of memory");
  curl_easy_reset(h);

  long status = 0;
  Transfer transfer{&response->body, sink, maxBody_, 0, false, false, stop, cancel_.get_token()};
  Heads heads{&response->headers, h, sameOriginRedirects_ ? &origin : nullptr, 0, {}};
  char errorText[CURL_ERROR_SIZE] = {};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl would otherwise announce "Expect: 100-continue" on larger bodies and wait for it.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (!request.body.empty() || request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &heads);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (timeout_.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  }
  if (stall_.count() > 0) {
    // Less than a byte a second over the whole stall time counts as stalled.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(stall_.count()));
  }

  const CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The error buffer belongs to this call; the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  pool_->Give(h);

  if (rc == CURLE_OK) return status;
  if (!heads.refused.empty()) return fail("redirect to another origin refused: " + heads.refused);
  if (transfer.sinkRefused) return fail("answer not stored");
  if (transfer.tooLarge) return fail("answer larger than " + std::to_string(maxBody_) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("request canceled");
  return fail(errorText[0] != '\0' ? std::string(errorText) : curl_easy_strerror(rc));
}

}  // namespace api
