/*
 * Plays the operator's tools against the gate's local HTTP API, and the attendant's cash scan.
 * Each command builds a JSON body and goes through post. post sends it with a 3-second client,
 * counts it accepted only when the answer is a JSON object whose "status" is true, and puts the
 * exchange and its outcome on the gate's timeline.
 */
#include "sim/soak_operator.h"

#include <nlohmann/json.hpp>

#include "backend/time_text.h"
#include "base/gofmt.h"
#include "http/http.h"

namespace sim::soak {

Operator::Operator(SimGate& gate) : gate_(gate) {}

// A transport error is recorded by its text and returns false. A body that is not JSON parses to a
// discarded value rather than throwing, so it also counts as refused, while its status and body
// still reach the timeline.
bool Operator::post(const std::string& route, const std::string& body, const std::string& what) {
  api::HttpRequest request;
  request.url = gate_.ApiUrl() + route;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  const api::HttpClient client(std::chrono::seconds(3));
  const auto answer = client.Do(request, std::stop_token());
  bool ok = false;
  std::string outcome;
  if (!answer) {
    outcome = answer.error().text();
  } else {
    const auto j = nlohmann::json::parse(answer->body, nullptr, false);
    ok = j.is_object() && j.value("status", false);
    outcome = base::Sprintf("HTTP %d %s", answer->status, answer->body);
  }
  gate_.timeline().Post(Source::kSim, "operator",
                        "operator -> gate API: " + what + " -> " + outcome);
  return ok;
}

bool Operator::SetGateState(const std::string& state) {
  const nlohmann::json body = {{"state", state}, {"reason", "operator"}};
  return post("/api/v1/gate/set_state", body.dump(), "set_state " + state);
}

bool Operator::Reset() {
  const nlohmann::json body = {{"gate_id", "G1"}};
  return post("/api/v1/gate/reset_transaction", body.dump(), "reset_transaction");
}

bool Operator::SetRate(const StayFacts& stay, std::int64_t amount) {
  const auto now = std::chrono::system_clock::now();
  auto text = [](std::chrono::system_clock::time_point t) {
    return api::FormatTimeText(api::LocalClock(t), false);
  };
  // in_date lies `parked` before out_date, e.g. 130 minutes parked puts it 2 h 10 min earlier. A
  // QRIS is requested only for a positive amount, so a free exit (0) asks for none.
  const nlohmann::json body = {{"transaction_id", stay.trxId},
                               {"parking_rate", std::to_string(amount)},
                               {"amount_fine", "0"},
                               {"qris_value", ""},
                               {"in_date", text(now - stay.parked)},
                               {"out_date", text(now)},
                               {"plate_number", stay.plate},
                               {"lpr_data", ""},
                               {"generate_qris", amount > 0}};
  return post("/api/v1/gate/set_parking_rate", body.dump(),
              base::Sprintf("set_parking_rate %d for %s", amount, stay.trxId));
}

void Operator::Cash(int index) {
  gate_.timeline().Post(Source::kSim, "operator",
                        "the attendant takes the driver's cash and scans the cash code");
  // Passage 42 scans QRCASH00000042.
  gate_.world().ScanCode(base::Sprintf("QRCASH%08d", index));
}

}  // namespace sim::soak
