/*
 * Tracks which vehicle passage is current and settles every decision about it under one mutex.
 * Each passage has a key of the run prefix and a counter. Calls taking a Passage first check that
 * it is still current, so late work for a previous vehicle is dropped. Gate-out claims tie a
 * Claimant to the passage together with the flag's gate-out state, and complete lets only the
 * first caller finish a passage. Deduct contexts turn a charge into JSON text and back, and
 * PaidStays remembers settled charges and let-out transaction ids.
 */
#include "control/passage.h"

#include <nlohmann/json.hpp>
#include <random>

#include "base/gofmt.h"

namespace control {
namespace {

// A prefix of this run of the program: deductions noted on disk by an earlier run name passages
// that no passage of this one equals.
std::string RunPrefix() {
  std::random_device seed;
  // Two 32-bit draws form 64 bits, printed as 16 hex digits.
  const std::uint64_t v = (std::uint64_t{seed()} << 32) | seed();
  return base::Sprintf("%016x", v);
}

// How many charges found by settling are remembered for their vehicle's return.
constexpr std::size_t kRecoveredKept = 8;

}  // namespace

Passages::Passages(config::Flag& flag) : flag_(flag), run_(RunPrefix()) {
  // The first passage is "<run>-0"; next then makes "<run>-1", "<run>-2", and so on.
  current_.reset(new Passage(run_ + "-0"));
}

PassageRef Passages::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

bool Passages::isCurrent(const Passage& p) const {
  std::lock_guard lock(mu_);
  return current_.get() == &p;
}

bool Passages::isCurrent(std::string_view key) const {
  std::lock_guard lock(mu_);
  // An empty key never matches.
  return !key.empty() && current_->key() == key;
}

void Passages::next(const std::function<void()>& clear) {
  std::lock_guard lock(mu_);
  if (clear) clear();
  // clear runs under the lock before the swap. Anything still holding the old Passage then fails
  // every current-passage check.
  current_.reset(new Passage(base::Sprintf("%s-%d", run_, ++count_)));
}

bool Passages::with(const Passage& p, const std::function<void()>& fn) {
  std::lock_guard lock(mu_);
  // fn runs only for the current passage and while mu_ is held; a stale passage returns false
  // without calling it.
  if (current_.get() != &p) return false;
  fn();
  return true;
}

// Fails for a stale or completed passage, or when the flag's gate-out claim is already taken. On
// success the claimant is recorded on the passage.
bool Passages::claimGateOut(Passage& p, Claimant who) {
  std::lock_guard lock(mu_);
  if (current_.get() != &p || p.completed_) return false;
  if (!flag_.ClaimGateOutState()) return false;
  p.gateOut_ = who;
  return true;
}

bool Passages::holds(const Passage& p, Claimant who) const {
  std::lock_guard lock(mu_);
  // True only while the passage records this claimant and the flag still reads Processing.
  return current_.get() == &p && who != Claimant::kNone && p.gateOut_ == who &&
         flag_.GetGateOutState() == config::State::Processing;
}

void Passages::releaseGateOut(Passage& p, Claimant who) {
  std::lock_guard lock(mu_);
  // Only the recorded claimant can release. After completion the flag is left as complete set it,
  // not returned to Ready.
  if (current_.get() != &p || p.gateOut_ != who || who == Claimant::kNone) return;
  p.gateOut_ = Claimant::kNone;
  if (!p.completed_) flag_.SetGateOutState(config::State::Ready);
}

// Only the first call succeeds; later ones return false. Gate-out is set to Done only if the
// caller held the claim, and open runs under the lock together with the completion.
bool Passages::complete(Passage& p, Claimant who, const std::function<void()>& open) {
  std::lock_guard lock(mu_);
  if (current_.get() != &p || p.completed_) return false;
  p.completed_ = true;
  flag_.SetTransactionStatus(true);
  if (who != Claimant::kNone && p.gateOut_ == who) flag_.SetGateOutState(config::State::Done);
  if (open) open();
  return true;
}

bool Passages::completed(const Passage& p) const {
  std::lock_guard lock(mu_);
  return p.completed_;
}

Passages::OpenClaim Passages::claimForOpen(Passage& p) {
  std::lock_guard lock(mu_);
  // A completed or stale passage has nothing left to open.
  if (p.completed_ || current_.get() != &p) return OpenClaim::kDone;
  if (flag_.ClaimGateOutState()) {
    p.gateOut_ = Claimant::kOperator;
    return OpenClaim::kTaken;
  }
  // Done without a completion of this passage: a gate out that went through for it while its
  // completion was on its way; that path lets the vehicle through.
  return OpenClaim::kHeld;
}

// The keys written here are the ones ParseDeductContext reads.
std::string DeductContext(const Passage& p, const config::Transaction& t) {
  const nlohmann::json context = {{"passage", p.key()},
                                  {"transaction_id", t.TransactionId},
                                  {"ticket_id", t.TicketId},
                                  {"plate", t.LicensePlate},
                                  {"in_date_local", t.InDateLocal},
                                  {"out_date", t.OutDate},
                                  {"price", t.Price},
                                  {"fine", t.Fine}};
  return context.dump();
}

std::optional<ParsedContext> ParseDeductContext(std::string_view context) {
  // Malformed text does not throw; the discarded result is not an object and gives nullopt.
  const nlohmann::json j = nlohmann::json::parse(context, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  // Missing or wrongly typed fields become empty text or 0: a price stored as the string "1500"
  // reads as 0.
  auto text = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto number = [&](const char* key) -> std::int64_t {
    const auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  ParsedContext out;
  out.passage = text("passage");
  out.charge.trxId = text("transaction_id");
  out.charge.ticketId = text("ticket_id");
  out.charge.plate = text("plate");
  out.charge.inDateLocal = text("in_date_local");
  out.charge.outDate = text("out_date");
  out.charge.price = number("price");
  out.charge.fine = number("fine");
  return out;
}

void PaidStays::remember(const CardCharge& c) {
  // A charge without a transaction id is not kept.
  if (c.trxId.empty()) return;
  std::lock_guard lock(mu_);
  // At most eight charges are kept, with the oldest dropped first.
  if (recovered_.size() == kRecoveredKept) recovered_.pop_front();
  recovered_.push_back(c);
}

std::optional<CardCharge> PaidStays::find(const std::string& trxId) const {
  std::lock_guard lock(mu_);
  // Searches newest first, so a repeated trxId returns its latest charge.
  for (auto it = recovered_.rbegin(); it != recovered_.rend(); ++it)
    if (it->trxId == trxId) return *it;
  return std::nullopt;
}

bool PaidStays::noteLetOut(const std::string& trxId) {
  std::lock_guard lock(mu_);
  // True only the first time a trxId is noted; later calls return false.
  return letOut_.insert(trxId).second;
}

bool PaidStays::wasLetOut(const std::string& trxId) const {
  std::lock_guard lock(mu_);
  return letOut_.contains(trxId);
}

}  // namespace control
