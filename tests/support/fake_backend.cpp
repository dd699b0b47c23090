/*
 * Records each request the server receives, decodes its form or JSON body, and picks an answer: an
 * injected fault first, then a queued reply, a handler, a served file, or a healthy default. The
 * serving task builds the RecordedRequest, calls answer, passes request and reply to the
 * observers, then waits out the reply's delay. One mutex guards the scripts, the recorded
 * requests, the observers and the stop flag. The condition variable wakes WaitFor as requests are
 * recorded and ends delays early once the destructor sets stopping_.
 */
#include "support/fake_backend.h"

#include <algorithm>
#include <cctype>

#include "http/form.h"

namespace testing_support {
namespace {

// Goes through unsigned char so tolower never sees a negative value; Header relies on it because
// recorded header names are kept in lower case.
std::string Lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Answers of a healthy backend for the paths nobody scripted.
Reply DefaultReply(const RecordedRequest& r) {
  // The exact paths are tested before the "/api/" prefix, so login gets its token and gate_log its
  // own body instead of the generic Answer(200).
  if (r.path == "/api/v1/login") {
    return Reply::Json({{"status", 1}, {"message", "success"}, {"token", "test-token"}});
  }
  if (r.path == "/api/gate_log") return Reply::Json({{"status", true}, {"message", "ok"}});
  if (r.path.rfind("/api/", 0) == 0) return FakeBackend::Answer(200);
  return Reply::Json(nlohmann::json::object());  // display service and anything else
}

}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  const auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::Form(const std::string& key) const {
  // Returns the first match in body order, so a repeated key yields its earliest value.
  for (const auto& [k, v] : form) {
    if (k == key) return v;
  }
  return {};
}

Reply Reply::Json(const nlohmann::json& body, int status) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

Reply Reply::Text(std::string body, int status, std::string contentType) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = std::move(contentType);
  return r;
}

Reply Reply::Hang() {
  Reply r;
  // Only the destructor's stopping_ flag ends this wait early in waitDelay.
  r.delay = std::chrono::hours(24);
  return r;
}

Reply FakeBackend::Answer(int code, const nlohmann::json& data, const std::string& message,
                          int httpStatus) {
  nlohmann::json body = {{"code", code}, {"status", 1}, {"message", message}};
  // A null data leaves the "data" key out, while the default empty object still writes "data":{}.
  if (!data.is_null()) body["data"] = data;
  return Reply::Json(body, httpStatus);
}

FakeBackend::FakeBackend(const std::string& address) {
  server_ = std::make_unique<api::HttpServer>(
      [this](const api::ServerRequest& req, api::ServerResponse& res) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.query = req.query;
        r.headers = req.headers;
        r.body = req.body;
        r.remote = req.remote;
        const std::string type = r.Header("Content-Type");
        if (type.rfind("application/x-www-form-urlencoded", 0) == 0)
          r.form = api::DecodeForm(r.body);
        // Matched as a prefix so a parameter such as "; charset=utf-8" still counts; a body that
        // fails to parse is kept as null, not as a discarded value.
        if (type.rfind("application/json", 0) == 0) {
          r.json = nlohmann::json::parse(r.body, nullptr, false);
          if (r.json.is_discarded()) r.json = nullptr;
        }
        const Reply reply = answer(r);
        // The observers are copied under the lock and called after it is released, so an observer
        // may itself call Observe or Requests.
        std::vector<Observer> observers;
        {
          std::lock_guard lock(mu_);
          observers = observers_;
        }
        for (const auto& observer : observers)
          observer(r, reply);
        waitDelay(reply.delay);
        res.status = reply.status;
        res.contentType = reply.contentType;
        res.body = reply.body;
      });
  // Bind happens before the serving thread starts, so port_ is set when the constructor returns.
  port_ = server_->Bind(address).value();
  // The socket already listens: connections wait in its backlog until the loop accepts them.
  thread_ = std::thread([this] { server_->Serve(); });
}

FakeBackend::~FakeBackend() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock before the notify, so a waitDelay in progress sees it and returns at
    // once.
    stopping_ = true;
  }
  changed_.notify_all();
  server_->Stop();
  thread_.join();
}

std::string FakeBackend::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

Reply FakeBackend::answer(const RecordedRequest& request) {
  FaultFn faults;
  {
    std::lock_guard lock(mu_);
    faults = faults_;
  }
  if (!faults) return scripted(request);
  const Fault fault = faults(request);
  Reply reply;
  // A fault's reply skips scripted, so the request is recorded here instead, and no queued reply
  // is used up.
  if (fault.instead) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    changed_.notify_all();
    reply = *fault.instead;
  } else {
    reply = scripted(request);
  }
  // The delays add up: a reply made with After(100ms) under a 50 ms fault waits 150 ms.
  reply.delay += fault.delay;
  return reply;
}

void FakeBackend::InjectFaults(FaultFn fn) {
  std::lock_guard lock(mu_);
  faults_ = std::move(fn);
}

Reply FakeBackend::scripted(const RecordedRequest& request) {
  Handler handler;
  std::optional<Reply> queued;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    const auto key = std::make_pair(request.method, request.path);
    // A non-empty queue wins over a handler, a handler over a file, and a file answers only GET;
    // an emptied queue falls through to the handler, so the earlier script holds.
    if (auto q = queued_.find(key); q != queued_.end() && !q->second.empty()) {
      queued = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto h = handlers_.find(key); h != handlers_.end()) {
      handler = h->second;
    } else if (auto f = files_.find(request.path); f != files_.end() && request.method == "GET") {
      queued = Reply::Text(f->second, 200, "application/octet-stream");
    }
  }
  changed_.notify_all();
  if (queued) return *queued;
  // Called with the lock released, so a handler may script the fake itself.
  return handler ? handler(request) : DefaultReply(request);
}

void FakeBackend::waitDelay(std::chrono::milliseconds d) {
  if (d.count() <= 0) return;
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, d, [this] { return stopping_; });
}

void FakeBackend::On(const std::string& method, const std::string& path, Reply reply) {
  // Each matching request gets a copy of the same reply.
  On(method, path, [reply](const RecordedRequest&) { return reply; });
}

void FakeBackend::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  // A later On for the same method and path replaces the earlier handler.
  handlers_[{method, path}] = std::move(handler);
}

void FakeBackend::Queue(const std::string& method, const std::string& path,
                        std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  auto& q = queued_[{method, path}];
  for (auto& r : replies)
    q.push_back(std::move(r));
}

void FakeBackend::Observe(Observer observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(std::move(observer));
}

void FakeBackend::Serve(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  files_[path] = std::move(bytes);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::Requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  std::copy_if(requests_.begin(), requests_.end(), std::back_inserter(out),
               [&](const RecordedRequest& r) { return r.path == path; });
  return out;
}

std::vector<std::string> FakeBackend::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : requests_)
    out.push_back(r.path);
  return out;
}

bool FakeBackend::WaitFor(const std::string& path, std::size_t count,
                          std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Counts again on every wake, so requests recorded before the call count too, and ClearRequests
  // lowers the count.
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](auto& r) {
             return r.path == path;
           })) >= count;
  });
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace testing_support
