#include "sim/soak_faults.h"

#include "base/gofmt.h"
#include "sim/soak_watch.h"

namespace sim::soak {
namespace {

using testing_support::FakeBackend;
using testing_support::Reply;

std::size_t At(Fault f) {
  return static_cast<std::size_t>(f);
}

constexpr const char* kNoDevice = "LIBUSB_ERROR_NO_DEVICE";

}  // namespace

FaultInjector::FaultInjector(SimGate& gate, std::chrono::milliseconds displayHang) : gate_(gate) {
  shared_->displayHang = displayHang;
  std::shared_ptr<Shared> shared = shared_;
  gate_.rig().backend.InjectFaults([shared](const testing_support::RecordedRequest& r) {
    FakeBackend::Fault out;
    std::lock_guard lock(shared->mu);
    if (IsDisplayPath(r.path)) {
      if (base::SteadyClock::now() < shared->displayHungUntil) {
        out.delay = shared->displayHang;
        shared->hit[At(Fault::kDisplayHung)] = true;
      }
      return out;
    }
    for (PathFault& f : shared->paths) {
      if (f.path != r.path || f.remaining == 0) continue;
      if (f.skip > 0) {
        --f.skip;
        continue;
      }
      --f.remaining;
      shared->hit[At(f.fault)] = true;
      switch (f.fault) {
        case Fault::kBackendDown:
          out.instead = Reply::Text("<html><body><h1>502 Bad Gateway</h1></body></html>", 502);
          break;
        case Fault::kBackendError:
          out.instead = FakeBackend::Answer(500, nullptr, "internal server error", 500);
          break;
        default:
          out.delay = f.delay;
          break;
      }
      return out;
    }
    return out;
  });
}

FaultInjector::~FaultInjector() {
  End();
  gate_.rig().backend.InjectFaults(nullptr);
}

void FaultInjector::Begin(const PassagePlan& plan) {
  End();
  plan_ = &plan;
  {
    std::lock_guard lock(shared_->mu);
    shared_->hit = {};
  }
  Arm(Stage::kArrival);
}

void FaultInjector::Arm(Stage stage) {
  if (plan_ == nullptr) return;
  for (const FaultPlan& f : plan_->faults) {
    const bool armedOnArrival = f.fault != Fault::kCompanionSilent &&
                                f.fault != Fault::kDisplayHung && f.fault != Fault::kOperatorClose;
    // Faults bound to a request or a command wait for it from the arrival on.
    if (armedOnArrival ? stage == Stage::kArrival : f.stage == stage) arm(f);
  }
}

void FaultInjector::arm(const FaultPlan& f) {
  testing_support::GateRig& rig = gate_.rig();
  using Shape = testing_support::SimReader::Shape;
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
    case Fault::kReaderIgnored: {
      if (!rig.reader) break;
      Shape shape;
      shape.lose = f.fault == Fault::kReaderLost;
      shape.ignore = f.fault == Fault::kReaderIgnored;
      if (f.fault == Fault::kReaderDelayed) shape.delay = f.delay;
      rig.reader->ShapeNext(f.cmd, shape);
      readerArmed_.emplace_back(&f, rig.reader->Count(f.cmd));
      break;
    }
    case Fault::kCompanionBusy:
      rig.companion->BusyFor(f.count);
      busySince_ = rig.companion->Requests().size();
      break;
    case Fault::kCompanionSilent: {
      rig.companion->Mute(true);
      MarkHit(f.fault);
      silentUntil_ = base::SteadyClock::now() + f.delay;
      break;
    }
    case Fault::kDisplayHung: {
      std::lock_guard lock(shared_->mu);
      shared_->displayHungUntil = base::SteadyClock::now() + f.delay;
      break;
    }
    case Fault::kPrinterUnplugged:
      rig.devices.printer->FailOpen(kNoDevice);
      rig.devices.printer->FailWrite(kNoDevice);
      MarkHit(f.fault);
      break;
    case Fault::kRestart:
      // A restart while the reader works on the charge: its reply takes a while to come.
      if (f.stage == Stage::kDeducting && rig.reader) {
        Shape shape;
        shape.delay = std::chrono::milliseconds(250);
        rig.reader->ShapeNext(testing_support::SimReader::Cmd::kDeduct, shape);
      }
      break;
    case Fault::kOperatorClose:
    case Fault::kCount:
      break;
  }
  gate_.timeline().Post(Source::kSim, "fault",
                        base::Sprintf("fault armed: %s", std::string(Name(f.fault))));
}

void FaultInjector::Replug() {
  gate_.rig().devices.printer->FailOpen("");
  gate_.rig().devices.printer->FailWrite("");
}

void FaultInjector::MarkHit(Fault fault) {
  std::lock_guard lock(shared_->mu);
  shared_->hit[At(fault)] = true;
}

void FaultInjector::Tick() {
  if (silentUntil_ && base::SteadyClock::now() >= *silentUntil_) {
    gate_.rig().companion->Mute(false);
    silentUntil_.reset();
  }
}

void FaultInjector::End() {
  silentUntil_.reset();
  testing_support::GateRig& rig = gate_.rig();
  for (const auto& [f, before] : readerArmed_) {
    if (rig.reader->Count(f->cmd) > before) MarkHit(f->fault);
  }
  readerArmed_.clear();
  if (busySince_ && rig.companion->Requests().size() > *busySince_) MarkHit(Fault::kCompanionBusy);
  busySince_.reset();
  if (rig.reader) rig.reader->ClearShapes();
  rig.companion->Mute(false);
  rig.companion->BusyFor(0);
  Replug();
  std::lock_guard lock(shared_->mu);
  shared_->paths.clear();
  shared_->displayHungUntil = {};
}

std::vector<Fault> FaultInjector::Hit() const {
  std::vector<Fault> out;
  std::lock_guard lock(shared_->mu);
  for (std::size_t i = 0; i < shared_->hit.size(); ++i) {
    if (shared_->hit[i]) out.push_back(static_cast<Fault>(i));
  }
  return out;
}

}  // namespace sim::soak
