// Everything the controller touches outside its own memory, injected so that the same controller
// runs on the board, in tests and in the simulator.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/timings.h"
#include "gpio/chip.h"
#include "microphone/microphone.h"
#include "supervision/notifier.h"
#include "usb/usb.h"

namespace control {

// Hosts and paths that belong to the site or the board rather than to the program. The build
// sets the site defaults; tests point them at local fakes and fixtures.
struct Deployment {
  std::string updateServerUrl;          // serves the version documents and builds
  std::string frontendDownloadUrl;      // serves the display front end's start script
  std::string mainEngineBaseUrl;        // main engine, when the gate record names none
  std::string connectivityCheckUrl;     // answers GET /generate_204
  std::string stunHost;                 // intercom STUN server (port 19302)
  std::string gpioChip;                 // GPIO character device
  std::string audioDevice = "default";  // ALSA output of the voice prompts
  std::string memInfoPath = "/proc/meminfo";
  std::string procStatPath = "/proc/stat";
  std::string thermalZonePath = "/sys/class/thermal/thermal_zone0/temp";
  // The card service's last accepted deduction and a deduction left open, kept over restarts.
  std::string cardStatePath = "card_deduct_state.json";
  // Fixed places of the installers, as the board lays them out.
  std::string programsDir = "/home/orn/Programs/";
  std::string userUnitDir = "/home/orn/.config/systemd/user";
  std::string systemUnitDir = "/etc/systemd/system";
  std::string companionSocketDir = "/tmp/manless_uds/";
  // Local addresses the intercom's ICE gathers candidates on; empty: every interface. A machine
  // that only has loopback (tests) needs "127.0.0.1" here.
  std::vector<std::string> iceLocalAddresses;
  std::string tempDir = "/tmp";  // private download folders of the front end are made here
  // The largest version document (or start script) and program file taken from the update
  // server: the board's memory and storage, not the server, set the bound.
  std::size_t updateDocumentMax = std::size_t{64} << 10;
  std::size_t updateBuildMax = std::size_t{512} << 20;
};

struct Platform {
  base::Timings timings;
  Deployment deployment;
  // execCommand: how other programs are run.
  std::shared_ptr<base::CommandRunner> execCommand;
  // Ends the process with the given status, at the end of the controller's orderly stop.
  // Production never returns from it; a test's version records the status and returns.
  std::function<void(int)> exit;
  // The service manager's notify socket: readiness, stopping, watchdog pings. None: nothing
  // watches the gate (tests, the simulator).
  std::shared_ptr<supervision::Notifier> notifier;
  // Opens the GPIO chip named by the deployment (libgpiod on the board, a simulated chip in
  // tests and the simulator).
  gpio::ChipOpener openGpioChip;
  // USB access of the printer and the QR scanner.
  std::shared_ptr<usb::Usb> usb;
  // The intercom's sound streams (PortAudio on the board).
  microphone::StreamOpener openAudioStream = microphone::Open;
  // Run once when the intercom's audio engine starts: the board sends standard error to the null
  // device for good (ALSA's diagnostics). Tests keep it, sanitizer reports go there.
  std::function<void()> removeAlsaLogs;
  // The wall clock (the update check's hour, the front end's schedule).
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // Told each step of a self update as it is passed ("downloaded", "synced", "backed-up",
  // "swapped"): tests end the process at each of them to show that every one leaves a working
  // executable.
  std::function<void(std::string_view step)> onUpdateStep;

  // The board: real devices, the build's deployment defaults, process exit.
  static Platform Production();
};

}  // namespace control
