/*
 * Brings a passage's planned faults into the gate's surroundings and removes them again. The
 * constructor hooks the fake backend: while the power cut is set every request gets a 502;
 * otherwise display requests are slowed inside a time window and other paths take the path faults
 * in the order they were armed. Begin clears the last passage and stretches the moment of acts
 * planned at charging or recording; Arm then applies one stage's faults through arm. Faults that
 * last a while end on a timer or at End, which also counts reader faults whose command arrived and
 * resets the reader, printer and paths. The hit flags are shared with the hook under one mutex.
 */
#include "sim/soak_faults.h"

#include <algorithm>
#include <thread>

#include "base/gofmt.h"
#include "sim/soak_watch.h"

namespace sim::soak {
namespace {

using testing_support::FakeBackend;
using testing_support::Reply;
using Cmd = testing_support::SimReader::Cmd;
using Shape = testing_support::SimReader::Shape;
using namespace std::chrono_literals;

std::size_t At(Fault f) {
  return static_cast<std::size_t>(f);
}

constexpr const char* kNoDevice = "LIBUSB_ERROR_NO_DEVICE";
// How long the moment of an act planned in the middle of a charge or a gate out lasts: the
// reader's reply or the backend's answer is held back this long.
constexpr auto kActWindow = 300ms;

// Runs its function once, whoever calls it first.
struct Once {
  std::once_flag flag;
  std::function<void()> fn;
  void operator()() { std::call_once(flag, fn); }
};

}  // namespace

// Begin and Arm use this split: acts only get their moment held open, and every other fault is
// armed by arm.
bool IsAct(Fault f) {
  switch (f) {
    case Fault::kDriverBacksOff:
    case Fault::kDriverScansTwice:
    case Fault::kDriverTapsAgain:
    case Fault::kDriverPaysBoth:
    case Fault::kLoopFlicker:
    case Fault::kPowerStop:
    case Fault::kPowerKill:
    case Fault::kOperatorOpen:
    case Fault::kOperatorClose:
    case Fault::kOperatorReset:
    case Fault::kOperatorRate:
    case Fault::kOperatorFree:
    case Fault::kOperatorCash:
      return true;
    default:
      return false;
  }
}

FaultInjector::FaultInjector(SimGate& gate, std::chrono::milliseconds displayHang,
                             std::shared_ptr<const std::atomic<bool>> cut)
    : gate_(gate), displayHang_(displayHang) {
  shared_->cut = std::move(cut);
  std::shared_ptr<Shared> shared = shared_;
  // A request that matches nothing gets a default Fault, so it goes through unchanged.
  gate_.rig().backend.InjectFaults([shared](const testing_support::RecordedRequest& r) {
    FakeBackend::Fault out;
    // A killed program's requests never leave it.
    if (shared->cut->load()) {
      out.instead = Reply::Text("", 502);
      return out;
    }
    std::lock_guard lock(shared->mu);
    // Display faults go by time, not by count: every display request before displayUntil is
    // delayed, and the hit is recorded under whichever display fault set the window.
    if (IsDisplayPath(r.path)) {
      if (base::SteadyClock::now() < shared->displayUntil) {
        out.delay = shared->displayDelay;
        shared->hit[At(shared->displayFault)] = true;
      }
      return out;
    }
    // Entries are tried in the order they were armed. With skip 1 and count 2, the first matching
    // request passes, the next two are faulted and later ones pass again. While an entry is still
    // skipping, a later entry for the same path may still apply.
    for (PathFault& f : shared->paths) {
      if (f.path != r.path || f.remaining == 0) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      --f.remaining;
      // An act's window has no fault, so it delays without marking a hit; slow and timeout faults
      // also end in the delay branch.
      if (f.fault) shared->hit[At(*f.fault)] = true;
      if (f.fault == Fault::kBackendDown) {
        out.instead = Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502);
      } else if (f.fault == Fault::kBackendError) {
        out.instead = FakeBackend::Answer(500, nullptr, "internal server error", 500);
      } else {
        out.delay = f.delay;
      }
      return out;
    }
    return out;
  });
}

FaultInjector::~FaultInjector() {
  // End comes first, so pending ends and reader counts are handled while the hook is still
  // installed.
  End();
  gate_.rig().backend.InjectFaults(nullptr);
}

void FaultInjector::Begin(const PassagePlan& plan) {
  // Clears whatever the previous passage left behind before this one's state is set up.
  End();
  plan_ = &plan;
  {
    std::lock_guard lock(shared_->mu);
    shared_->hit = {};
  }
  overwritten_ = false;
  // A fresh group for each passage; End resets it, taking away any timers still running.
  timers_ = std::make_unique<base::TaskGroup>();
  holdCharge_ = false;
  bool holdGateOut = false;
  for (const FaultPlan& f : plan.faults) {
    if (!IsAct(f.fault)) continue;
    holdCharge_ = holdCharge_ || f.stage == Stage::kCharging;
    holdGateOut = holdGateOut || f.stage == Stage::kRecording;
  }
  if (holdGateOut) {
    std::lock_guard lock(shared_->mu);
    // Holds back only the first gate-out answer, by kActWindow, so an act planned while recording
    // has a moment to happen in.
    shared_->paths.push_back({std::nullopt, "/api/v2/gate/out", 0, 1, kActWindow});
  }
  // A reader fault on the first deduct holds it back itself (arm).
  const bool deductShaped = std::any_of(plan.faults.begin(), plan.faults.end(), [](const auto& f) {
    return !IsAct(f.fault) && f.cmd == Cmd::kDeduct && f.skip == 0 &&
           (f.fault == Fault::kReaderLost || f.fault == Fault::kReaderDelayed ||
            f.fault == Fault::kReaderIgnored || f.fault == Fault::kReaderStatus ||
            f.fault == Fault::kReaderGarbled || f.fault == Fault::kReaderDuplicate ||
            f.fault == Fault::kReaderSilent);
  });
  // When a reader fault already shapes the first deduct, arm adds the window to that shape
  // instead, so no second shape is queued here.
  if (holdCharge_ && !deductShaped && gate_.rig().reader) {
    Shape shape;
    shape.delay = kActWindow;
    gate_.rig().reader->ShapeNext(Cmd::kDeduct, shape);
  }
}

void FaultInjector::Arm(Stage stage) {
  // Without a current passage, or after End, nothing is armed.
  if (plan_ == nullptr) return;
  for (const FaultPlan& f : plan_->faults) {
    if (!IsAct(f.fault) && f.stage == stage) arm(f);
  }
}

void FaultInjector::endLater(std::chrono::milliseconds after, std::function<void()> end) {
  auto once = std::make_shared<Once>();
  once->fn = std::move(end);
  {
    std::lock_guard lock(endsMu_);
    ends_.push_back(std::make_shared<std::function<void()>>([once] { (*once)(); }));
  }
  timers_->spawn([once, after](std::stop_token stop) {
    // The end runs here only when SleepFor returns true; otherwise End runs it from ends_.
    if (base::SleepFor(stop, after)) (*once)();
  });
}

void FaultInjector::companionHolds(std::chrono::milliseconds howLong) {
  testing_support::FakeCompanion& companion = *gate_.rig().companion;
  companion.SetCsvState("busy");
  // Requests from this index on were sent while the companion held the file.
  const std::size_t since = companion.Requests().size();
  endLater(howLong, [this, &companion, since] {
    // Any state the gate set meanwhile was written over the companion's own.
    const auto requests = companion.Requests();
    for (std::size_t i = since; i < requests.size(); ++i) {
      if (requests[i].command == "csv" && !requests[i].csvState.empty()) overwritten_ = true;
    }
    // Counts as hit only if the gate talked to the companion at all during the hold.
    if (requests.size() > since) MarkHit(Fault::kCompanionBusy);
    companion.SetCsvState("idle");
  });
}

void FaultInjector::arm(const FaultPlan& f) {
  testing_support::GateRig& rig = gate_.rig();
  switch (f.fault) {
    case Fault::kBackendDown:
    case Fault::kBackendError:
    case Fault::kBackendSlow:
    case Fault::kBackendTimeout: {
      std::lock_guard lock(shared_->mu);
      shared_->paths.push_back({f.fault, f.path, f.skip, f.count, f.delay});
      break;
    }
    case Fault::kReaderLost:
    case Fault::kReaderDelayed:
    case Fault::kReaderIgnored:
    case Fault::kReaderStatus:
    case Fault::kReaderGarbled:
    case Fault::kReaderDuplicate:
    case Fault::kReaderSilent: {
      // With no reader in the rig the fault is neither armed nor recorded, so it can never count
      // as hit.
      if (!rig.reader) break;
      Shape shape;
      shape.lose = f.fault == Fault::kReaderLost;
      shape.ignore = f.fault == Fault::kReaderIgnored;
      if (f.fault == Fault::kReaderDelayed) shape.delay = f.delay;
      if (f.fault == Fault::kReaderDuplicate) shape.again = f.delay;
      if (f.fault == Fault::kReaderSilent) shape.silence = f.delay;
      if (f.fault == Fault::kReaderGarbled) {
        // Variant 0 corrupts the checksum; any other variant truncates the reply.
        if (f.variant == 0) {
          shape.badLrc = true;
        } else {
          shape.truncate = 10;
        }
      }
      if (f.fault == Fault::kReaderStatus) {
        if (f.status.empty()) {
          // Reply code 2: the reader's own failure, the command carried out or not.
          shape.resp = 2;
          if (!f.carriedOut) shape.status = "011001";
        } else {
          shape.status = f.status;
          shape.carriedOut = f.carriedOut;
        }
      }
      // A charging act adds its window on top of the fault's own shape, so a delayed deduct of
      // 2000ms becomes 2300ms.
      if (holdCharge_ && f.cmd == Cmd::kDeduct && f.skip == 0) shape.delay += kActWindow;
      // Blank shapes use up the skipped commands, so the fault lands on command skip+1. The
      // baseline is the count plus skip: with 3 received and skip 1 it is 4, and End marks the hit
      // once a fifth command has come.
      for (int i = 0; i < f.skip; ++i)
        rig.reader->ShapeNext(f.cmd, Shape{});
      rig.reader->ShapeNext(f.cmd, shape);
      readerArmed_.emplace_back(&f, rig.reader->Count(f.cmd) + static_cast<std::size_t>(f.skip));
      break;
    }
    case Fault::kReaderForeign:
      if (!rig.reader) break;
      rig.reader->SetRecordIds(
          f.variant != 1 ? std::optional<std::string>("00aa00bb00cc00dd") : std::nullopt,
          f.variant != 0 ? std::optional<std::string>("77665544") : std::nullopt);
      // Hit once any charge happens after arming.
      readerArmed_.emplace_back(&f, rig.reader->charges());
      break;
    case Fault::kDriverLeavesCard:
    case Fault::kDriverScansLastTicket:
      // Nothing is set up for these, but the fault is still posted to the timeline below.
      break;  // the driver's
    case Fault::kPrinterSlow:
      // The hook may still run for a print under way when the injector has gone.
      rig.devices.printer->SetWriteHook([shared = shared_, delay = f.delay] {
        {
          std::lock_guard lock(shared->mu);
          shared->hit[At(Fault::kPrinterSlow)] = true;
        }
        // The sleep runs on the thread doing the write, so every print is slowed by the delay.
        std::this_thread::sleep_for(delay);
      });
      break;
    case Fault::kPrinterUnplugged:
      // Opening and writing keep failing until Replug, which End also calls.
      rig.devices.printer->FailOpen(kNoDevice);
      rig.devices.printer->FailWrite(kNoDevice);
      MarkHit(f.fault);
      break;
    case Fault::kDisplaySlow:
    case Fault::kDisplayHung: {
      std::lock_guard lock(shared_->mu);
      const bool slow = f.fault == Fault::kDisplaySlow;
      shared_->displayFault = f.fault;
      // A slow display delays by f.delay over a window of f.count ms; a hung one delays by
      // displayHang_ over f.delay.
      shared_->displayDelay = slow ? f.delay : displayHang_;
      shared_->displayUntil =
          base::SteadyClock::now() + (slow ? std::chrono::milliseconds(f.count) : f.delay);
      break;
    }
    case Fault::kCompanionBusy:
      companionHolds(f.delay);
      break;
    case Fault::kCompanionSilent:
      // Each of these three is undone by its timer or at End, whichever comes first.
      rig.companion->Mute(true);
      MarkHit(f.fault);
      endLater(f.delay, [&rig] { rig.companion->Mute(false); });
      break;
    case Fault::kCompanionDeaf:
      rig.companion->StopAccepting();
      MarkHit(f.fault);
      endLater(f.delay, [&rig] { rig.companion->AcceptAgain(); });
      break;
    case Fault::kCompanionGone:
      rig.companion->Run(false);
      MarkHit(f.fault);
      endLater(f.delay, [&rig] { rig.companion->Run(true); });
      break;
    default:
      break;
  }
  // Posted for every planned fault handed to arm, including ones that set nothing up here.
  gate_.timeline().Post(Source::kSim, "fault",
                        base::Sprintf("fault armed: %s", std::string(Name(f.fault))));
}

// End calls this too, so an unplugged printer does not carry over into the next passage.
void FaultInjector::Replug() {
  gate_.rig().devices.printer->FailOpen("");
  gate_.rig().devices.printer->FailWrite("");
}

void FaultInjector::MarkHit(Fault fault) {
  std::lock_guard lock(shared_->mu);
  shared_->hit[At(fault)] = true;
}

void FaultInjector::End() {
  // Faults that last a while end now, in the order they began.
  timers_.reset();
  plan_ = nullptr;
  // The ends are taken out under the lock and run after it is released.
  std::vector<std::shared_ptr<std::function<void()>>> ends;
  {
    std::lock_guard lock(endsMu_);
    ends.swap(ends_);
  }
  for (const auto& end : ends)
    (*end)();
  testing_support::GateRig& rig = gate_.rig();
  for (const auto& [f, before] : readerArmed_) {
    const std::size_t now =
        f->fault == Fault::kReaderForeign ? rig.reader->charges() : rig.reader->Count(f->cmd);
    if (now > before) MarkHit(f->fault);
  }
  readerArmed_.clear();
  if (rig.reader) {
    rig.reader->ClearShapes();
    rig.reader->SetRecordIds(std::nullopt, std::nullopt);
  }
  rig.devices.printer->SetWriteHook(nullptr);
  Replug();
  std::lock_guard lock(shared_->mu);
  shared_->paths.clear();
  // A default time point lies before now, so the display window is closed.
  shared_->displayUntil = {};
}

std::vector<Fault> FaultInjector::Hit() const {
  std::vector<Fault> out;
  std::lock_guard lock(shared_->mu);
  // Faults come out in the order of their enum values.
  for (std::size_t i = 0; i < shared_->hit.size(); ++i) {
    if (shared_->hit[i]) out.push_back(static_cast<Fault>(i));
  }
  return out;
}

bool FaultInjector::CompanionStateOverwritten() const {
  // Only companionHolds sets this.
  return overwritten_;
}

}  // namespace sim::soak
