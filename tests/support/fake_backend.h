// An in-process HTTP peer on 127.0.0.1 for the gate's clients: the backend, the main engine, the
// bridge, the display service and a plain file server, all on one port.
//
// A test scripts answers per method and path (status, body, delay) and reads back every request
// received, in order: method, path, query, headers, body, decoded form fields, JSON body.
// Unscripted paths answer with the defaults of a healthy backend (see the .cpp), so a test only
// scripts what it is about.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http_server.h"

namespace testing_support {

struct RecordedRequest {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // raw, without "?"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::pair<std::string, std::string>> form;  // decoded, in body order
  nlohmann::json json;                                    // the body when it is JSON, else null
  std::string remote;  // the client's address and port: one per connection

  std::string Header(const std::string& name) const;  // case-insensitive; empty when absent
  std::string Form(const std::string& key) const;     // first value; empty when absent
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::chrono::milliseconds delay{0};  // before answering; ends early when the fake stops

  static Reply Json(const nlohmann::json& body, int status = 200);
  static Reply Text(std::string body, int status = 200, std::string contentType = "text/html");
  // A peer that takes the request and never answers (until the fake stops).
  static Reply Hang();
  Reply After(std::chrono::milliseconds d) && {
    delay = d;
    return std::move(*this);
  }
};

class FakeBackend {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  // Listens on `address` ("host:port"; port 0 picks a free one).
  explicit FakeBackend(const std::string& address = "127.0.0.1:0");
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;
  ~FakeBackend();

  std::string url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Every later request for `method` and `path` gets this answer.
  void On(const std::string& method, const std::string& path, Reply reply);
  // ... or the answer `handler` makes for it.
  void On(const std::string& method, const std::string& path, Handler handler);
  // The next requests get these answers in turn; after the last one, the earlier script holds.
  void Queue(const std::string& method, const std::string& path, std::vector<Reply> replies);
  // A file to serve with GET (any path, bytes as they are).
  void Serve(const std::string& path, std::string bytes);

  // Called for every request with the answer it gets, before that answer's delay, on the serving
  // task and with the fake's lock released: the simulator's timeline watches the gate's peers
  // this way. Later calls add observers.
  using Observer = std::function<void(const RecordedRequest&, const Reply&)>;
  void Observe(Observer observer);

  // What stands between the gate and the backend for one request, decided before the request
  // is answered: a reply given instead of the script's, which never sees the request (a proxy
  // answering for a backend that is down), and a delay added to the answer (a slow backend).
  struct Fault {
    std::optional<Reply> instead;
    std::chrono::milliseconds delay{0};
  };
  using FaultFn = std::function<Fault(const RecordedRequest&)>;
  // Every later request passes `fn` first (on the serving task, with the fake's lock released);
  // an empty function takes the faults away. Observers see the reply as the fault left it.
  void InjectFaults(FaultFn fn);

  // Shorthand for the backend's usual answer {"code":..,"status":1,"message":..,"data":..}.
  static Reply Answer(int code, const nlohmann::json& data = nlohmann::json::object(),
                      const std::string& message = "success", int httpStatus = 200);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& path) const;
  // The requests' paths in order, e.g. {"/api/v1/login", "/api/v2/gate/list"}.
  std::vector<std::string> Paths() const;
  // Waits until `count` requests for `path` arrived; false after `limit`.
  bool WaitFor(const std::string& path, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void ClearRequests();

 private:
  Reply answer(const RecordedRequest& request);
  // The answer of the path's script, queue or file, or the healthy default.
  Reply scripted(const RecordedRequest& request);
  void waitDelay(std::chrono::milliseconds d);

  std::unique_ptr<api::HttpServer> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> queued_;
  std::map<std::string, std::string> files_;
  std::vector<Observer> observers_;
  FaultFn faults_;
};

}  // namespace testing_support
