/*
 * Implements the vehicle record and the life-cycle tracker. Transaction::Reset clears the record
 * under its own lock, while Copy and Compare work field by field and take no lock.
 * LifeCycleTracking keeps step marks and times for one vehicle. It sends each step through a
 * registered sender on the task group, formats the time between in and out, and reports as an
 * anomaly a vehicle that missed any step.
 */
#include "config/transaction.h"

#include "base/gofmt.h"
#include "config/config.h"

namespace config {

void Transaction::Reset() {
  std::lock_guard lock(mu_);
  TicketId.clear();
  TransactionId.clear();
  InDate.clear();
  InDateLocal.clear();
  OutDate.clear();
  LicensePlate.clear();
  Price = 0;
  Fine = 0;
  QRIS.clear();
  CardType.clear();
  CardNumber.clear();
  CardBalance = 0;
  LicensePlateImage.clear();
  VehicleImage.clear();
  FaceImage.clear();
  LprData.clear();
  LprDetected = false;
  IsMember = false;
  IsMembership = false;
  PaymentMethod.clear();
  MemberName.clear();
  EWalletBalance = 0;
  EWalletType.clear();
}

bool Transaction::GetIsLprDetected() {
  std::lock_guard lock(mu_);
  return LprDetected;
}

// EWalletBalance and EWalletType are not assigned, so they keep this record's own values. Neither
// record's mutex is taken here, so any locking is up to the caller.
void Transaction::Copy(const Transaction& o) {
  TicketId = o.TicketId;
  TransactionId = o.TransactionId;
  InDate = o.InDate;
  InDateLocal = o.InDateLocal;
  OutDate = o.OutDate;
  LicensePlate = o.LicensePlate;
  Price = o.Price;
  Fine = o.Fine;
  QRIS = o.QRIS;
  CardType = o.CardType;
  CardNumber = o.CardNumber;
  CardBalance = o.CardBalance;
  LicensePlateImage = o.LicensePlateImage;
  VehicleImage = o.VehicleImage;
  FaceImage = o.FaceImage;
  LprData = o.LprData;
  LprDetected = o.LprDetected;
  IsMember = o.IsMember;
  IsMembership = o.IsMembership;
  TID = o.TID;
  MID = o.MID;
  PaymentMethod = o.PaymentMethod;
  MemberName = o.MemberName;
}

// MemberName and the e-wallet fields are not compared, so records that differ only in those
// compare equal.
bool Transaction::Compare(const Transaction* o) const {
  if (o == nullptr) return false;
  return TicketId == o->TicketId && TransactionId == o->TransactionId && InDate == o->InDate &&
         InDateLocal == o->InDateLocal && OutDate == o->OutDate &&
         LicensePlate == o->LicensePlate && Price == o->Price && Fine == o->Fine &&
         QRIS == o->QRIS && CardType == o->CardType && CardNumber == o->CardNumber &&
         CardBalance == o->CardBalance && LicensePlateImage == o->LicensePlateImage &&
         VehicleImage == o->VehicleImage && FaceImage == o->FaceImage && LprData == o->LprData &&
         LprDetected == o->LprDetected && IsMember == o->IsMember &&
         IsMembership == o->IsMembership && TID == o->TID && MID == o->MID &&
         PaymentMethod == o->PaymentMethod;
}

// TrackingId, GateId, LocationId and the sender are kept. After this, every OrderBool entry is
// false.
void LifeCycleTracking::Reset() {
  std::lock_guard lock(mu_);
  TimeIn = {};
  TimeOut = {};
  TrackingCode.clear();
  Order = 0;
  OrderBool = {};
  Description.clear();
}

void LifeCycleTracking::SetGateId(std::string id) {
  std::lock_guard lock(mu_);
  GateId = std::move(id);
}

void LifeCycleTracking::OnSetSenderHandler(TrackingSender sender) {
  std::lock_guard lock(mu_);
  senderHandler_ = std::move(sender);
}

void LifeCycleTracking::SendTracking() {
  // With no sender registered, the step is only logged as a warning and nothing is spawned.
  if (!senderHandler_) {
    Log().Warn("Tracking Handler is Nil");
    return;
  }
  // Copies, so that a slow backend never holds the tracking mutex.
  tasks_.spawn([sender = senderHandler_, id = TrackingId, gate = GateId, code = TrackingCode,
                order = std::to_string(Order),
                description = Description] { (void)sender(id, gate, code, order, description); });
}

// Both times are floored to whole seconds, and leftover seconds are dropped. For example, d =
// 95445 gives days = 1, hours = 9045/3600 = 2 and minutes = (95445 % 3600)/60 = 30, which yields
// "1 hari 2 jam 30 menit".
std::string LifeCycleTracking::GetDuration() const {
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto d =
      (floor<seconds>(TimeOut).time_since_epoch() - floor<seconds>(TimeIn).time_since_epoch())
          .count();
  const auto days = d / 86400;
  const auto hours = (d - days * 86400) / 3600;
  // Taking d % 3600 gives the same remainder as subtracting days and hours first, because 86400 is
  // a multiple of 3600.
  const auto minutes = (d % 3600) / 60;
  if (days > 0) return base::Sprintf("%d hari %d jam %d menit", days, hours, minutes);
  if (hours > 0) return base::Sprintf("%d jam %d menit", hours, minutes);
  return base::Sprintf("%d menit", minutes);
}

void LifeCycleTracking::SetOrder(int order) {
  // Order takes any value, but only orders 1 to 5 mark a step, at index order - 1 (SetOrder(3)
  // marks OrderBool[2]). Marks are never cleared here, so a lower order set later leaves the
  // higher marks in place.
  Order = order;
  if (order >= 1 && order <= 5) OrderBool[static_cast<std::size_t>(order - 1)] = true;
}

bool LifeCycleTracking::IsAnomaly() const {
  // Returns at the first unmarked step. A tracker just reset has none marked, so it counts as an
  // anomaly.
  for (bool reached : OrderBool) {
    if (!reached) return true;
  }
  return false;
}

}  // namespace config
