#include "maintenance/companion.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/clock.h"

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

base::Result<UdsResponsePayload> ManlessService2::exchange(const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("dial unix " + socketPath_ + ": " + base::ErrnoText(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath_.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail("dial unix " + socketPath_ + ": connect: " + base::ErrnoText(err));
  }
  UdsResponsePayload response;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
      static_cast<ssize_t>(request.size())) {
    // One read of at most 1024 bytes. A companion that never answers must not hold the card
    // payment that waits for it, so the read is bounded.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(replyLimit_.count())) > 0) {
      char buf[1024];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) response = ParseUdsResponse(std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  ::close(fd);
  return response;
}

base::Result<UdsResponsePayload> ManlessService2::cmd(const std::string& command,
                                                      const std::string& gateType, int hours,
                                                      int minutes) {
  return exchange(UdsRequestJson(command, gateType, hours, minutes, ""));
}

base::Result<UdsResponsePayload> ManlessService2::SetGetCsvState(const std::string& csvState) {
  return exchange(UdsRequestJson("csv", "", 0, 0, csvState));
}

void ManlessService2::CsvStateWait(std::stop_token stop) {
  // A card has been charged when this runs: a companion that stays busy or never answers must not
  // keep the paid vehicle waiting, nor its record unwritten.
  const auto deadline = base::SteadyClock::now() + idleWait_;
  int errors = 0;
  for (;;) {
    if (base::SteadyClock::now() >= deadline) {
      log_.Error("CSV R/W state wait limit reached, continue the process");
      return;
    }
    const auto r = SetGetCsvState("");
    if (!r) {
      log_.Error("CSV R/W error: ", r.error());
      if (++errors >= 4) {
        log_.Error("CSV R/W maximum retry reached, aborting");
        return;
      }
    } else if (r->Data.CsvState == "idle") {
      log_.Info("CSV R/W state is idle, continue the process");
      return;
    } else {
      log_.Info("Waiting CSV R/W state to be idle...");
    }
    if (!base::SleepFor(stop, retry_)) return;
  }
}

}  // namespace maintenance
