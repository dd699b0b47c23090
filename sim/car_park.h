// The operator's backend as a small car park answers it: the plate camera recognises every
// vehicle that stops at the gate, nobody is a member, so the plate check asks for a card or the
// ticket button (code 111), and every gate-in gets a new ticket. Paths nobody models here get
// the fake backend's healthy defaults.
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <mutex>
#include <string>

#include "support/fake_backend.h"

namespace sim {

class CarPark {
 public:
  // Answers on `backend` from now on. The car park must outlive every request `backend` serves.
  explicit CarPark(testing_support::FakeBackend& backend);
  CarPark(const CarPark&) = delete;
  CarPark& operator=(const CarPark&) = delete;

  // The plate camera at the gate sees `plate` (the world calls this as a vehicle pulls up).
  void PlateInView(const std::string& plate);

 private:
  testing_support::Reply checkLpr(const testing_support::RecordedRequest& request);
  testing_support::Reply gateIn(const testing_support::RecordedRequest& request);

  std::mutex mu_;
  std::string plateInView_;  // guarded by mu_
  int transactions_ = 0;     // guarded by mu_
  int tickets_ = 0;          // guarded by mu_
};

}  // namespace sim
