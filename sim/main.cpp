// gate-sim: the real gate controller against simulated peers and devices, playing one scripted
// passage, or running until stopped while a person or a script drives it, and printing what the
// gate did, as it happens.
//
//   gate-sim [--verbose] [--keep] [--prompts DIR] SCENARIO
//   gate-sim serve --type in|out [--listen HOST:PORT] [--view HOST:PORT] [--verbose] [--keep]
//                  [--prompts DIR]
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "base/task_group.h"
#include "sim/control_surface.h"
#include "sim/fd_wait.h"
#include "sim/live_view.h"
#include "sim/scenarios.h"
#include "sim/sim_gate.h"

namespace {

// Builds the whole help in one string before writing it. The scenario list comes from
// sim::Scenarios() and the route list from ControlSurface::Routes(), so the help follows whatever
// is compiled in.
void Usage(std::FILE* out) {
  std::string text =
      "usage: gate-sim [--verbose] [--keep] [--prompts DIR] SCENARIO\n"
      "       gate-sim serve --type in|out [--listen HOST:PORT] [--view HOST:PORT] [--verbose]\n"
      "                [--keep] [--prompts DIR]\n"
      "\n"
      "Runs the gate controller in a temporary working folder against a simulated backend,\n"
      "display, GPIO board, printer, card reader, QR scanner and companion service, and prints\n"
      "a timeline of what the gate did: screens, backend requests, relays, printouts, voice\n"
      "prompts, card reads and payments, scanned codes and record files.\n"
      "\n"
      "With SCENARIO it plays one scripted passage and ends:\n";
  // "%-10s" pads a scenario name to ten columns. A longer name pushes its summary to the right
  // without being cut.
  for (const auto& s : sim::Scenarios())
    text += base::Sprintf("  %-10s %s\n", std::string(s.name), std::string(s.summary));
  text +=
      "\n"
      "serve keeps a gate running until SIGINT or SIGTERM (status 0). Its backend answers like\n"
      "a small car park: the plate camera reads every vehicle that pulls up, an entry gate\n"
      "issues tickets, an exit gate charges for the time parked (a vehicle the car park does\n"
      "not know has been parked between 20 minutes and 5 hours), and a QRIS code shown is paid\n"
      "a few seconds later, after which the backend orders the gate open. At the start it\n"
      "prints three lines for scripts, then the timeline:\n"
      "  GATE_API_URL=http://...   the gate's own local API (cv_loop_event, set_lpr,\n"
      "                            set_parking_rate, set_state, get_gate_state, ...)\n"
      "  CONTROL_URL=http://...    the simulator's control surface, on 127.0.0.1:\n";
  text += sim::ControlSurface::Routes();
  text +=
      "  VIEW_URL=http://...       the live view: a web page that draws the gate, the customer\n"
      "                            display and the timeline as they change, with buttons for\n"
      "                            the routes above\n"
      "\n"
      "options:\n"
      "  --type in|out     serve: the gate type\n"
      "  --listen ADDR     serve: where the gate's local API listens (default 127.0.0.1:0, a\n"
      "                    free port)\n"
      "  --view ADDR       serve: where the live view listens (default 127.0.0.1:0; a fixed port\n"
      "                    lets an open page reconnect after the simulator is started again)\n"
      "  --verbose         also show the device indicator, the bridge reports and every log line\n"
      "  --keep            keep the working folder (with the gate's log files) after the run\n"
      "  --prompts DIR     voice prompt files to play (default: ./media/v2 when present;\n"
      "                    scripts/make-prompts makes them)\n";
  std::fputs(text.c_str(), out);
}

// Why the long-running gate stops: a signal, or the gate ending its process itself (its restart
// command). Whoever learns of it first decides.
class StopReason {
 public:
  // Only the first call counts: a later one, say SIGTERM after the gate already exited, returns
  // without touching the reason or status. The notify happens after the lock is released, so a
  // woken waiter does not block on the mutex at once.
  void Set(std::string why, int status) {
    {
      std::lock_guard lock(mu_);
      if (why_) return;
      why_ = std::move(why);
      status_ = status;
    }
    cv_.notify_all();
  }
  // The predicate covers a Set that came before Wait, as well as spurious wakeups.
  std::pair<std::string, int> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return why_.has_value(); });
    return {*why_, status_};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> why_;
  int status_ = 0;
};

// Objects are built in the order gate, surface, view, so they are destroyed in reverse: the view
// goes before the surface and the gate it shows. Returns 1 if any of them fails to start, else the
// status the first stop reason carried.
int Serve(const std::string& type, sim::SimOptions options, const std::string& viewAddress,
          int signals) {
  StopReason stop;
  base::TaskGroup watch;
  // The descriptor is non-blocking, so a wakeup may find no full signalfd_siginfo; the loop then
  // goes back to waiting. Only SIGINT and SIGTERM are in the mask, so anything that is not SIGINT
  // is named SIGTERM. Both end with status 0.
  watch.spawn([&stop, signals](std::stop_token token) {
    sim::FdWait wait(token);
    while (wait.Readable(signals)) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) != sizeof info) continue;
      stop.Set(info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM", 0);
      return;
    }
  });

  options.live = true;
  sim::SimGate gate(type, options);
  // The gate's own exit (its restart command) ends the simulator with the gate's status, as the
  // service manager would see the program end.
  gate.rig().adjustPlatform = [&stop](control::Platform& platform) {
    // The platform's previous exit runs first, then the stop reason is set with the gate's status.
    // If a signal already set the reason, the run still ends with status 0.
    platform.exit = [previous = platform.exit, &stop](int status) {
      previous(status);
      stop.Set(base::Sprintf("the gate ended its process with status %d", status), status);
    };
  };
  gate.timeline().Post(sim::Source::kSim, "serve",
                       base::Sprintf("serving a gate of type %s until stopped", type));
  // A failed start returns before the surface or the view exist.
  if (!gate.Start()) return 1;
  sim::ControlSurface surface(gate);
  if (const base::Error err = surface.Start(); err) {
    gate.timeline().Post(sim::Source::kSim, "exit", "control surface: " + err.text());
    return 1;
  }
  sim::LiveView view(gate, surface);
  if (const base::Error err = view.Start(viewAddress); err) {
    gate.timeline().Post(sim::Source::kSim, "exit", "live view: " + err.text());
    return 1;
  }
  // The three KEY=URL lines go out only once all three servers listen. They are flushed at once,
  // because stdout into a pipe is block-buffered and a script waiting for them would otherwise
  // stall.
  const std::string api = gate.ApiUrl(), control = surface.Url();
  const std::string lines = base::Sprintf(
      "GATE_API_URL=%s\nCONTROL_URL=%s\nVIEW_URL=%s\n"
      "# open %s in a browser, or try: curl -X POST %s/loop1/on ; curl %s/state ; curl "
      "%s/api/v1/gate/get_gate_state (gate-sim --help lists the routes; Ctrl-C stops)\n",
      api, control, view.Url(), view.Url(), control, control, api);
  std::fputs(lines.c_str(), stdout);
  std::fflush(stdout);

  // The main thread blocks here. Returning then destroys the view, the surface and the gate in
  // that order, and the watcher last.
  const auto [why, status] = stop.Wait();
  gate.timeline().Post(sim::Source::kSim, "stop", "stopping: " + why);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Local time from the system's zone file, named once: with no TZ at all, every time conversion
  // reloads the zone, which the gate's tasks and the simulator's do side by side.
  if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 1);
  ::tzset();
  sim::SimOptions options;
  std::optional<std::filesystem::path> prompts;
  const sim::Scenario* scenario = nullptr;
  bool serve = false;
  std::string type;
  std::string view = "127.0.0.1:0";
  // Options may come in any order. A value option given last without its value falls to
  // "unexpected argument": "gate-sim --type" fails the i + 1 < argc test, starts with "-", and
  // exits with status 2. "serve" is taken once and only before any scenario; a second bare word is
  // unexpected.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    }
    if (arg == "--verbose" || arg == "-v") {
      options.watch.verbose = true;
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--prompts" && i + 1 < argc) {
      prompts = argv[++i];
    } else if (arg == "--type" && i + 1 < argc) {
      type = argv[++i];
    } else if (arg == "--listen" && i + 1 < argc) {
      options.listen = argv[++i];
    } else if (arg == "--view" && i + 1 < argc) {
      view = argv[++i];
    } else if (arg == "serve" && !scenario && !serve) {
      serve = true;
    } else if (!scenario && !serve && !arg.starts_with("-")) {
      for (const auto& s : sim::Scenarios()) {
        if (s.name == arg) scenario = &s;
      }
      if (!scenario) {
        std::fprintf(stderr, "gate-sim: unknown scenario \"%s\"\n\n", argv[i]);
        Usage(stderr);
        return 2;
      }
    } else {
      std::fprintf(stderr, "gate-sim: unexpected argument \"%s\"\n\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  if (serve && type != "in" && type != "out") {
    std::fprintf(stderr, "gate-sim: serve needs --type in or --type out\n\n");
    Usage(stderr);
    return 2;
  }
  if (!serve && (!scenario || !type.empty() || options.listen != sim::SimOptions().listen ||
                 view != "127.0.0.1:0")) {
    Usage(stderr);
    return 2;
  }

  // Resolved here: the gate works in a folder of its own.
  std::error_code ec;
  // Errors land in ec and are not checked. With no --prompts and no media/v2 folder,
  // options.prompts keeps its default.
  if (prompts) {
    options.prompts = std::filesystem::absolute(*prompts, ec);
  } else if (std::filesystem::is_directory("media/v2", ec)) {
    options.prompts = std::filesystem::absolute("media/v2", ec);
  }

  if (serve) {
    // Blocked before any task starts, so that every task inherits the mask and the signals
    // wait in the descriptor for the one task that reads them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The descriptor is closed only after Serve returns, when nothing waits on it any more.
    const int signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) {
      std::perror("gate-sim: signalfd");
      return 1;
    }
    const int status = Serve(type, options, view, signals);
    ::close(signals);
    return status;
  }

  bool passed = false;
  double took = 0;
  {
    sim::SimGate gate(std::string(scenario->gateType), options);
    gate.timeline().Post(sim::Source::kSim, "scenario",
                         base::Sprintf("scenario %s: %s", std::string(scenario->name),
                                       std::string(scenario->summary)));
    // The && skips the scenario when the gate fails to start, and the run then counts as not
    // passed.
    passed = gate.Start() && scenario->run(gate);
    // Read before the "end" line is posted, so the printed time covers the start and the scenario
    // only.
    took = gate.timeline().Elapsed();
    gate.timeline().Post(sim::Source::kSim, "end",
                         passed ? base::Sprintf("passage complete in %.1f s", took)
                                : std::string("passage did not complete"));
  }
  return passed ? 0 : 1;
}
