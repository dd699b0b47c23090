/*
 * Runs the fake companion service on a Unix-domain stream socket: the constructor binds and
 * listens, then one task accepts connections one at a time and gives each a single exchange before
 * closing it. An exchange reads until the bytes parse as one JSON object, updates or reports the
 * CSV state, posts to the timeline and writes one JSON answer. The destructor joins the task
 * before closing the socket and removing its file.
 */
#include "sim/companion.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/fd_wait.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// Missing keys and non-text values both give an empty string.
std::string TextAt(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

FakeCompanion::FakeCompanion(std::filesystem::path socketPath, Timeline& timeline)
    : path_(std::move(socketPath)), timeline_(timeline) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  // A socket file left behind would make bind fail, so it is removed first.
  std::filesystem::remove(path_, ec);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, so a path of its full size or longer is refused
  // before strncpy could cut it short.
  if (path_.string().size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "gate-sim: companion socket path too long: %s\n", path_.c_str());
    std::abort();
  }
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 8) != 0) {
    std::perror("gate-sim: companion socket");
    std::abort();
  }
  tasks_.spawn([this](std::stop_token stop) { serve(stop); });
}

FakeCompanion::~FakeCompanion() {
  // Joining first keeps serve from using listen_ after it is closed.
  tasks_.join();
  ::close(listen_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeCompanion::serve(std::stop_token stop) {
  FdWait wait(stop);
  // Connections are served one after another, so a slow gate holds up the next.
  while (wait.Readable(listen_)) {
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    exchange(fd, wait);
    ::close(fd);
  }
}

void FakeCompanion::exchange(int fd, FdWait& wait) {
  // The request has no framing: it is complete once it reads as one JSON object.
  std::string request;
  nlohmann::json j;
  // Reading stops at 4096 bytes, 2 seconds without data, the peer closing, or an error.
  while (request.size() < 4096 && wait.Readable(fd, 2s)) {
    char buf[1024];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    // Parsed without exceptions after each chunk: an incomplete object is not an object, so the
    // loop reads on.
    j = nlohmann::json::parse(request, nullptr, false);
    if (j.is_object()) break;
  }
  // Anything that never read as an object is closed unanswered.
  if (!j.is_object()) return;

  const std::string command = TextAt(j, "command");
  const nlohmann::json data = j.value("data", nlohmann::json::object());
  const std::string asked = data.is_object() ? TextAt(data, "csv_state") : std::string();
  if (command == "csv") {
    // A csv command without csv_state is a question and leaves the state as it is.
    if (asked.empty()) {
      timeline_.Post(Source::kFiles, "csv-query",
                     "companion service: the gate asks for the turn on the failed-transaction "
                     "file, it is " +
                         csvState_);
    } else {
      csvState_ = asked;
      timeline_.Post(Source::kFiles, "csv-" + asked,
                     asked == "busy"
                         ? "companion service: the gate takes the turn on the file (busy)"
                         : "companion service: the gate gives the turn back (" + asked + ")");
    }
  } else {
    timeline_.Post(Source::kFiles, "companion", "companion service: " + command + " answered");
  }
  const nlohmann::json answer = {{"status", true},
                                 {"message", "success"},
                                 {"data",
                                  {{"version", "sim"},
                                   {"state", "idle"},
                                   {"csv_state", csvState_},
                                   {"gate_type", TextAt(data, "gate_type")}}}};
  const std::string text = answer.dump();
  // MSG_NOSIGNAL keeps a gate that already hung up from raising SIGPIPE in the simulator.
  [[maybe_unused]] const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace sim
