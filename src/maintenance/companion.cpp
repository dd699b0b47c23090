#include "maintenance/companion.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/file.h"

namespace maintenance {
namespace {

std::string TextAt(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string UdsRequestJson(const std::string& command, const std::string& gateType, int hour,
                           int minutes, const std::string& csvState) {
  nlohmann::ordered_json data;
  data["gate_type"] = gateType;
  data["hour"] = hour;
  data["minutes"] = minutes;
  data["csv_state"] = csvState;
  nlohmann::ordered_json request;
  request["command"] = command;
  request["data"] = data;
  return request.dump();
}

UdsResponsePayload ParseUdsResponse(std::string_view text) {
  UdsResponsePayload r;
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return r;
  if (const auto s = j.find("status"); s != j.end() && s->is_boolean()) r.Status = s->get<bool>();
  r.Message = TextAt(j, "message");
  if (const auto d = j.find("data"); d != j.end() && d->is_object()) {
    r.Data.Version = TextAt(*d, "version");
    r.Data.State = TextAt(*d, "state");
    r.Data.CsvState = TextAt(*d, "csv_state");
    r.Data.GateType = TextAt(*d, "gate_type");
  }
  return r;
}

ManlessService2::ManlessService2(std::string socketPath, logger::LoggerSync& log,
                                 const base::Timings& timings)
    : socketPath_(std::move(socketPath)),
      log_(log),
      retry_(timings.companionQueryRetry),
      replyLimit_(timings.companionReply),
      idleWait_(timings.companionIdleWait) {}

namespace {

// The longest a single blocking socket call waits before the stop token and the deadline are
// looked at again.
constexpr base::Millis kSocketSlice{100};

// Sets the send time-out, which for a Unix-domain stream socket also bounds connect(): the kernel
// waits that long at most for room in the listener's backlog.
void SetSendTimeout(int fd, base::SteadyClock::duration d) {
  const auto us =
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

base::SteadyClock::duration SliceUntil(base::SteadyClock::time_point deadline) {
  return std::min<base::SteadyClock::duration>(kSocketSlice, deadline - base::SteadyClock::now());
}

}  // namespace

base::Result<UdsResponsePayload> ManlessService2::exchange(const std::string& request,
                                                           std::stop_token stop,
                                                           base::SteadyClock::time_point deadline) {
  const std::string dial = "dial unix " + socketPath_ + ": ";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
  base::Fd sock;
  // A listener whose backlog is full keeps connect() waiting: it waits in slices, each on a new
  // socket, until the deadline or the stop.
  for (;;) {
    if (stop.stop_requested()) return base::Fail(dial + "connect: stopped");
    if (base::SteadyClock::now() >= deadline) return base::Fail(dial + "connect: timed out");
    base::Fd attempt{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (attempt.fd < 0) return base::Fail(dial + base::ErrnoText(errno));
    SetSendTimeout(attempt.fd, SliceUntil(deadline));
    if (::connect(attempt.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::swap(sock.fd, attempt.fd);
      break;
    }
    const int err = errno;
    if (err != EAGAIN && err != EINTR) return base::Fail(dial + "connect: " + base::ErrnoText(err));
  }
  // Only this program's user, whose user service the companion is, or root may answer for it.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(sock.fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    return base::Fail(dial + "peer: " + base::ErrnoText(errno));
  if (peer.uid != ::geteuid() && peer.uid != 0)
    return base::Fail(dial + "peer runs as uid " + std::to_string(peer.uid) +
                      ", neither this program's user nor root");

  UdsResponsePayload response;
  SetSendTimeout(sock.fd, std::max<base::SteadyClock::duration>(deadline - base::SteadyClock::now(),
                                                                base::Millis(1)));
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return response;
  // One read of at most 1024 bytes. A companion that never answers must not hold the card
  // payment that waits for it, so the read is bounded.
  for (;;) {
    if (stop.stop_requested() || base::SteadyClock::now() >= deadline) return response;
    pollfd p{sock.fd, POLLIN, 0};
    const int ready = ::poll(
        &p, 1, static_cast<int>(std::chrono::ceil<base::Millis>(SliceUntil(deadline)).count()));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return response;
  }
  char buf[1024];
  const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
  if (n > 0) response = ParseUdsResponse(std::string_view(buf, static_cast<std::size_t>(n)));
  return response;
}

base::Result<UdsResponsePayload> ManlessService2::cmd(const std::string& command,
                                                      const std::string& gateType, int hours,
                                                      int minutes, std::stop_token stop) {
  return exchange(UdsRequestJson(command, gateType, hours, minutes, ""), stop,
                  base::SteadyClock::now() + replyLimit_);
}

base::Result<UdsResponsePayload> ManlessService2::SetGetCsvState(const std::string& csvState,
                                                                 std::stop_token stop) {
  return exchange(UdsRequestJson("csv", "", 0, 0, csvState), stop,
                  base::SteadyClock::now() + replyLimit_);
}

bool ManlessService2::CsvStateWait(std::stop_token stop) {
  // A card has been charged when this runs: a companion that stays busy, never answers or never
  // takes the connection must not keep the paid vehicle waiting, nor its record unwritten. Each
  // exchange ends by the wait's own limit.
  const auto deadline = base::SteadyClock::now() + idleWait_;
  int errors = 0;
  for (;;) {
    if (base::SteadyClock::now() >= deadline) {
      log_.Error("CSV R/W state wait limit reached, continue the process");
      return false;
    }
    const auto r = exchange(UdsRequestJson("csv", "", 0, 0, ""), stop,
                            std::min(deadline, base::SteadyClock::now() + replyLimit_));
    if (!r) {
      log_.Error("CSV R/W error: ", r.error());
      if (++errors >= 4) {
        log_.Error("CSV R/W maximum retry reached, aborting");
        return false;
      }
    } else if (r->Data.CsvState == "idle") {
      log_.Info("CSV R/W state is idle, continue the process");
      return true;
    } else {
      log_.Info("Waiting CSV R/W state to be idle...");
    }
    if (!base::SleepFor(stop, retry_)) return false;
  }
}

}  // namespace maintenance
