/*
 * Runs a fake JSON service on a Unix-domain stream socket in a test folder, served by one
 * background task that the constructor starts. The serving loop polls an eventfd and the listening
 * socket. Each setter takes mu_, changes a flag and writes the eventfd, so the loop re-reads
 * running_, accepting_ and listen_ before it polls again. Each accepted connection is read until
 * it holds one JSON value, then recorded and answered by answer(), which applies the busy counters
 * and the stored CSV state and wakes WaitForRequests. Close joins the task before it closes any
 * descriptor.
 */
#include "support/fake_companion.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testing_support {
namespace {

// errno is read when the error is built, so each failure path builds it before close() can change
// errno.
std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error("fake companion: " + what + ": " + std::strerror(errno));
}

// Gives "" for a missing key or a non-string value, so {"command": 5} is recorded with command "".
std::string TextAt(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads one request: bytes until they parse as one JSON value, the peer closes, or a second
// passes without a byte.
std::string ReadRequest(int fd) {
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after one second with no data, or on a poll error, and returns what has arrived so
    // far; an empty result means the peer sent nothing.
    if (::poll(&p, 1, 1000) <= 0) return text;
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    // The whole buffer is re-checked after each recv, so a request split across several reads is
    // put back together.
    if (nlohmann::json::accept(text)) return text;
  }
}

}  // namespace

FakeCompanion::FakeCompanion(const std::filesystem::path& dir, std::optional<uid_t> listenAs)
    : dir_(dir), listenAs_(listenAs) {
  std::filesystem::create_directories(dir_);
  path_ = (dir_ / "uds.sock").string();
  // sun_path must also hold the terminating NUL, hence >= rather than >.
  if (path_.size() >= sizeof(sockaddr_un{}.sun_path))
    throw std::runtime_error("fake companion: socket path too long: " + path_);
  listen_ = listenOnPath();
  // If this fails, the listening socket is closed here; the serving task starts only once both
  // descriptors exist.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const auto err = SystemError("eventfd");
    ::close(listen_);
    throw err;
  }
  tasks_.spawn([this](std::stop_token stop) {
    // When the task's stop is requested, this writes the eventfd, which ends serve's poll(-1) so
    // that its stop check runs.
    std::stop_callback onStop(stop, [this] { wake(); });
    serve(stop);
  });
}

int FakeCompanion::listenOnPath() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SystemError("socket");
  ::unlink(path_.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const auto err = SystemError("bind " + path_);
    ::close(fd);
    throw err;
  }
  // The peer credentials a client reads are those of the listen() call. The raw system call
  // changes this thread's effective user only (the C library's would change every thread's), and
  // only for that call.
  const uid_t self = ::geteuid();
  // -1 leaves the real and saved user ids unchanged, and the kept saved id is what lets the call
  // below switch back.
  if (listenAs_ && ::syscall(SYS_setresuid, -1, *listenAs_, -1) != 0) {
    const auto err = SystemError("listen as uid " + std::to_string(*listenAs_));
    ::close(fd);
    throw err;
  }
  const bool listening = ::listen(fd, 16) == 0;
  // The restoring setresuid could overwrite errno before SystemError reads it.
  const int listenErr = errno;
  // A thread that cannot return to its own user would run the rest of the test as another user, so
  // the process ends instead.
  if (listenAs_ && ::syscall(SYS_setresuid, -1, self, -1) != 0) std::abort();
  errno = listenErr;
  if (!listening) {
    const auto err = SystemError("listen " + path_);
    ::close(fd);
    throw err;
  }
  return fd;
}

void FakeCompanion::wake() const {
  const std::uint64_t one = 1;
  // Adds 1 to the eventfd counter; serve's single read resets it, so several wakes fold into one
  // loop pass. With EFD_NONBLOCK a full counter makes the write fail, but the counter is then
  // non-zero and still wakes the loop.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

FakeCompanion::~FakeCompanion() {
  Close();
}

void FakeCompanion::Close() {
  // Joining first means the serving task no longer uses listen_ or wake_ when they are closed. The
  // -1 resets keep the destructor's call after an explicit Close from closing them again.
  tasks_.join();
  std::lock_guard lock(mu_);
  if (listen_ >= 0) {
    ::close(listen_);
    listen_ = -1;
  }
  ::unlink(path_.c_str());
  for (const int fd : backlog_)
    ::close(fd);
  backlog_.clear();
  if (wake_ >= 0) {
    ::close(wake_);
    wake_ = -1;
  }
}

std::string FakeCompanion::dir() const {
  // For "/tmp/x" this gives "/tmp/x/".
  return dir_.string() + "/";
}

std::string FakeCompanion::socketPath() const {
  return path_;
}

std::vector<FakeCompanion::Request> FakeCompanion::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> FakeCompanion::CsvStates() const {
  std::vector<std::string> out;
  // Works on the copy returned by Requests, so mu_ is not held while filtering.
  for (const Request& r : Requests()) {
    if (r.command == "csv") out.push_back(r.csvState);
  }
  return out;
}

bool FakeCompanion::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The count covers every command. answer() notifies after each push; the result is false when
  // `limit` passes with fewer requests.
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

std::string FakeCompanion::csvState() const {
  std::lock_guard lock(mu_);
  return csvState_;
}

void FakeCompanion::BusyFor(int queries) {
  std::lock_guard lock(mu_);
  busyQueries_ = queries;
}

void FakeCompanion::BusyPings(int pings) {
  std::lock_guard lock(mu_);
  busyPings_ = pings;
}

void FakeCompanion::SetObserver(Observer observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void FakeCompanion::Mute(bool mute) {
  std::lock_guard lock(mu_);
  mute_ = mute;
}

void FakeCompanion::SetCsvState(const std::string& state) {
  std::lock_guard lock(mu_);
  csvState_ = state;
}

void FakeCompanion::StopAccepting() {
  std::lock_guard lock(mu_);
  // Does nothing if already stopped or if the service is not running.
  if (!accepting_ || listen_ < 0) return;
  // Set before the first connection of its own arrives: the serving task, woken by it, looks at
  // this before it accepts.
  accepting_ = false;
  // Wakes the loop so it drops the listening socket from its poll set and leaves the queued
  // connections alone.
  wake();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  // A full backlog refuses a non-blocking connect with EAGAIN.
  for (int i = 0; i < 1024; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw SystemError("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int err = errno;
      ::close(fd);
      // EAGAIN is the normal exit: the queue is full, and the connections made so far stay in
      // backlog_.
      if (err == EAGAIN) return;
      errno = err;
      throw SystemError("connect to fill the backlog");
    }
    backlog_.push_back(fd);
  }
  throw std::runtime_error("fake companion: the backlog never filled");
}

void FakeCompanion::AcceptAgain() {
  std::lock_guard lock(mu_);
  // Its own connections end first: accepted, each reads as an empty request at once.
  for (const int fd : backlog_)
    ::close(fd);
  // The closed connections are still queued in the kernel; once accepted, recv returns 0 at once
  // and serve drops them as empty requests.
  backlog_.clear();
  accepting_ = true;
  wake();
}

void FakeCompanion::Run(bool running) {
  std::lock_guard lock(mu_);
  running_ = running;
  // On its next pass the loop closes listen_ or opens a new listening socket to match running_.
  wake();
}

std::string FakeCompanion::answer(const std::string& text) {
  Request r;
  r.raw = text;
  // Parsing without exceptions turns invalid text into a non-object, so the request is still
  // recorded with command "" and its raw text.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object()) {
    r.command = TextAt(j, "command");
    if (const auto d = j.find("data"); d != j.end() && d->is_object()) {
      r.gateType = TextAt(*d, "gate_type");
      r.csvState = TextAt(*d, "csv_state");
    }
  }
  std::string reported;
  std::string state = "idle";
  Observer observer;
  {
    std::lock_guard lock(mu_);
    observer = observer_;
    requests_.push_back(r);
    // For example {"command":"csv","data":{"csv_state":"busy"}} stores "busy", and the answer
    // reports it back.
    if (r.command == "csv" && !r.csvState.empty()) csvState_ = r.csvState;
    reported = csvState_;
    // Only queries consume the counter, and only the reported value changes: after BusyFor(2), two
    // queries report "busy" and the third reports the stored state.
    if (r.command == "csv" && r.csvState.empty() && busyQueries_ > 0) {
      --busyQueries_;
      reported = "busy";
    }
    // A busy ping changes "state" only; its "csv_state" is still the stored one.
    if (r.command == "ping" && busyPings_ > 0) {
      --busyPings_;
      state = "busy";
    }
  }
  changed_.notify_all();
  // The observer is copied under mu_ and called without it, so it may call this fake's getters,
  // which take mu_.
  if (observer) observer(r, reported);
  // Every command gets the same envelope; gate_type is always empty.
  const nlohmann::json out = {
      {"status", true},
      {"message", "ok"},
      {"data",
       {{"version", "2.0.0"}, {"state", state}, {"csv_state", reported}, {"gate_type", ""}}}};
  return out.dump();
}

void FakeCompanion::serve(std::stop_token stop) {
  // A muted peer gets no reply and no close until the loop ends.
  std::vector<int> held;  // connections of a mute companion, closed at the end
  while (!stop.stop_requested()) {
    int listening;
    bool accepting;
    {
      std::lock_guard lock(mu_);
      // A service that stops leaves its socket file behind: connections to it are refused.
      if (!running_ && listen_ >= 0) {
        ::close(listen_);
        listen_ = -1;
      } else if (running_ && listen_ < 0) {
        listen_ = listenOnPath();
      }
      listening = listen_;
      accepting = accepting_ && listen_ >= 0;
    }
    // A companion that accepts nothing waits for the stop or a change alone.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {listening, POLLIN, 0}};
    // With accepting false only the eventfd is polled, so queued connections do not keep waking
    // the loop; -1 waits without limit.
    if (::poll(fds, accepting ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (stop.stop_requested()) break;
    // A wake wins over a ready connection: the loop takes a fresh snapshot of the flags before it
    // accepts.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
      continue;
    }
    if (!accepting || !(fds[1].revents & POLLIN)) continue;
    {
      std::lock_guard lock(mu_);
      // StopAccepting may have run since the snapshot; its own queued connections must stay
      // unaccepted.
      if (!accepting_) continue;
    }
    const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time, and a silent client holds up the loop for up to a
    // second per gap.
    const std::string request = ReadRequest(fd);
    // A connection that sends nothing (one of its own from a full backlog) is no request.
    if (request.empty()) {
      ::close(fd);
      continue;
    }
    // The request is recorded and observed before the mute check, so muted requests still appear
    // in Requests.
    const std::string reply = answer(request);
    bool mute;
    {
      std::lock_guard lock(mu_);
      mute = mute_;
    }
    if (mute) {
      held.push_back(fd);
      continue;
    }
    // MSG_NOSIGNAL stops a peer that has already closed from raising SIGPIPE; a failed send is
    // ignored.
    [[maybe_unused]] const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
  for (const int fd : held)
    ::close(fd);
}

}  // namespace testing_support
