// The device indicator: loops, limits, buttons, network, readers and printer, to the display and
// the bridge.
#include <nlohmann/json.hpp>
#include <string>

#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "control/money_and_time.h"
#include "display/ui.h"
#include "icons/icons.h"
#include "printer/printer.h"

namespace control {

// Printer reachability is probed only when the printer is enabled. A disabled printer is reported
// as not ok, but it never triggers the alert. An enabled printer that cannot be reached replaces
// the normal indicator update with an all-on display and an alert.
void Controller::indicatorHandler(bool loop1, bool loop2, bool help, bool ticket, bool limitTop,
                                  bool limitDown) {
  const bool qrReader = flag.GetQRScannerState();
  const bool cardReader = flag.GetEmoneyScannerState();
  const bool printerOn = flag.GetPrinterState();
  const bool printerOk = printerOn && printer::CheckConnection();
  if (printerOn && !printerOk) {
    (void)ui->Indicator(true, true, true, true, true, true, true, false, true, true);
    (void)ui->Alert("Printer tidak terhubung", "714", icons::PrinterTidakTerhubung());
    log.Error("printer disconnected");
    // If the help request fails, the handler returns and the process keeps running. It exits with
    // status 1 only after help has been asked successfully. The empty HelpSubject names no
    // vehicle.
    if (!askHelpForDevice("emergency_printerdisconnected", "Printer tidak terhubung pada %s %s",
                          HelpSubject{}))
      return;
    // A gate that needs its printer cannot run without it: the service manager restarts the
    // program, which checks again.
    (void)sleep(platform.timings.exitAfterHelp);
    exitProcess(1);
    return;
  }
  // The one network check feeds both the display and the bridge; the bridge send skips itself when
  // this is false.
  const bool network = checkInternetConnection();
  (void)ui->Indicator(loop1, loop2, limitTop, limitDown, network, cardReader, qrReader, printerOk,
                      ticket, help);
  (void)sendIndicatorToBridge(loop1, loop2, limitTop, limitDown, network, cardReader, qrReader,
                              printerOk, ticket, help);
}

// The display and the bridge take their flags in different orders. Here button_1 carries the
// ticket button and button_2 the help button. The flags are written by hand as JSON text with %t
// and sent as the string "message" of a log record tagged INDICATOR.
base::Error Controller::sendIndicatorToBridge(bool loop1, bool loop2, bool limit_top,
                                              bool limit_buttom, bool network, bool payment_reader,
                                              bool qr_reader, bool printer, bool button_1,
                                              bool button_2) {
  // With no network the send is not attempted and the error is returned at once.
  if (!network) return base::Error("no internet connection");
  const std::string message = base::Sprintf(
      "{\"loop_1\":%t,\"loop_2\":%t,\"payment_reader\":%t,\"qr_reader\":%t,\"printer\":%t,"
      "\"button_1\":%t,\"button_2\":%t,\"limit_top\":%t,\"limit_down\":%t,\"network\":%t}",
      loop1, loop2, payment_reader, qr_reader, printer, button_1, button_2, limit_top, limit_buttom,
      network);
  const nlohmann::json record = {
      {"tag", "INDICATOR"}, {"timestamp", getTimeStr()}, {"message", message}};
  // Backend errors are returned with "error send data: " in front of their text.
  if (auto err = apiClient->SendLog(gate.Get(&config::Gate::GateID), {record})) {
    return base::Error("error send data: " + err.text());
  }
  return base::Error();
}

}  // namespace control
