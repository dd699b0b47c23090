// The vehicle being served, and the per-vehicle step tracking reported to the backend.
//
// Callers lock a record's mutex themselves around each group of field reads or writes. The lock
// is not re-entrant: Reset and GetIsLprDetected take it, so they must be called without it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/task_group.h"

namespace config {

class Transaction {
 public:
  Transaction() = default;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  // Clears the vehicle's fields under the mutex. The reader's terminal and merchant ids stay.
  void Reset();
  bool GetIsLprDetected();

  // Copies the vehicle's fields (all but the member name and the e-wallet fields' counterparts
  // that are not copied) from `other`. Takes no mutex.
  void Copy(const Transaction& other);
  // True when every compared field is equal; false for a null record. Takes no mutex.
  bool Compare(const Transaction* other) const;
  // Takes the transaction id an answer returned; an empty one leaves the id the vehicle has, which
  // may be the only id of a charged exit. Takes no mutex.
  void UpdateTransactionId(const std::string& id) {
    if (!id.empty()) TransactionId = id;
  }

  std::string TicketId;
  std::string TransactionId;
  std::string InDate;
  std::string InDateLocal;
  std::string OutDate;
  std::string LicensePlate;
  std::int64_t Price = 0;
  std::int64_t Fine = 0;
  std::string QRIS;
  std::string CardType;
  std::string CardNumber;
  std::uint32_t CardBalance = 0;
  std::string LicensePlateImage;
  std::string VehicleImage;
  std::string FaceImage;
  std::string LprData;
  bool LprDetected = false;
  bool IsMember = false;
  bool IsMembership = false;
  std::string TID;
  std::string MID;
  std::string PaymentMethod;
  std::string MemberName;
  int EWalletBalance = 0;
  std::string EWalletType;

 private:
  std::mutex mu_;
};

// Sends one tracking step: tracking id, gate id, tracking code, order (decimal), description.
using TrackingSender =
    std::function<base::Error(const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&)>;

class LifeCycleTracking {
 public:
  using Clock = std::chrono::system_clock;

  // Sends run as tasks of `tasks`.
  explicit LifeCycleTracking(base::TaskGroup& tasks) : tasks_(tasks) {}
  LifeCycleTracking(const LifeCycleTracking&) = delete;
  LifeCycleTracking& operator=(const LifeCycleTracking&) = delete;

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // Clears the vehicle's tracking under the mutex; ids and the sender stay.
  void Reset();
  void SetGateId(std::string id);
  void OnSetSenderHandler(TrackingSender sender);

  // The operations below expect the caller to hold the mutex.

  // Sends the current step on its own task; the result is not awaited.
  void SendTracking();
  // "%d hari %d jam %d menit", "%d jam %d menit" or "%d menit" from TimeIn to TimeOut.
  std::string GetDuration() const;
  int GetOrder() const { return Order; }
  // Marks step `order` (1 to 5) as reached and makes it the last step.
  void SetOrder(int order);
  // True when any of the five steps was not reached.
  bool IsAnomaly() const;

  Clock::time_point TimeIn{};
  Clock::time_point TimeOut{};
  std::string TrackingId;
  std::string TrackingCode;
  int Order = 0;
  std::array<bool, 5> OrderBool{};
  std::string Description;
  std::string GateId;
  std::string LocationId;

 private:
  base::TaskGroup& tasks_;
  std::mutex mu_;
  TrackingSender senderHandler_;
};

}  // namespace config
