// A stand-in for companion service 2 on a Unix-domain socket of a test folder.
//
// It answers each connection's JSON request with one JSON answer, as the companion does: a
// "ping" with its state, a "csv" request with the CSV state after the request (a non-empty
// "csv_state" sets it, an empty one only asks). The test can make it answer "busy" to the next
// queries, or take the file itself (its own state "busy"), stop answering (connections are
// accepted, nothing is written back), stop accepting (its backlog fills up and a connect waits in
// the kernel) or stop running (connections are refused), each for a while, or go away for good;
// it reads back every request in order. It can also listen as another user, as an impostor on the
// socket would.
//
// Thread-safety: every member may be called from any thread while the fake serves on its own
// task.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task_group.h"

namespace testing_support {

class FakeCompanion {
 public:
  // Listens on `dir`/uds.sock (the folder is created); with `listenAs`, as that user (the
  // socket's peer credentials are the listener's; only root can do this).
  explicit FakeCompanion(const std::filesystem::path& dir,
                         std::optional<uid_t> listenAs = std::nullopt);
  FakeCompanion(const FakeCompanion&) = delete;
  FakeCompanion& operator=(const FakeCompanion&) = delete;
  ~FakeCompanion();

  // The folder, with a final "/", as the gate's deployment names it.
  std::string dir() const;
  std::string socketPath() const;

  struct Request {
    std::string command;
    std::string gateType;
    std::string csvState;  // empty: a query
    std::string raw;       // the request as it arrived
  };
  std::vector<Request> Requests() const;
  // The "csv_state" of every "csv" request in order: "" for a query, "busy", "idle".
  std::vector<std::string> CsvStates() const;
  // Waits until `n` requests in all have arrived.
  bool WaitForRequests(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The CSV state now, as the last request left it ("idle" at the start).
  std::string csvState() const;
  // The next `queries` queries are answered "busy" whatever the state.
  void BusyFor(int queries);
  // Sets the CSV state as the companion itself does when it takes or leaves the file.
  void SetCsvState(const std::string& state);
  // The next `pings` pings report the service's state "busy" (then "idle" again).
  void BusyPings(int pings);
  // From now on connections are accepted and read, but never answered.
  void Mute(bool mute);
  // From now on no connection is accepted, and the backlog is filled with connections of its
  // own: a connect waits until its time-out. AcceptAgain lets its own go and serves again.
  void StopAccepting();
  void AcceptAgain();
  // The service stops running (its socket file stays, connections are refused) or starts again.
  void Run(bool running);
  // Closes the socket and removes it: later connections are refused.
  void Close();

  // Called for every request as it is answered, with the CSV state the answer reports, on the
  // serving task with no lock held and before the answer goes out: whoever watches the companion
  // (the simulator's timeline) sees each request before the gate sees its answer.
  using Observer = std::function<void(const Request& request, const std::string& reported)>;
  void SetObserver(Observer observer);

 private:
  void serve(std::stop_token stop);
  std::string answer(const std::string& request);
  // A listening socket on the path, replacing the file; throws when it cannot.
  int listenOnPath() const;
  void wake() const;

  std::filesystem::path dir_;
  std::string path_;
  std::optional<uid_t> listenAs_;  // the user it listens as (none: this process's)
  int listen_ = -1;                // guarded by mu_; replaced or closed by the serving task only
  int wake_ = -1;                  // wakes the serving task: a stop, or a change of what it does
  std::vector<int> backlog_;       // its own connections that fill the backlog; guarded by mu_

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  std::string csvState_ = "idle";
  int busyQueries_ = 0;
  int busyPings_ = 0;
  bool mute_ = false;
  bool accepting_ = true;
  bool running_ = true;  // whether the serving task should be listening
  Observer observer_;

  base::TaskGroup tasks_;
};

}  // namespace testing_support
