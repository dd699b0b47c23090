#include "support/sim_devices.h"

#include "microphone/paced_stream.h"

namespace testing_support {

base::Timings FastTimings() {
  using std::chrono::milliseconds;
  base::Timings t;
  t.standbyRetry = milliseconds(20);
  t.exitAfterHelp = milliseconds(1);
  t.restartUISettle = milliseconds(1);
  t.missingParamExit = milliseconds(1);
  t.gpioSample = milliseconds(5);
  // With gpioSample at 5 ms, the same-edge guard spans 10 samples and the limit bounce guard spans
  // 5.
  t.sameEdgeGuard = milliseconds(50);
  t.limitBounceGuard = milliseconds(25);
  // A one-hour period never comes round during a test, so the indicator and display-mode watches
  // stay idle in effect.
  t.indicatorPeriod = std::chrono::hours(1);
  t.barrierWatch = milliseconds(2000);
  t.barrierPoll = milliseconds(5);
  t.gateInSettle = milliseconds(10);
  t.cycleMonitorRestart = milliseconds(5);
  t.helpRequestPoll = milliseconds(5);
  t.displayModeWatch = std::chrono::hours(1);
  t.displayRequest = milliseconds(2000);
  t.qrisRetry = milliseconds(5);
  t.cardPass = milliseconds(20);
  t.readerSilence = milliseconds(30);
  t.readerWriteDelay = milliseconds(1);
  t.cardAlertPause = milliseconds(10);
  t.unresolvedChargeHelp = milliseconds(2000);
  t.qrCodeGap = milliseconds(30);
  t.qrCodeCheck = milliseconds(2);
  t.connectivityCheck = milliseconds(500);
  return t;
}

// Both devices are plugged in when the fakes are built, so they are on the bus before any
// controller looks.
SimDevices::SimDevices()
    : runner(std::make_shared<FakeRunner>()),
      chip(std::make_shared<gpio::SimChip>()),
      usb(std::make_shared<FakeUsb>()),
      printer(usb->Plug(1208, 3605)),
      scanner(usb->Plug(1155, 22352)) {
  // The board's front end and companion service run: start-up leaves them alone.
  runner->SetCommandResult("systemctl is-active frontend.service", {"active\n", {}});
  runner->SetCommandResult("systemctl --user is-active manless2.service", {"active\n", {}});
}

control::Platform SimDevices::Platform(const base::Timings& timings) const {
  control::Platform p;
  p.timings = timings;
  p.execCommand = runner;
  // Exit returns instead of ending the process.
  p.exit = [](int) {};
  // Every chip name opens the same simulated chip.
  p.openGpioChip = [chip = chip](const std::string&) -> base::Result<std::shared_ptr<gpio::Chip>> {
    return chip;
  };
  p.usb = usb;
  p.deployment.memInfoPath = "meminfo";
  p.deployment.updateServerUrl = "http://127.0.0.1:9";
  p.deployment.frontendDownloadUrl = "http://127.0.0.1:9";
  // The installers' folders, inside the test's working folder.
  p.deployment.programsDir = "programs/";
  p.deployment.userUnitDir = "units/user";
  p.deployment.systemUnitDir = "units/system";
  p.deployment.tempDir = ".";
  p.deployment.mainEngineBaseUrl = "http://127.0.0.1:9";
  p.deployment.connectivityCheckUrl = "http://127.0.0.1:9";
  // No STUN server: calls gather candidates on the local addresses only.
  p.deployment.stunHost.clear();
  p.deployment.gpioChip = "sim";
  p.deployment.audioDevice = "null";
  // The intercom's microphone hears silence and its speaker plays into nothing, in real time.
  p.openAudioStream = microphone::PacedMemory(nullptr, nullptr);
  p.deployment.iceLocalAddresses = {"127.0.0.1"};
  return p;
}

}  // namespace testing_support
