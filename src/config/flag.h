// The gate state shared by every handler, one mutex for all fields.
//
// Handlers keep apart through the step states: a handler that finds its step Processing refuses
// to run, so each step runs once at a time. Every getter and setter takes the mutex for its one
// field, so a caller that holds Lock() must not call them.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace config {

enum class State : int { Ready = 0, Processing = 1, Done = 2 };

std::string_view StateName(State s);  // "Ready", "Processing", "Done"

// Which devices and features this location uses (from its feature list).
struct HardwareState {
  bool NFCScannerState = false;
  bool QRScannerState = false;
  bool EmoneyScannerState = false;
  bool PrinterState = false;
  bool EmergencyButtonState = false;
  bool TicketButtonState = false;
  bool IntercomState = false;
  bool MonitorState = false;
  bool SpeakerState = false;
};

class Flag {
 public:
  // Clears the per-vehicle fields; the last card-reader update, the lock state, the gate position
  // and the device switches stay.
  void Reset();
  // Every device switch on except the intercom.
  void InitHardwareState();

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  bool GetParkingRateChecked();
  void SetParkingRateChecked(bool v);
  bool GetTransactionStatus();
  void SetTransactionStatus(bool v);
  bool GetPrintedStatus();
  void SetPrintedStatus(bool v);
  std::int64_t GetLastUpdate();
  void SetNFCLastUpdate(std::int64_t v);
  std::string GetGateLockState();
  void SetGateLockState(std::string v);
  bool GetLPRCheckedStatus();
  void SetLPRCheckedStatus(bool v);
  std::string GetGatePosition();
  void SetGatePosition(std::string v);
  int GetCheckParkingRateErrorCode();
  void SetCheckParkingRateErrorCode(int v);
  State GetCheckLprState();
  void SetCheckLprState(State v);
  State GetCheckParkingRateState();
  void SetCheckParkingRateState(State v);
  State GetGateInState();
  void SetGateInState(State v);
  State GetGateOutState();
  void SetGateOutState(State v);
  State GetAskHelp();  // nothing sets the help-request step
  State GetLoop1FallState();
  void SetLoop1FallState(State v);
  State GetLoop1RiseState();
  void SetLoop1RiseState(State v);
  State GetLoop2FallState();
  void SetLoop2FallState(State v);
  State GetLoop2RiseState();
  void SetLoop2RiseState(State v);
  std::string GetAskHelpType();
  void SetAskHelpType(std::string v);

  // Claims of a step, each one locked step, so that of two handlers racing for the same step
  // exactly one wins. A work step (plate check, rate check, gate in, gate out) is claimed only
  // from Ready: Done means the vehicle's step has been carried out. A loop edge is claimed unless
  // it is Processing. The claim sets the step Processing; true when it was taken.
  bool ClaimCheckLprState();
  bool ClaimCheckParkingRateState();
  bool ClaimGateInState();
  bool ClaimGateOutState();
  bool ClaimLoop1FallState();
  bool ClaimLoop1RiseState();
  bool ClaimLoop2FallState();
  bool ClaimLoop2RiseState();

  bool GetNFCScannerState();
  void SetNFCScannerState(bool v);
  bool GetQRScannerState();
  void SetQRScannerState(bool v);
  bool GetEmoneyScannerState();
  void SetEmoneyScannerState(bool v);
  bool GetPrinterState();
  void SetPrinterState(bool v);
  bool GetEmergencyButtonState();
  void SetEmergencyButtonState(bool v);
  bool GetTicketButtonState();
  void SetTicketButtonState(bool v);
  bool GetIntercomState();
  void SetIntercomState(bool v);
  bool GetMonitorState();
  void SetMonitorState(bool v);
  bool GetSpeakerState();
  void SetSpeakerState(bool v);

 private:
  template <class T>
  T get(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }
  bool claim(State& step, bool fromDone) {
    std::lock_guard lock(mu_);
    if (step == State::Processing || (step == State::Done && !fromDone)) return false;
    step = State::Processing;
    return true;
  }
  template <class T, class V>
  void set(T& field, V&& v) {
    std::lock_guard lock(mu_);
    field = std::forward<V>(v);
  }

  std::mutex mu_;
  bool rateChecked_ = false;
  bool transactionSuccess_ = false;
  bool printed_ = false;
  std::int64_t nfcLastUpdate_ = 0;
  std::string gateLockState_;
  bool lprChecked_ = false;
  std::string gatePosition_;
  int checkParkingRateErrorCode_ = 0;
  State checkLprState_ = State::Ready;
  State checkParkingRateState_ = State::Ready;
  State gateInState_ = State::Ready;
  State gateOutState_ = State::Ready;
  State askHelpState_ = State::Ready;
  State loop1FallState_ = State::Ready;
  State loop1RiseState_ = State::Ready;
  State loop2FallState_ = State::Ready;
  State loop2RiseState_ = State::Ready;
  std::string askHelpType_;
  HardwareState hardware_;
};

}  // namespace config
