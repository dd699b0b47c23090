// The card payment service of an exit gate: turns the e-money reader into two events.
//
// Run makes a polling pass every Timings::cardPass while a vehicle stands on loop 1 and its
// transaction has not yet succeeded. In state "readcard" a pass reads the card once (after the
// plate is known) and reports it to the card-read callback; in state "deduct" it charges the
// amount the transaction logic supplies, checks the reader's record against the reader's own
// merchant and terminal ids and the amount asked, and reports the outcome to the deduct
// callback. The controller moves the state.
//
// A charge is never made twice for one deduction. Before the deduct command goes out, the service
// claims the vehicle's gate out for the deduction's context (no other path may complete the exit
// while the card is charged) and writes the deduction it is about to make (card, amount, the
// card's balance before it and the controller's context) to its state file, beside the last
// deduction record it accepted. A deduction whose outcome is open (no reply, an interrupted
// debit, a status the reader does not list) stays open until something proves which it was: the
// reader's last transaction being this charge (charged) or, for a debit that was not interrupted,
// another one with no charge since (not charged); or the card itself, whose balance at its next
// read has dropped by the amount (charged) or not moved (not charged). A failed last-transaction
// query proves nothing. While the deduction is open the same stay is not charged again and the
// reader keeps any correction it owes; once it has been open for Timings::unresolvedChargeHelp,
// or its vehicle has gone, the controller is told (an attendant is called) and the gate out is
// given back for the attendant's tools. The deductions of stays that have ended stay on record,
// and are settled when the reader or the card can tell.
//
// The state file also keeps the stays let out as paid (the newest few): a charge's kept record
// lets its vehicle out once, also across restarts.
//
// Thread-safety: every member may be called from any task. A pass holds the service's lock for
// its whole length, reader exchanges included, so the setters and getters wait for a running
// pass to end and never see a deduction half done. Callbacks and display alerts run after the
// lock is released, on Run's task (the card-processing alert on a task of its own), so they may
// call back into the service. Destroying the service stops Run, also when another task group
// runs it, and waits for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"
#include "paymentreader/paymentreader.h"

namespace payment {

// The package loggers: "PAYMENT" (general log folder) and "STI" (the reader's own folder; every
// frame the reader sends and receives goes there).
logger::LoggerSync& Log();
logger::LoggerSync& LogSTI();

inline constexpr std::string_view kStateReadCard = "readcard";
inline constexpr std::string_view kStateDeduct = "deduct";

// The display's alert operation: message, custom code, icon URL.
using AlertFn = std::function<base::Error(const std::string& message, const std::string& customCode,
                                          const std::string& iconUrl)>;
using ErrorFn = std::function<void(const base::Error&)>;
using TestFn = std::function<bool()>;
// Card-read event: card type name, card number, balance.
using ReadcardFn = std::function<void(const std::string& cardType, const std::string& cardNumber,
                                      std::uint32_t balance)>;
// Deduction event: card type name, card number, remaining balance, settlement record, error.
using DeductFn =
    std::function<void(const std::string& cardType, const std::string& cardNumber,
                       std::uint32_t balance, const std::string& settlement, const base::Error&)>;
// The amount to deduct for the current transaction.
using TempAmountFn = std::function<base::Result<std::uint32_t>()>;
// The controller's context of the deduction about to be made (an opaque text it reads back).
using ContextFn = std::function<std::string()>;
// Whether a deduction's context is still the vehicle being served now.
using SameContextFn = std::function<bool(const std::string& context)>;
// A charge the reader made, with the context of the deduction it was made for: context, card
// type name, card number, remaining balance, settlement record (empty when only the card's
// balance showed the charge).
using ChargeFn = std::function<void(const std::string& context, const std::string& cardType,
                                    const std::string& cardNumber, std::uint32_t balance,
                                    const std::string& settlement)>;
// A deduction whose outcome is still open after the bound, or whose vehicle has gone: context,
// card number, amount.
using UnresolvedFn = std::function<void(const std::string& context, const std::string& cardNumber,
                                        std::uint32_t amount)>;
// Claims the vehicle's gate out for a deduction of `amount` in `context` (true when taken), and
// gives it back.
using ClaimFn = std::function<bool(const std::string& context, std::uint32_t amount)>;
using ReleaseFn = std::function<void(const std::string& context)>;

// The error of a deduction whose outcome is not known yet: the driver is asked to tap the same
// card again while the service settles it with the reader.
inline constexpr std::string_view kDeductUnresolved = "deduct unresolved";
// The error of a deduction that was not started because the service could not keep a note of it
// (a full disk): a charge it could lose track of after a restart is not made.
inline constexpr std::string_view kDeductNotNoted = "deduct not noted";
// The error of a record the reader handed back that is not this deduction.
inline constexpr std::string_view kRepeatedRecord =
    "deduct failed : data is from get last transaction (last succeeded transaction)";

class STI {
 public:
  STI(const STI&) = delete;
  STI& operator=(const STI&) = delete;
  ~STI();

  // The record's lock, as the passes and the setters take it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  bool TryLock() { return mu_.try_lock(); }

  // Wiring at start-up.
  void SetLoopReader(TestFn loop1);
  void SetReadcardCallback(ReadcardFn fn);
  void SetDeductCallback(DeductFn fn);
  void SetReadTransactionStatus(TestFn fn);
  void SetTempTransaction(TempAmountFn fn);
  // Without `same`, a context is the current one when the texts are equal.
  void SetDeductContext(ContextFn fn, SameContextFn same = {});
  // Every charge goes to `fn` when set: a charge for the current context instead of to the
  // deduct callback, and the charges found for other contexts (an earlier vehicle, or one from
  // before a restart), which are otherwise only logged.
  void SetChargeCallback(ChargeFn fn);
  void SetUnresolvedCallback(UnresolvedFn fn);
  // Without a claim the service charges without asking (tests of the service alone).
  void SetGateOutClaim(ClaimFn claim, ReleaseFn release);
  // The controller has reset the gate (its gate-out step is free again): a claim the service
  // still held for an unsettled deduction is gone.
  void ForgetGateOutClaim();
  // Whether a deduction waits to be settled with the reader or the card.
  bool HasUnresolvedDeduct();
  // Notes the stay of transaction `trxId` as let out as paid, on disk with the deductions; false
  // when it was let out before (or is empty).
  bool NoteLetOut(const std::string& trxId);
  bool WasLetOut(const std::string& trxId);
  // Waits, at most `limit`, until no charge the reader made is being handed to its handler;
  // false when one still is. Waits out a reader exchange in flight first, so that a charge it
  // completes is counted.
  bool WaitChargesRecorded(std::chrono::milliseconds limit);

  // "State set to <state>".
  void SetState(const std::string& state);
  // "Set checked: <v>".
  void SetChecked(bool checked);
  void SetParkingPaid(bool paid);
  bool GetParkingPaid();
  std::string GetState();
  bool GetChecked();

  // The reader's merchant and terminal ids.
  std::string GetMID();
  std::string GetTID();

  // Drops a pending automatic correction on the reader, logging the outcome; kept (and logged)
  // while a deduction whose correction the reader may owe is open.
  void CancelDeductCorrection();

  // Sets checked false and state "readcard", settles a deduction left open (by a restart, say),
  // then makes a pass every Timings::cardPass until `stop` is requested or the service is
  // destroyed.
  void Run(std::stop_token stop);

 private:
  friend base::Result<std::unique_ptr<STI>> Initialize(const std::string&, const std::string&,
                                                       ErrorFn, TestFn, AlertFn,
                                                       paymentreader::ReaderOptions,
                                                       std::stop_token, std::string);
  STI(std::unique_ptr<paymentreader::Reader> reader, TestFn lprDetected, AlertFn ui,
      const base::Timings& timings, std::string statePath);

  // A deduction sent to the reader whose outcome is not settled yet.
  struct Pending {
    std::string cardNumber;
    std::uint32_t amount = 0;
    std::string context;
    // The card's balance just before the deduct went out, when known: the card tells at its next
    // read whether it was charged.
    std::optional<std::uint32_t> balanceBefore;
    // The reader reported the debit interrupted: another last transaction does not show that
    // nothing was charged, and the reader may owe a correction.
    bool interrupted = false;
    // A deduct went out since: the reader's last transaction tells nothing about this one.
    bool ledgerMoved = false;
    // The card was read since with a balance that tells nothing (it was used elsewhere).
    bool witnessSpent = false;
    bool helpCalled = false;
    // Not kept on disk: when it was noted (or loaded), and whether the driver was told.
    base::SteadyClock::time_point since{};
    bool told = false;
  };
  enum class Settled { kOpen, kNotCharged, kCharged };

  // An alert to show once the lock is released.
  struct Alert {
    std::string message, code, icon;
  };

  void pass(std::stop_token stop);
  // Open deductions: the one of a stay that has ended joins the others on record; the bound of
  // the current one; now and then the reader is asked about the newest. The callbacks due are
  // run with the lock released.
  void tend(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  void deductPass(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  void readcardPass(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  // What the reader's last transaction tells of `p`; the record when charged.
  Settled askReader(const Pending& p, std::stop_token stop, paymentreader::Transaction& record);
  // What a read of the card tells of `p`.
  Settled askCard(Pending& p, const paymentreader::CardInfo& card);
  // The reader, then the card when it can be read: `card` is the read made, if any. A charge the
  // card shows is completed with the reader's record when the reader can give it.
  Settled settle(Pending& p, std::stop_token stop, paymentreader::Transaction& record,
                 std::optional<paymentreader::CardInfo>& card);
  // The open deductions of ended stays that a read of `card` settles; true when a charge was
  // reported (the lock was released meanwhile).
  bool settleByCard(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                    const paymentreader::CardInfo& card);
  // Reports the charge of `p` (the reader's record, or one made from the card's read) with the
  // lock released: to the vehicle being served when `current`.
  void reportCharge(std::unique_lock<std::mutex>& lock, const Pending& p,
                    const paymentreader::Transaction& trx, bool current);
  // Whether `trx` is the deduction `p` asked for.
  bool isPending(const Pending& p, const paymentreader::Transaction& trx) const;
  // The accepted record's lines and cross-checks; the alerts to show once unlocked.
  std::vector<Alert> analyse(const paymentreader::Transaction& trx);
  // Writes the last accepted record, the open deductions and the stays let out to the state file.
  base::Error saveState();
  base::Error writeFile();  // fileMu_ held
  // Whether `context` is the vehicle being served now. Called with mu_ held.
  bool isCurrent(const std::string& context) const;
  void loadState();
  void releaseClaim();
  // Hands a charge to its handler: runs `report` with the lock released, counted as a charge
  // being recorded (WaitChargesRecorded), and takes the lock again.
  void handOver(std::unique_lock<std::mutex>& lock, const std::function<void()>& report);
  void showAlert(const Alert& a);

  const base::Millis cardPass_;

  std::mutex mu_;
  const std::unique_ptr<paymentreader::Reader> reader_;
  TestFn loop1_;              // guarded by mu_
  std::string state_;         // guarded by mu_
  ReadcardFn readcardCb_;     // guarded by mu_
  DeductFn deductCb_;         // guarded by mu_
  bool checked_ = false;      // guarded by mu_
  bool paid_ = false;         // guarded by mu_
  TestFn transactionStatus_;  // guarded by mu_
  std::string mid_, tid_;     // guarded by mu_
  const AlertFn ui_;
  const TestFn isLprDetected_;
  TempAmountFn getTempAmount_;             // guarded by mu_
  std::uint32_t tempAmount_ = 0;           // guarded by mu_
  paymentreader::Transaction tempDeduct_;  // guarded by mu_: the last accepted deduction
  ContextFn context_;                      // guarded by mu_
  SameContextFn sameContext_;              // guarded by mu_
  const base::Millis unresolvedHelp_;
  // Charges being handed to their handlers, and the wait for them to be recorded.
  std::mutex recordingMu_;
  std::condition_variable recordedCv_;
  int recording_ = 0;                           // guarded by recordingMu_
  ChargeFn chargeCb_;                           // guarded by mu_
  UnresolvedFn unresolvedCb_;                   // guarded by mu_
  ClaimFn claim_;                               // guarded by mu_
  ReleaseFn release_;                           // guarded by mu_
  std::optional<std::string> claimedFor_;       // guarded by mu_: the context holding the claim
  std::optional<Pending> pending_;              // guarded by mu_: the current stay's
  std::deque<Pending> unresolved_;              // guarded by mu_: ended stays', oldest first
  base::SteadyClock::time_point nextSettle_{};  // guarded by mu_
  const std::string statePath_;
  // The state file: the deductions' part as saveState last made it, and the stays let out.
  std::mutex fileMu_;
  std::string deductState_;         // guarded by fileMu_
  std::deque<std::string> letOut_;  // guarded by fileMu_, oldest first

  // Runs of Run in progress; the destructor waits for them to end.
  std::mutex runMu_;
  std::condition_variable runCv_;
  int running_ = 0;  // guarded by runMu_

  // Last member: the alert tasks and Run stop before anything they use goes away.
  base::TaskGroup tasks_;
};

// Starts the service: file output of both loggers, the reader on `port` (its port errors go to
// `errorCb`), card wait time 1, and the reader initialised with `key` (never logged). A port that
// cannot be opened or a reader that refuses to initialise shows alert 717, is logged and is
// returned; a port that cannot be opened is also passed to `errorCb`. `statePath` is the file of
// the last accepted deduction and of a deduction left open; empty: kept in memory only.
base::Result<std::unique_ptr<STI>> Initialize(const std::string& key, const std::string& port,
                                              ErrorFn errorCb, TestFn lprDetectorCb, AlertFn ui,
                                              paymentreader::ReaderOptions options = {},
                                              std::stop_token stop = {},
                                              std::string statePath = {});

}  // namespace payment
