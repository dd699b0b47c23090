// The operator's backend as a small car park answers it. The plate camera recognises every
// vehicle that stops at a gate and nobody is a member.
//
// Entry: the plate check asks for a card or the ticket button (code 111), and every gate-in gets
// a new ticket.
//
// Exit: a vehicle parked here (Parked) is known by its plate: the plate check asks it to pay by
// card or ticket (code 411); the parking rate is what its time parked costs (Rp 3.000 for the
// first hour, Rp 2.000 for every hour begun after it), amounts as texts the way the backend
// sends them; the QRIS code is made on request and its payment is pending until the driver has
// paid it with a payment app (PayQris) and the payment gateway has settled it a moment later.
// A card payment is closed by the gate's gate out; a QRIS payment by the backend itself when the
// gateway reports it (SettleQris), after which the backend tells the gate to let the car out. The
// gate's status check of a QRIS payment finds it pending, then paid (200), then paid and already
// reported by the gateway (404). The rate check of a stay closed that way lets the same vehicle
// out without a gate out (code 424) and refuses its ticket in another (412). The QRIS code takes
// the backend a moment to make (it asks the payment gateway for it). A vehicle the car park does
// not know is asked for a card or a ticket (code 111) and its rate check finds no transaction (code
// 400).
//
// A car park open to everyone (WelcomeEveryone, the long-running simulator) treats a vehicle it
// does not know at an exit as one that has been parked: it came in a while ago (between 20
// minutes and 5 hours, fixed per plate or ticket) and pays for that stay.
//
// Paths nobody models here get the fake backend's healthy defaults.
//
// Thread-safety: every member may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_backend.h"

namespace sim {

class CarPark {
 public:
  // Answers on `backend` from now on. The car park must outlive every request `backend` serves.
  explicit CarPark(testing_support::FakeBackend& backend);
  CarPark(const CarPark&) = delete;
  CarPark& operator=(const CarPark&) = delete;

  // The plate camera at the gate sees `plate` (the world calls this as a vehicle pulls up), or
  // nothing (empty) once it has gone.
  void PlateInView(const std::string& plate);

  // From now on an unknown vehicle at an exit has been parked (see above).
  void WelcomeEveryone();

  // A vehicle that came in `since` with the ticket `ticket` and is parked now. Returns its
  // transaction id.
  std::string Parked(const std::string& plate, const std::string& ticket,
                     std::chrono::system_clock::time_point since);

  // What a stay from `since` to `until` costs, in rupiah.
  static std::int64_t Rate(std::chrono::system_clock::time_point since,
                           std::chrono::system_clock::time_point until);

  // The payment gateway takes the payment of the QRIS code of `transactionId` (the code made
  // last when empty), unpaid so far; it reports it paid `settle` later. Returns what was paid
  // ("Rp 7.000 for TRX-000042"), or empty when that QRIS code does not wait for a payment.
  std::string PayQris(std::chrono::milliseconds settle = std::chrono::milliseconds(700),
                      const std::string& transactionId = {});

  // A stay paid by QRIS and closed by the backend, with what the backend sends the gate when it
  // tells it to let the car out.
  struct PaidExit {
    std::string transactionId, plate, inDate, outDate;
    std::int64_t amount = 0;
  };
  // The payment gateway's report (its webhook) of the QRIS payment of `transactionId` (the code
  // made last when empty), once it has settled: the backend closes the stay, with no gate out
  // needed for it, and returns it, once. Nothing when that payment has not settled.
  std::optional<PaidExit> SettleQris(const std::string& transactionId = {});

 private:
  // One vehicle inside, from its entry to its gate out.
  struct Stay {
    std::string plate, ticket;
    std::chrono::system_clock::time_point since;
    // Set by the rate check: the exit time and the amount the gate asks for.
    std::chrono::system_clock::time_point until;
    std::int64_t amount = 0;
    std::string qris;  // the QRIS code made for the amount; empty until asked
    std::optional<std::chrono::steady_clock::time_point> paidAt;  // when the gateway settles
    bool closed = false;  // paid by QRIS and closed by the backend
  };

  testing_support::Reply checkLpr(const testing_support::RecordedRequest& request, bool exit);
  testing_support::Reply gateIn(const testing_support::RecordedRequest& request);
  testing_support::Reply parkingRate(const testing_support::RecordedRequest& request);
  testing_support::Reply generateQris(const testing_support::RecordedRequest& request);
  testing_support::Reply qrisStatus(const testing_support::RecordedRequest& request);
  testing_support::Reply gateOut(const testing_support::RecordedRequest& request);
  using Stays = std::map<std::string, Stay>;  // by transaction id
  // The stay of a transaction id, a ticket or a plate; end() when none. Expects mu_.
  Stays::iterator findLocked(const std::string& key);
  // With WelcomeEveryone: a stay for an unknown plate or ticket, made now; end() otherwise.
  // Expects mu_.
  Stays::iterator strangerLocked(const std::string& plate, const std::string& ticket);

  std::mutex mu_;
  std::string plateInView_;  // guarded by mu_
  int transactions_ = 0;     // guarded by mu_
  int tickets_ = 0;          // guarded by mu_
  Stays stays_;              // guarded by mu_
  std::string lastQris_;     // transaction id of the QRIS code made last; guarded by mu_
  bool everyone_ = false;    // guarded by mu_
};

}  // namespace sim
