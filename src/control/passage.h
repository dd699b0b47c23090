// A vehicle's passage through the gate, and what the gate remembers of card exits beyond it.
//
// A passage runs from the gate's reset before a vehicle to the reset after it (the vehicle has
// gone through, backed off, or an operator reset or closed the gate). Handlers that wait on a
// peer (the backend, the card reader, the display) keep hold of the passage they were started
// for: what they learn is written into the gate's records only while that passage is still the
// one being served, and only they can let its vehicle through. A passage that has ended may still
// finish its own bookkeeping (a charge's records, its gate out, a help request) but never opens
// the barrier nor completes the vehicle that came after it.
//
// Thread-safety: every member of Passages may be called from any task. Its lock is taken before
// the transaction records' and the flag's own locks, never after them, and nothing that waits on
// a peer or on the card service runs under it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "config/flag.h"
#include "config/transaction.h"

namespace control {

// Who has taken a passage's gate-out step.
enum class Claimant { kNone, kCard, kCash, kFreeExit, kSettled, kOperator };

class Passage {
 public:
  // Unique in the life of the working folder: a prefix of the program's run and a counter, so
  // that a deduction noted before a restart never names a passage of the new run.
  const std::string& key() const { return key_; }

 private:
  friend class Passages;
  explicit Passage(std::string key) : key_(std::move(key)) {}

  const std::string key_;
  bool completed_ = false;              // guarded by Passages' lock: let through
  Claimant gateOut_ = Claimant::kNone;  // guarded by Passages' lock
};
using PassageRef = std::shared_ptr<Passage>;

// The passage being served, and the steps of it that must happen once: the gate-out claim and the
// completion that lets the vehicle through. The gate-out step itself stays the flag's (its readers
// and the other claimants see it there); the passage knows who holds it.
class Passages {
 public:
  explicit Passages(config::Flag& flag);
  Passages(const Passages&) = delete;
  Passages& operator=(const Passages&) = delete;

  PassageRef current() const;
  bool isCurrent(const Passage& p) const;
  bool isCurrent(std::string_view key) const;
  // Ends the current passage and begins the next. `clear` (the records' and the flag's reset)
  // runs under the lock: no handler of the ended passage writes into the cleared records after
  // it.
  void next(const std::function<void()>& clear);
  // Runs `fn` under the lock while `p` is served; false, `fn` not run, once it has ended.
  bool with(const Passage& p, const std::function<void()>& fn);

  // Takes p's gate-out step for `who` (the flag's step from Ready to Processing). False when p
  // has ended, has been let through or the step is taken.
  bool claimGateOut(Passage& p, Claimant who);
  bool holds(const Passage& p, Claimant who) const;
  // `who` gives p's gate-out step back (a gate out that failed): Ready again, while p is served.
  void releaseGateOut(Passage& p, Claimant who);
  // Lets p's vehicle through, once: while p is served and not let through yet, marks it let
  // through, sets the flag's transaction status, the gate-out step Done when `who` holds it, and
  // runs `open` (which starts the barrier's opening) under the lock. False otherwise.
  bool complete(Passage& p, Claimant who, const std::function<void()>& open);
  bool completed(const Passage& p) const;

  // How an operator's open stands with p's gate-out step.
  enum class OpenClaim {
    kTaken,  // the step was free and is the operator's now
    kDone,   // the vehicle was let through already: the barrier only goes up again
    kHeld,   // another path is letting the vehicle out right now
  };
  OpenClaim claimForOpen(Passage& p);

 private:
  config::Flag& flag_;
  const std::string run_;
  mutable std::mutex mu_;
  std::uint64_t count_ = 0;  // guarded by mu_
  PassageRef current_;       // guarded by mu_
};

// One card charge with the stay it paid.
struct CardCharge {
  std::string trxId, ticketId, plate, inDateLocal, outDate;
  std::int64_t price = 0, fine = 0;
  std::string cardType, cardNumber, settlement;
};

// The context the card service keeps with a deduction: the passage it is made for and the stay's
// own data, so that its charge is recorded as that stay's whatever the gate serves by the time
// the reader answers. A context noted by an older build has no passage.
std::string DeductContext(const Passage& p, const config::Transaction& t);
struct ParsedContext {
  std::string passage;
  CardCharge charge;  // without the card
};
std::optional<ParsedContext> ParseDeductContext(std::string_view context);

// Card exits remembered beyond their passage: the charges found only when an open deduction was
// settled (their vehicle may come back to the barrier, after the gate out was confirmed and its
// record is gone from the failed-transaction file), newest last and only the last few; and, for
// a gate without a card service to keep them on disk, the stays let out as paid during this run.
class PaidStays {
 public:
  void remember(const CardCharge& c);
  std::optional<CardCharge> find(const std::string& trxId) const;
  // Notes that `trxId`'s vehicle was let out; false when it was before.
  bool noteLetOut(const std::string& trxId);
  bool wasLetOut(const std::string& trxId) const;

 private:
  mutable std::mutex mu_;
  std::deque<CardCharge> recovered_;  // guarded by mu_
  std::set<std::string> letOut_;      // guarded by mu_
};

}  // namespace control
