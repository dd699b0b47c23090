// Every fixed duration of the gate's behaviour, in one place.
//
// Production uses the defaults. Tests shrink the ones they exercise so that the suite never waits
// for real seconds without a reason. Durations that come from the gate's parameters (barrier
// watch limit, life-cycle limit, plate-check delay, ...) are not here: they live in the gate
// record and tests set them there.
#pragma once

#include <chrono>

namespace base {

using Millis = std::chrono::milliseconds;
using std::chrono_literals::operator""ms;
using std::chrono_literals::operator""s;

struct Timings {
  // Start-up and end of cycle.
  Millis standbyRetry = 30s;        // standby screen retried until the display accepts it
  Millis exitAfterHelp = 100ms;     // pause between a delivered help request and a fatal exit
  Millis restartUISettle = 10s;     // wait after asking the display service to restart
  Millis missingParamExit = 100ms;  // pause before exiting on a missing gate property
  // The whole orderly stop (charges recorded, call hung up, records flushed) ends within this;
  // the unit's TimeoutStopSec is above it. Above chargeRecordLimit plus callHangUp.
  Millis stopLimit = 25s;
  Millis callHangUp = 2s;      // a call being hung up at a stop is given this to close
  Millis livenessCheck = 10s;  // progress checks when no service manager watches the gate

  // GPIO sampler, barrier and cycle monitor.
  Millis gpioSample = 100ms;        // input sampling period
  Millis indicatorPeriod = 5s;      // device indicator refresh
  Millis sameEdgeGuard = 1s;        // an edge handler does not start twice within this
  Millis limitBounceGuard = 500ms;  // a limit switch edge this soon after the opposite one bounces
  Millis gpioUnreadableHelp = 1s;   // inputs unreadable this long call an attendant
  Millis barrierWatch = 10s;        // barrier must reach its limit switch within this
  Millis barrierPoll = 100ms;       // barrier and loop polls while waiting
  Millis gateInSettle = 1s;         // wait after a completed gate-in before the step is done
  Millis cycleMonitorRestart = 200ms;  // pause while a previous life-cycle watch ends
  Millis helpRequestPoll = 100ms;      // checks for the end of a pending request

  // Display.
  Millis displayModeWatch = 10s;  // dark/light mode re-check
  Millis displayRequest = 5s;     // upper bound of one request to the local display service

  // Payments.
  Millis qrisRetry = 500ms;            // between attempts to generate a QRIS code
  Millis qrisCheckDefault = 30s;       // payment-status period when the gate gives none
  Millis cardPass = 500ms;             // card service polling pass
  Millis cardAlertPause = 1s;          // an alert stays before the payment screen returns
  Millis readerSilence = 500ms;        // serial read time-out that ends a reader reply
  Millis readerReply = 10s;            // a reader reply must arrive within this
  Millis readerWriteDelay = 10ms;      // pause after writing a reader command
  Millis qrCodeGap = 300ms;            // a QR code ends after this long without keys
  Millis qrCodeCheck = 5ms;            // end-of-code check period
  Millis qrReadRetry = 1s;             // after a failed QR scanner read, before the next
  Millis remotePaymentSettle = 500ms;  // pause after a remote payment before answering
  Millis unresolvedChargeHelp = 30s;   // a card charge still open this long calls an attendant

  // Printing, prompts and telemetry.
  Millis printLimit = 2s;           // a ticket or receipt must print within this
  Millis promptStopPoll = 1ms;      // wait step while the playing prompt stops
  Millis promptPlayPoll = 10ms;     // check period of a playing prompt
  Millis telemetryPeriod = 10s;     // resource figures to the bridge
  Millis connectivityCheck = 5s;    // the connectivity test\'s request
  Millis restartServiceDelay = 1s;  // between the restart command's answer and the exit

  // Intercom audio.
  Millis duck = 250ms;              // microphone muted after a loud speaker frame
  Millis micErrorPause = 100ms;     // after a failed microphone read
  Millis speakerErrorPause = 10ms;  // after a failed speaker write
  Millis warmupLogInterval = 10s;   // at most one warm-up warning per interval
  Millis warmupRecovery = 1s;       // error-free time that ends the warm-up
  Millis xrunLogInterval = 10s;     // at most one overrun (underrun) warning per interval
  Millis iceGatheringLimit = 5s;    // a call's answer waits this long at most for its candidates
  Millis rtpJitter = 20ms;          // incoming RTP held back for late packets before decoding
  Millis callSilenceLimit = 10s;    // a call whose far end sends nothing for this long is over

  // Installers and schedulers.
  Millis downloadStall = 60s;        // an update download moving no data this long is given up
  Millis updateDocumentLimit = 30s;  // a whole version document (or start script) exchange
  Millis updateBuildLimit = 3600s;   // a whole program download
  Millis startupUpdateLimit = 300s;  // start-up's update check and download, as a whole
  Millis updateCommitAfter = 60s;    // a build on trial commits after serving this long
  Millis installerRetry = 10s;       // download, run and restart retries, at first
  // Each failure in a row doubles the wait before the next attempt, up to this: a step that
  // cannot succeed (no privileges, a build published with a wrong checksum) is tried a few times
  // an hour instead of every ten seconds, with a 4G data plan paying for every download.
  Millis installerBackoffMax = 21600s;
  Millis installerSettle = 2s;         // after creating and starting a service
  Millis companionQueryRetry = 250ms;  // companion socket re-query
  Millis companionReply = 5s;          // a companion socket answer must come within this
  Millis companionIdleWait = 10s;      // longest wait for the companion to leave the CSV file
  Millis chargeRecordLimit = 15s;      // longest wait at shutdown for a charge to be recorded
  Millis commandLimit = 120s;          // a program the gate runs (systemctl, sudo, journalctl)
  Millis frontendSchedule = 10s;       // front-end scheduler period
  Millis frontendIdleCheck = 1s;       // waiting for the gate to be free of vehicles
  Millis frontendRestartWait = 5s;     // before restarting the front end
};

}  // namespace base
