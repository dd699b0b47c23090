/*
 * Watch records, with timestamps, what the gate sends out, by hooking two observers into the rig.
 * The backend observer records screens sent to the display paths, gate-out and gate-in requests
 * and help requests. The GPIO write observer records barrier opens and any close written while
 * loop 2 has been occupied for at least the grace period. Both callbacks hold their own shared_ptr
 * to State, so the state stays valid for as long as they can run. They append under its mutex. The
 * getters return copies under that lock, and WaitScreen sleeps on the condition variable that each
 * new screen signals.
 */
#include "sim/soak_watch.h"

#include <nlohmann/json.hpp>
#include <set>

namespace sim::soak {
namespace {

// The backend's own code in its answer, 0 when there is none.
int AnswerCode(const testing_support::Reply& reply) {
  // Parsing does not throw: a body that is not JSON gives a discarded value, which is not an
  // object, so the result is 0.
  const auto j = nlohmann::json::parse(reply.body, nullptr, false);
  if (!j.is_object()) return 0;
  const auto code = j.find("code");
  return code != j.end() && code->is_number_integer() ? code->get<int>() : 0;
}

}  // namespace

bool IsDisplayPath(const std::string& path) {
  static const std::set<std::string> paths = {"/standby", "/wait",     "/payment",
                                              "/gate_in", "/gate_out", "/alert"};
  return paths.contains(path);
}

Watch::Watch(SimGate& gate, std::chrono::milliseconds loop2Grace,
             std::shared_ptr<const std::atomic<bool>> cut) {
  state_->cut = std::move(cut);
  std::shared_ptr<State> state = state_;
  gate.rig().backend.Observe(
      [state](const testing_support::RecordedRequest& r, const testing_support::Reply& reply) {
        // While the cut flag is set, requests from the killed program are not recorded. The relay
        // observer below does not check this flag.
        if (state->cut->load()) return;
        const auto now = Clock::now();
        if (IsDisplayPath(r.path)) {
          Screen s;
          s.at = now;
          s.path = r.path;
          if (r.json.is_object()) {
            s.code = r.json.value("custom_code", "");
            s.message = r.json.value("message", "");
            s.qris = r.json.value("qris", "");
            s.plate = r.json.value("license_plate", "");
          }
          {
            std::lock_guard lock(state->mu);
            // seq is the 1-based position of the screen, so ScreensAfter(seq) starts at vector
            // index seq, which is the screen numbered seq + 1.
            s.seq = state->screens.size() + 1;
            state->screens.push_back(std::move(s));
          }
          // Waiters are notified after the lock is released, so they can take it at once.
          state->changed.notify_all();
        } else if (r.path == "/api/v2/gate/out") {
          // A proxy's 502 stands for a backend that never saw the request.
          const bool reached = reply.status != 502;
          // ok requires that the backend saw the request, answered HTTP 200 and put code 200 in
          // its body.
          GateOutSeen g{now,
                        r.Form("transaction_id"),
                        r.Form("transaction_data"),
                        r.Form("paymentcard_number"),
                        r.Form("qrcash"),
                        reached,
                        reached && reply.status == 200 && AnswerCode(reply) == 200};
          std::lock_guard lock(state->mu);
          state->gateOuts.push_back(std::move(g));
        } else if (r.path == "/api/v2/gate/in") {
          std::lock_guard lock(state->mu);
          state->gateIns.push_back(now);
        } else if (r.path == "/api/v2/gate/ask-help") {
          std::lock_guard lock(state->mu);
          state->helps.push_back({now, r.Form("type")});
        }
      });
  World* world = &gate.world();
  const int closePin = testing_support::GateRig::kRelayClose;
  const int openPin = testing_support::GateRig::kRelayOpen;
  gate.rig().devices.chip->AddWriteObserver(
      [state, world, closePin, openPin, loop2Grace](const gpio::SimChip::Edge& edge) {
        // Every rising edge on the open relay is recorded, whatever the loops show.
        if (edge.offset == openPin && edge.level) {
          std::lock_guard lock(state->mu);
          state->opens.push_back(edge.at);
          return;
        }
        if (edge.offset != closePin || !edge.level) return;
        const auto since = world->OccupiedSince(World::Loop::k2);
        if (!since) return;
        const auto under = std::chrono::duration_cast<std::chrono::milliseconds>(edge.at - *since);
        // A close is recorded only if loop 2 has been occupied for at least loop2Grace. For
        // example, with a grace of 300 ms, a close written 500 ms after loop 2 came on is recorded
        // with 500 ms.
        if (under < loop2Grace) return;
        std::lock_guard lock(state->mu);
        state->closes.push_back({edge.at, under});
      });
}

std::uint64_t Watch::ScreenCount() const {
  std::lock_guard lock(state_->mu);
  return state_->screens.size();
}

std::optional<Screen> Watch::LastScreen() const {
  std::lock_guard lock(state_->mu);
  if (state_->screens.empty()) return std::nullopt;
  return state_->screens.back();
}

std::vector<Screen> Watch::ScreensAfter(std::uint64_t seq) const {
  std::lock_guard lock(state_->mu);
  // A seq at or past the end gives an empty list.
  if (seq >= state_->screens.size()) return {};
  return std::vector<Screen>(state_->screens.begin() + static_cast<long>(seq),
                             state_->screens.end());
}

std::optional<Screen> Watch::WaitScreen(std::uint64_t seq,
                                        const std::function<bool(const Screen&)>& match,
                                        std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  std::unique_lock lock(state_->mu);
  std::size_t next = seq;
  for (;;) {
    // `next` carries over across wakeups, so each screen is offered to `match` once, starting at
    // index seq.
    for (; next < state_->screens.size(); ++next) {
      if (match(state_->screens[next])) return state_->screens[next];
    }
    // At the deadline, screens that arrived during the last wait are still scanned before giving
    // up; a wakeup before the deadline, spurious or not, just scans again.
    if (state_->changed.wait_until(lock, deadline) == std::cv_status::timeout &&
        next == state_->screens.size())
      return std::nullopt;
  }
}

std::vector<GateOutSeen> Watch::GateOuts() const {
  std::lock_guard lock(state_->mu);
  return state_->gateOuts;
}

std::vector<Clock::time_point> Watch::GateIns() const {
  std::lock_guard lock(state_->mu);
  return state_->gateIns;
}

std::vector<Clock::time_point> Watch::Opens() const {
  std::lock_guard lock(state_->mu);
  return state_->opens;
}

std::vector<HelpSeen> Watch::Helps() const {
  std::lock_guard lock(state_->mu);
  return state_->helps;
}

std::vector<CloseOnLoop2> Watch::ClosesOnLoop2() const {
  std::lock_guard lock(state_->mu);
  return state_->closes;
}

}  // namespace sim::soak
