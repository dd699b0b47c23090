/*
 * Implements the shared gate flags declared in flag.h. Each getter or setter is a one-line call to
 * the private get or set helpers, which lock mu_ for a single read or assignment, so each value is
 * read or written whole. Claims use the claim helper, which tests and sets a step inside one lock.
 * Reset and InitHardwareState each rewrite a group of fields under a single hold of the same
 * mutex. All methods here take mu_, so a thread already holding it through Lock() blocks on any of
 * them.
 */
#include "config/flag.h"

namespace config {

// The switch covers all three enumerators. "Unknown" is reached only by a State cast from an int
// outside 0 to 2, for example static_cast<State>(5).
std::string_view StateName(State s) {
  switch (s) {
    case State::Ready:
      return "Ready";
    case State::Processing:
      return "Processing";
    case State::Done:
      return "Done";
  }
  return "Unknown";
}

void Flag::Reset() {
  // One hold of mu_ covers every assignment, so no get that runs alongside sees some per-vehicle
  // fields cleared and others still from the last vehicle.
  std::lock_guard lock(mu_);
  rateChecked_ = false;
  transactionSuccess_ = false;
  printed_ = false;
  lprChecked_ = false;
  checkParkingRateErrorCode_ = 0;
  checkLprState_ = State::Ready;
  checkParkingRateState_ = State::Ready;
  gateInState_ = State::Ready;
  gateOutState_ = State::Ready;
  askHelpState_ = State::Ready;
  loop1FallState_ = State::Ready;
  loop1RiseState_ = State::Ready;
  loop2FallState_ = State::Ready;
  loop2RiseState_ = State::Ready;
  askHelpType_.clear();
}

void Flag::InitHardwareState() {
  std::lock_guard lock(mu_);
  // The values bind to HardwareState's fields in declaration order: NFC, QR, e-money, printer,
  // emergency, ticket, intercom (false), monitor and speaker. Reordering the struct changes which
  // switch starts off.
  hardware_ = HardwareState{true, true, true, true, true, true, false, true, true};
}

// The getters return a copy made while the mutex is held. For the string fields this means the
// caller keeps a whole value even if a setter runs right after.
bool Flag::GetParkingRateChecked() {
  return get(rateChecked_);
}
void Flag::SetParkingRateChecked(bool v) {
  set(rateChecked_, v);
}
bool Flag::GetTransactionStatus() {
  return get(transactionSuccess_);
}
void Flag::SetTransactionStatus(bool v) {
  set(transactionSuccess_, v);
}
bool Flag::GetPrintedStatus() {
  return get(printed_);
}
void Flag::SetPrintedStatus(bool v) {
  set(printed_, v);
}
// Reads the field that SetNFCLastUpdate writes. Reset leaves it alone, so it keeps its value
// across vehicles.
std::int64_t Flag::GetLastUpdate() {
  return get(nfcLastUpdate_);
}
void Flag::SetNFCLastUpdate(std::int64_t v) {
  set(nfcLastUpdate_, v);
}
std::string Flag::GetGateLockState() {
  return get(gateLockState_);
}
void Flag::SetGateLockState(std::string v) {
  set(gateLockState_, std::move(v));
}
bool Flag::GetLPRCheckedStatus() {
  return get(lprChecked_);
}
void Flag::SetLPRCheckedStatus(bool v) {
  set(lprChecked_, v);
}
std::string Flag::GetGatePosition() {
  return get(gatePosition_);
}
void Flag::SetGatePosition(std::string v) {
  set(gatePosition_, std::move(v));
}
int Flag::GetCheckParkingRateErrorCode() {
  return get(checkParkingRateErrorCode_);
}
void Flag::SetCheckParkingRateErrorCode(int v) {
  set(checkParkingRateErrorCode_, v);
}
State Flag::GetCheckLprState() {
  return get(checkLprState_);
}
void Flag::SetCheckLprState(State v) {
  set(checkLprState_, v);
}
State Flag::GetCheckParkingRateState() {
  return get(checkParkingRateState_);
}
void Flag::SetCheckParkingRateState(State v) {
  set(checkParkingRateState_, v);
}
State Flag::GetGateInState() {
  return get(gateInState_);
}
void Flag::SetGateInState(State v) {
  set(gateInState_, v);
}
State Flag::GetGateOutState() {
  return get(gateOutState_);
}
void Flag::SetGateOutState(State v) {
  set(gateOutState_, v);
}
// Only Reset assigns askHelpState_ in this file, and it assigns Ready.
State Flag::GetAskHelp() {
  return get(askHelpState_);
}
State Flag::GetLoop1FallState() {
  return get(loop1FallState_);
}
void Flag::SetLoop1FallState(State v) {
  set(loop1FallState_, v);
}
State Flag::GetLoop1RiseState() {
  return get(loop1RiseState_);
}
void Flag::SetLoop1RiseState(State v) {
  set(loop1RiseState_, v);
}
State Flag::GetLoop2FallState() {
  return get(loop2FallState_);
}
void Flag::SetLoop2FallState(State v) {
  set(loop2FallState_, v);
}
State Flag::GetLoop2RiseState() {
  return get(loop2RiseState_);
}
void Flag::SetLoop2RiseState(State v) {
  set(loop2RiseState_, v);
}
// Work steps pass fromDone = false. A step at Ready is claimed (true, now Processing). A second
// call finds Processing and returns false, and a step at Done also returns false until Reset puts
// it back to Ready.
bool Flag::ClaimCheckLprState() {
  return claim(checkLprState_, false);
}
bool Flag::ClaimCheckParkingRateState() {
  return claim(checkParkingRateState_, false);
}
bool Flag::ClaimGateInState() {
  return claim(gateInState_, false);
}
bool Flag::ClaimGateOutState() {
  return claim(gateOutState_, false);
}
// Loop edges pass fromDone = true. An edge left at Done by its last run can be claimed again by
// the next edge; only one still Processing refuses.
bool Flag::ClaimLoop1FallState() {
  return claim(loop1FallState_, true);
}
bool Flag::ClaimLoop1RiseState() {
  return claim(loop1RiseState_, true);
}
bool Flag::ClaimLoop2FallState() {
  return claim(loop2FallState_, true);
}
bool Flag::ClaimLoop2RiseState() {
  return claim(loop2RiseState_, true);
}

std::string Flag::GetAskHelpType() {
  return get(askHelpType_);
}
void Flag::SetAskHelpType(std::string v) {
  set(askHelpType_, std::move(v));
}

// The device switches share mu_ with the step fields, so a switch check waits while another thread
// holds Lock().
bool Flag::GetNFCScannerState() {
  return get(hardware_.NFCScannerState);
}
void Flag::SetNFCScannerState(bool v) {
  set(hardware_.NFCScannerState, v);
}
bool Flag::GetQRScannerState() {
  return get(hardware_.QRScannerState);
}
void Flag::SetQRScannerState(bool v) {
  set(hardware_.QRScannerState, v);
}
bool Flag::GetEmoneyScannerState() {
  return get(hardware_.EmoneyScannerState);
}
void Flag::SetEmoneyScannerState(bool v) {
  set(hardware_.EmoneyScannerState, v);
}
bool Flag::GetPrinterState() {
  return get(hardware_.PrinterState);
}
void Flag::SetPrinterState(bool v) {
  set(hardware_.PrinterState, v);
}
bool Flag::GetEmergencyButtonState() {
  return get(hardware_.EmergencyButtonState);
}
void Flag::SetEmergencyButtonState(bool v) {
  set(hardware_.EmergencyButtonState, v);
}
bool Flag::GetTicketButtonState() {
  return get(hardware_.TicketButtonState);
}
void Flag::SetTicketButtonState(bool v) {
  set(hardware_.TicketButtonState, v);
}
bool Flag::GetIntercomState() {
  return get(hardware_.IntercomState);
}
void Flag::SetIntercomState(bool v) {
  set(hardware_.IntercomState, v);
}
bool Flag::GetMonitorState() {
  return get(hardware_.MonitorState);
}
void Flag::SetMonitorState(bool v) {
  set(hardware_.MonitorState, v);
}
bool Flag::GetSpeakerState() {
  return get(hardware_.SpeakerState);
}
void Flag::SetSpeakerState(bool v) {
  set(hardware_.SpeakerState, v);
}

}  // namespace config
