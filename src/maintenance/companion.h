// Companion service 2: the second program beside the gate program. This part is the exchange
// over its Unix-domain socket, through which the gate pings it and takes turns with it on the
// failed-transaction file (the CSV state "busy"/"idle").
//
// Every exchange is bounded as a whole, the connection included: a companion that stops
// accepting (its backlog full) keeps the connect waiting in the kernel, and the card payment
// waiting behind it holds the records of a charged card. The companion is only believed when it
// runs as this program's own user (the user service the installer starts) or as root: the socket
// folder sits in /tmp, and any other local user could be listening there first.
//
// Thread-safety: every exchange opens its own connection, so any task may call any member.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <tuple>

#include "base/clock.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/timings.h"
#include "logger/sync.h"

namespace maintenance {

struct UdsResponseData {
  std::string Version;
  std::string State;
  std::string CsvState;
  std::string GateType;
  auto goFields() const {
    return std::tuple{base::Field("Version", Version), base::Field("State", State),
                      base::Field("CsvState", CsvState), base::Field("GateType", GateType)};
  }
};

struct UdsResponsePayload {
  bool Status = false;
  std::string Message;
  UdsResponseData Data;
  auto goFields() const {
    return std::tuple{base::Field("Status", Status), base::Field("Message", Message),
                      base::Field("Data", Data)};
  }
};

// The request's JSON, keys in their fixed order.
std::string UdsRequestJson(const std::string& command, const std::string& gateType, int hour,
                           int minutes, const std::string& csvState);
// A response as the companion writes it; fields that do not parse stay empty.
UdsResponsePayload ParseUdsResponse(std::string_view text);

class ManlessService2 {
 public:
  // `socketPath` is the companion's socket; `log` the controller's logger.
  ManlessService2(std::string socketPath, logger::LoggerSync& log, const base::Timings& timings);

  // One exchange within Timings::companionReply, or until `stop`: connects, checks the peer,
  // writes the request, reads one answer of at most 1024 bytes. A connection that cannot be made
  // in time, or whose peer is another user's, is returned as the error; write, read and parse
  // failures leave the answer empty.
  base::Result<UdsResponsePayload> cmd(const std::string& command, const std::string& gateType,
                                       int hours, int minutes, std::stop_token stop = {});
  // Sets the CSV state ("busy", "idle") or, with an empty state, only asks for it.
  base::Result<UdsResponsePayload> SetGetCsvState(const std::string& csvState,
                                                  std::stop_token stop = {});
  // Waits until the companion's CSV state is "idle", which makes it the gate's turn on the file:
  // true. False when it gives up: after four errors, after Timings::companionIdleWait (every
  // exchange included) or on `stop`. The gate then has no turn, and must leave the companion's
  // state as it is: it is not the gate's to set.
  bool CsvStateWait(std::stop_token stop);

 private:
  base::Result<UdsResponsePayload> exchange(const std::string& request, std::stop_token stop,
                                            base::SteadyClock::time_point deadline);

  const std::string socketPath_;
  logger::LoggerSync& log_;
  const base::Millis retry_;
  const base::Millis replyLimit_;
  const base::Millis idleWait_;
};

}  // namespace maintenance
