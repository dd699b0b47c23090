// The local API's slots, filled with the remote command handlers.
#include <string>

#include "backend/client.h"
#include "control/controller.h"
#include "localapi/server.h"

namespace control {

// Fills each slot of the local API with a lambda that forwards its arguments, in order, to a
// Controller handler. Run calls this after startDevices and before Listen, so the handlers find
// their devices made. Some slots also turn a Controller view or result into the API's result type.
void Controller::registerServerHandlers() {
  using T = const std::string&;
  server->OnSetLprState(
      [this](T trxID, T plNumber, T lprData, bool detected, bool isMember, bool isMembership) {
        return serverSetLprHandler(trxID, plNumber, lprData, detected, isMember, isMembership);
      });
  server->OnSetGateState([this](T gateId, T state, T reason, T lp, T inDate, T outDate,
                                T memberName, T lpImg, T vhImg, T fcImg) {
    return serverSetGateState(gateId, state, reason, lp, inDate, outDate, memberName, lpImg, vhImg,
                              fcImg);
  });
  server->OnSetNFCState([this](std::int64_t status, T raw, T cardType, T cardNumber) {
    return serverNfcInHandler(status, raw, cardType, cardNumber);
  });
  // Arguments are passed by position: their order here must match serverSetParkingRateHandler's
  // parameters exactly.
  server->OnSetParkingRateState([this](std::int64_t rate, std::int64_t fine, T qris, T inDate,
                                       T outDate, T plate, T lprData, T lpImg, T vhImg, T fcImg,
                                       T trxId, bool generateQris) {
    return serverSetParkingRateHandler(rate, fine, qris, inDate, outDate, plate, lprData, lpImg,
                                       vhImg, fcImg, trxId, generateQris);
  });
  server->OnResetTransactionHandlerState(
      [this](T gateId) { return serverResetTransaction(gateId); });
  server->OnUpdateNFCStatusState(
      [this](std::int64_t status) { return serverUpdateNfcStatusHandler(status); });
  server->OnGetLogHandlerState([this](T dateSince, T hourSince, T dateUntil, T hourUntil, T tag) {
    return serverGetLogHandler(dateSince, hourSince, dateUntil, hourUntil, tag);
  });
  server->OnSetLockGateState([this](T state) { return serverSetGateLockState(state); });
  server->OnSetRestartServiceState([this] { return serverRestartServiceHandler(); });
  // The view becomes an API result with an empty error; this call cannot fail.
  server->OnGetGateStateState([this] {
    const GateStateView v = serverGetGateStateHandler();
    return api::GateStateResult{v.gatePos, v.gateLockingState, {}};
  });
  server->OnFirmwareUpdateState([this](T otaUrl) { return serverFirmwareUpdateHandler(otaUrl); });
  // A failed check answers false together with its error; a successful one gives its value and an
  // empty error.
  server->OnIsRollbackableState([this] {
    const auto r = maintenance.isRollbackable();
    return api::RollbackableResult{r.value_or(false), r ? base::Error() : r.error()};
  });
  server->OnRollbackState([this] {
    maintenance::Maintenance::RollbackView r = maintenance.rollbackFirmware();
    return api::RollbackResult{std::move(r.rollbackVersion), std::move(r.currentVersion),
                               std::move(r.err)};
  });
  server->OnCVLoopEvent([this](T status, T type) { return cvasLoopEventhandler(status, type); });
  server->OnCVLoopState(
      [this](bool loop1, bool loop2) { return cvasLoopStateHandler(loop1, loop2); });
  server->OnUpdateProperty([this](std::int64_t locationId, const api::GatePropertyUpdate& u) {
    return updatePropertyHandler(locationId, u);
  });
  server->OnVehicleLockCheck([this](bool isLock) { return vehicleLockCheckHandler(isLock); });
  server->OnIntercomEvent([this](T sdp) { return intercomEventHandler(sdp); });
  // On failure only err is filled and the other fields stay default; on success err is left empty.
  server->OnGetManlessVersion([this] {
    const auto v = getManlessVersionHandler();
    if (!v) {
      api::ManlessVersionResult failed;
      failed.err = v.error();
      return failed;
    }
    return api::ManlessVersionResult{v->gateId,
                                     v->locationName,
                                     v->manlessCurrentVersion,
                                     v->manlessOTAVersion,
                                     v->feCurrentVersion,
                                     v->feOTAVersion,
                                     {}};
  });
}

}  // namespace control
