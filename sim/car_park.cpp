/*
 * Plays the operator's backend for the simulator: the constructor routes seven POST paths of the
 * fake backend to handlers that share one map of stays, keyed by transaction id, under mu_. A stay
 * is made by Parked, or on demand by strangerLocked once WelcomeEveryone is set. The exit plate
 * check and the rate check find it, and the rate check fixes its exit time and amount.
 * generateQris needs that amount, PayQris sets the moment the gateway settles, and the status
 * check and SettleQris compare against it; gateOut removes a card-paid stay, while SettleQris
 * closes a QRIS-paid one in place.
 */
#include "sim/car_park.h"

#include <algorithm>
#include <cstdio>

#include "backend/time_text.h"
#include "base/gofmt.h"
#include "control/money_and_time.h"

namespace sim {

using testing_support::FakeBackend;
using testing_support::RecordedRequest;
using testing_support::Reply;

namespace {

// The camera's pictures of one vehicle, as the backend links them.
nlohmann::json Images(int transaction) {
  const std::string base = base::Sprintf("http://127.0.0.1/lpr/%06d", transaction);
  return {{"license_plate", base + "-plate.jpg"},
          {"vehicle", base + "-vehicle.jpg"},
          {"face", base + "-driver.jpg"}};
}

// Takes the number out of an id such as "TRX-000042"; an id in another form leaves n at 0 and
// links the pictures of number 000000.
nlohmann::json Images(const std::string& transactionId) {
  int n = 0;
  (void)std::sscanf(transactionId.c_str(), "TRX-%d", &n);
  return Images(n);
}

// A time as the backend writes it, in local clock time.
std::string TimeText(std::chrono::system_clock::time_point t) {
  return api::FormatTimeText(api::LocalClock(t), true);
}

// One field of a QRIS payload: id, two-digit length, value.
std::string Tlv(const char* id, const std::string& value) {
  // The length counts the value's characters as two decimal digits: Tlv("00", "01") gives
  // "000201", and a nested Tlv is measured with its inner ids and lengths included.
  return base::Sprintf("%s%02d%s", id, value.size(), value);
}

// CRC-16/CCITT-FALSE, the check of a QRIS payload.
std::string Crc16(const std::string& text) {
  // Starts from 0xFFFF and feeds each byte in high bit first with the polynomial 0x1021; the
  // result is written as four upper-case hex digits.
  std::uint16_t crc = 0xFFFF;
  for (const unsigned char c : text) {
    crc ^= static_cast<std::uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i)
      crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return base::Sprintf("%04X", crc);
}

// A dynamic QRIS payload for one payment, as a payment app reads it from the display.
std::string QrisPayload(const std::string& transactionId, std::int64_t amount) {
  // The payload ends with the check field's id and length "6304", because the check is computed
  // over everything up to and including them; the amount is the rupiah value in plain decimal
  // digits.
  std::string p = Tlv("00", "01") + Tlv("01", "12") +
                  Tlv("26", Tlv("00", "ID.DEMO.PARKIR") + Tlv("01", "9360000000000000042")) +
                  Tlv("52", "7523") + Tlv("53", "360") + Tlv("54", std::to_string(amount)) +
                  Tlv("58", "ID") + Tlv("59", "LOKASI DEMO") + Tlv("60", "JAKARTA") +
                  Tlv("62", Tlv("01", transactionId)) + "6304";
  return p + Crc16(p);
}

}  // namespace

// Each handler captures this and takes mu_ itself, so the car park has to outlive the backend's
// serving of these paths.
CarPark::CarPark(FakeBackend& backend) {
  backend.On("POST", "/api/v2/gate/in/check-lpr",
             [this](const RecordedRequest& r) { return checkLpr(r, false); });
  backend.On("POST", "/api/v2/gate/out/check-lpr",
             [this](const RecordedRequest& r) { return checkLpr(r, true); });
  backend.On("POST", "/api/v2/gate/in", [this](const RecordedRequest& r) { return gateIn(r); });
  backend.On("POST", "/api/v2/check-parking-rates",
             [this](const RecordedRequest& r) { return parkingRate(r); });
  backend.On("POST", "/api/v2/gate/generate-qris",
             [this](const RecordedRequest& r) { return generateQris(r); });
  backend.On("POST", "/api/v2/gate/check-xendit-status",
             [this](const RecordedRequest& r) { return qrisStatus(r); });
  backend.On("POST", "/api/v2/gate/out", [this](const RecordedRequest& r) { return gateOut(r); });
}

// An empty plate makes the next plate check answer 311.
void CarPark::PlateInView(const std::string& plate) {
  std::lock_guard lock(mu_);
  plateInView_ = plate;
}

void CarPark::WelcomeEveryone() {
  std::lock_guard lock(mu_);
  everyone_ = true;
}

// The ticket, when given, is the key, so the same ticket gets the same stay length whatever plate
// it arrives with; the caller has already looked for an existing stay.
CarPark::Stays::iterator CarPark::strangerLocked(const std::string& plate,
                                                 const std::string& ticket) {
  const std::string& key = ticket.empty() ? plate : ticket;
  if (!everyone_ || key.empty()) return stays_.end();
  // The same vehicle always stays as long: a stable hash, not std::hash.
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : key)
    h = (h ^ c) * 16777619u;
  // h % 280 spans 0 to 279, so a stranger came in 20 to 299 minutes before now.
  const auto parked = std::chrono::minutes(20 + h % 280);
  // Takes the next transaction number like every other new transaction; a stranger without a
  // ticket gets TIK plus 90000000 plus that number, e.g. TIK90000007 for the seventh.
  const std::string id = base::Sprintf("TRX-%06d", ++transactions_);
  const std::string newTicket =
      ticket.empty() ? base::Sprintf("TIK%08d", 90000000 + transactions_) : ticket;
  // The counter is shared by every id made in this class, so the new id is not in the map yet and
  // .first is the new entry.
  return stays_
      .emplace(id, Stay{plate, newTicket, std::chrono::system_clock::now() - parked, {}, 0, {}, {}})
      .first;
}

std::string CarPark::Parked(const std::string& plate, const std::string& ticket,
                            std::chrono::system_clock::time_point since) {
  std::lock_guard lock(mu_);
  // Draws from the same counter as plate checks and strangers; until, amount and the code stay
  // empty until the rate check.
  const std::string id = base::Sprintf("TRX-%06d", ++transactions_);
  stays_[id] = Stay{plate, ticket, since, {}, 0, {}, {}};
  return id;
}

std::int64_t CarPark::Rate(std::chrono::system_clock::time_point since,
                           std::chrono::system_clock::time_point until) {
  using std::chrono::hours;
  // A stay that ends before it begins counts as zero time.
  const auto parked = until > since ? until - since : std::chrono::system_clock::duration(0);
  // Hours begun: the first costs Rp 3.000, each further one Rp 2.000.
  const auto begun = std::chrono::ceil<hours>(parked).count();
  return begun <= 1 ? 3000 : 3000 + 2000 * (begun - 1);
}

std::string CarPark::PayQris(std::chrono::milliseconds settle, const std::string& transactionId) {
  std::lock_guard lock(mu_);
  // An empty id falls back to the stay whose code generateQris made last.
  const auto it = stays_.find(transactionId.empty() ? lastQris_ : transactionId);
  // A stay that already has a settle moment, or has no code yet, is refused, so each code is paid
  // at most once.
  if (it == stays_.end() || it->second.paidAt || it->second.qris.empty()) return {};
  // The steady clock keeps the settle moment from moving with wall-clock changes.
  it->second.paidAt = std::chrono::steady_clock::now() + settle;
  return control::formatRupiah(it->second.amount) + " for " + it->first;
}

CarPark::Stays::iterator CarPark::findLocked(const std::string& key) {
  // An empty key would match a stay with an empty plate or ticket, so it finds nothing instead.
  if (key.empty()) return stays_.end();
  if (const auto it = stays_.find(key); it != stays_.end()) return it;
  // Without an exact id, the first stay in id order whose plate or ticket equals the key wins.
  return std::find_if(stays_.begin(), stays_.end(), [&](const auto& s) {
    return s.second.plate == key || s.second.ticket == key;
  });
}

Reply CarPark::checkLpr(const RecordedRequest&, bool exit) {
  std::lock_guard lock(mu_);
  if (plateInView_.empty()) {
    // Nothing in front of the camera: the plate was not read.
    return FakeBackend::Answer(311, {{"lpr_detected", 0}}, "plate not detected");
  }
  nlohmann::json data = {
      {"plate_number", plateInView_}, {"lpr_detected", 1}, {"is_member", 0}, {"is_membership", 0}};
  if (exit) {
    // An exit plate is matched against parked stays first, then, with WelcomeEveryone, turned into
    // a stranger's stay.
    auto it = findLocked(plateInView_);
    if (it == stays_.end()) it = strangerLocked(plateInView_, "");
    if (it != stays_.end()) {
      // A vehicle of ours on its way out: it pays before it leaves.
      data["transaction_id"] = it->first;
      // Reuses the id's digits: TRX-000042 gives LPR-000042.
      data["lpr_data"] = "LPR-" + it->first.substr(4);
      data["image"] = Images(it->first);
      return FakeBackend::Answer(411, data, "payment needed");
    }
  }
  // An entry, or an exit plate the car park does not know, opens a new transaction number on every
  // check, even for the same plate twice.
  const int trx = ++transactions_;
  data["transaction_id"] = base::Sprintf("TRX-%06d", trx);
  data["lpr_data"] = base::Sprintf("LPR-%06d", trx);
  data["image"] = Images(trx);
  return FakeBackend::Answer(111, data, "card or ticket needed");
}

Reply CarPark::gateIn(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  // Tickets have their own counter; the pictures are those of the latest transaction number, the
  // one the entry plate check just made when the two calls come in that order.
  const int ticket = ++tickets_;
  return FakeBackend::Answer(200,
                             {{"ticket_id", base::Sprintf("TIK%08d", ticket)},
                              {"plate_number", request.Form("plate_number")},
                              {"image", Images(transactions_)}},
                             "success");
}

Reply CarPark::parkingRate(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  // A scanned ticket names the stay; a card is not known here, the plate is.
  auto it = findLocked(request.Form("ticket_id"));
  if (it == stays_.end()) it = findLocked(request.Form("plate_number"));
  // Only with WelcomeEveryone does an unknown ticket or plate get a stay; otherwise the answer is
  // 400.
  if (it == stays_.end())
    it = strangerLocked(request.Form("plate_number"), request.Form("ticket_id"));
  if (it == stays_.end()) return FakeBackend::Answer(400, {}, "transaction not found");
  const std::string& id = it->first;
  Stay& stay = it->second;
  // A stay paid by QRIS and closed: the same vehicle back at the barrier (its gate missed the
  // order to open) leaves without a gate out; its ticket in another vehicle is a used one.
  if (stay.closed && request.Form("plate_number") != stay.plate)
    return FakeBackend::Answer(412, {}, "ticket already used");
  // An open stay is repriced up to now on every rate check, so a later check can ask for more; a
  // closed one keeps the times and amount it was paid with.
  if (!stay.closed) {
    stay.until = std::chrono::system_clock::now();
    stay.amount = Rate(stay.since, stay.until);
  }
  return FakeBackend::Answer(stay.closed ? 424 : 200,
                             {{"transaction_id", id},
                              {"plate_number", stay.plate},
                              {"in_date", TimeText(stay.since)},
                              {"out_date", TimeText(stay.until)},
                              {"parking_rate", std::to_string(stay.amount)},
                              {"amount_fine", "0"},
                              {"qris_value", ""},
                              {"image", Images(id)}},
                             stay.closed ? "paid" : "success");
}

Reply CarPark::generateQris(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  // Looked up by id only; the amount is set only by a rate check, so a stay never rate-checked is
  // refused.
  const auto it = stays_.find(request.Form("transaction_id"));
  if (it == stays_.end() || it->second.amount <= 0) {
    return FakeBackend::Answer(400, {}, "no payment for this transaction");
  }
  Stay& stay = it->second;
  // The code is made once per stay and returned unchanged on later requests.
  if (stay.qris.empty()) stay.qris = QrisPayload(it->first, stay.amount);
  // Remembered for PayQris and SettleQris called with an empty id.
  lastQris_ = it->first;
  // The backend asks the payment gateway for the code: the answer takes a moment.
  return FakeBackend::Answer(200, {{"qris_value", stay.qris}}, "success")
      .After(std::chrono::milliseconds(300));
}

Reply CarPark::qrisStatus(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  const auto it = stays_.find(request.Form("transaction_id"));
  // Closed is tested first, so a payment already settled and reported answers 404 rather than 200.
  if (it != stays_.end() && it->second.closed) {
    return Reply::Json({{"code", 404}, {"status", 1}, {"message", "PAID (webhook)"}});
  }
  // A payment taken but not yet at its settle moment still reads pending.
  if (it != stays_.end() && it->second.paidAt &&
      std::chrono::steady_clock::now() >= *it->second.paidAt) {
    return Reply::Json({{"code", 200}, {"status", 1}, {"message", "PAID"}});
  }
  return Reply::Json({{"code", 400}, {"status", 0}, {"message", "PENDING"}});
}

std::optional<CarPark::PaidExit> CarPark::SettleQris(const std::string& transactionId) {
  std::lock_guard lock(mu_);
  const auto it = stays_.find(transactionId.empty() ? lastQris_ : transactionId);
  if (it == stays_.end()) return std::nullopt;
  Stay& stay = it->second;
  // A stay already closed gives nothing, so each payment is reported once; so does one whose
  // settle moment has not come.
  if (stay.closed || !stay.paidAt || std::chrono::steady_clock::now() < *stay.paidAt)
    return std::nullopt;
  // Closing makes later rate checks answer 424 or 412 and gate out refuse the stay.
  stay.closed = true;
  return PaidExit{it->first, stay.plate, TimeText(stay.since), TimeText(stay.until), stay.amount};
}

Reply CarPark::gateOut(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  const std::string id = request.Form("transaction_id");
  const auto it = stays_.find(id);
  // A stay the backend closed after a QRIS payment needs no gate out, so it is refused like an
  // unknown one.
  if (it == stays_.end() || it->second.closed)
    return FakeBackend::Answer(400, {}, "transaction not found");
  // Copied before erase, which destroys the stay.
  const std::string plate = it->second.plate;
  stays_.erase(it);
  return FakeBackend::Answer(200, {{"transaction_id", id}, {"plate_number", plate}}, "success");
}

}  // namespace sim
