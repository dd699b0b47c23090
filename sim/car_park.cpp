#include "sim/car_park.h"

#include "base/gofmt.h"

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

}  // namespace

CarPark::CarPark(FakeBackend& backend) {
  backend.On("POST", "/api/v2/gate/in/check-lpr",
             [this](const RecordedRequest& r) { return checkLpr(r); });
  backend.On("POST", "/api/v2/gate/in", [this](const RecordedRequest& r) { return gateIn(r); });
}

void CarPark::PlateInView(const std::string& plate) {
  std::lock_guard lock(mu_);
  plateInView_ = plate;
}

Reply CarPark::checkLpr(const RecordedRequest&) {
  std::lock_guard lock(mu_);
  const int trx = ++transactions_;
  if (plateInView_.empty()) {
    // Nothing in front of the camera: the plate was not read.
    return FakeBackend::Answer(311, {{"lpr_detected", 0}}, "plate not detected");
  }
  return FakeBackend::Answer(111,
                             {{"transaction_id", base::Sprintf("TRX-%06d", trx)},
                              {"plate_number", plateInView_},
                              {"lpr_data", base::Sprintf("LPR-%06d", trx)},
                              {"lpr_detected", 1},
                              {"is_member", 0},
                              {"is_membership", 0},
                              {"image", Images(trx)}},
                             "card or ticket needed");
}

Reply CarPark::gateIn(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  const int ticket = ++tickets_;
  return FakeBackend::Answer(200,
                             {{"ticket_id", base::Sprintf("TIK%08d", ticket)},
                              {"plate_number", request.Form("plate_number")},
                              {"image", Images(transactions_)}},
                             "success");
}

}  // namespace sim
