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
// claims the vehicle's gate out (no other path may complete the exit while the card is charged)
// and writes the deduction it is about to make (card, amount and the controller's context) to its
// state file, beside the last deduction record it accepted. A deduction whose outcome stayed open
// (no reply and no last transaction, a status the reader does not list) is settled with the
// reader's last transaction before any new charge, also after a restart: when that record is for
// the same card and amount and is not the last one accepted, the card was charged. A last
// transaction handed back in place of a lost reply counts only under the same test.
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
// A charge found when settling a deduction of another context (an earlier vehicle, or one from
// before a restart): context, card type name, card number, remaining balance, settlement record.
using RecoveredFn = std::function<void(const std::string& context, const std::string& cardType,
                                       const std::string& cardNumber, std::uint32_t balance,
                                       const std::string& settlement)>;
// Claims the vehicle's gate out (true when taken) and gives it back.
using ClaimFn = std::function<bool()>;
using ReleaseFn = std::function<void()>;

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
  void SetRecoveredCallback(RecoveredFn fn);
  // Without a claim the service charges without asking (tests of the service alone).
  void SetGateOutClaim(ClaimFn claim, ReleaseFn release);
  // The controller has reset the gate (its gate-out step is free again): a claim the service
  // still held for an unsettled deduction is gone.
  void ForgetGateOutClaim();
  // Whether a deduction waits to be settled with the reader.
  bool HasUnresolvedDeduct();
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

  // Drops a pending automatic correction on the reader, logging the outcome.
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
  };
  enum class Settled { kOpen, kNotCharged, kCharged };

  // An alert to show once the lock is released.
  struct Alert {
    std::string message, code, icon;
  };

  void pass(std::stop_token stop);
  void deductPass(std::unique_lock<std::mutex>& lock, std::stop_token stop);
  // Settles `pending_` with the reader's last transaction. kCharged: the lock was released, the
  // charge reported (to the deduct callback when the context is the current one, else to the
  // recovered callback) and the state written; the lock is held again on return.
  Settled settlePending(std::unique_lock<std::mutex>& lock, std::stop_token stop, bool mayComplete);
  // Whether `trx` is the deduction `p` asked for.
  bool isPending(const Pending& p, const paymentreader::Transaction& trx) const;
  // The accepted record's lines and cross-checks; the alerts to show once unlocked.
  std::vector<Alert> analyse(const paymentreader::Transaction& trx);
  // Writes the last accepted record and the pending deduction to the state file.
  base::Error saveState();
  // Whether `context` is the vehicle being served now. Called with mu_ held.
  bool isCurrent(const std::string& context) const;
  void loadState();
  void releaseClaim();
  // Hands a charge to its handler: runs `report` with the lock released, counted as a charge
  // being recorded (WaitChargesRecorded), and takes the lock again.
  void handOver(std::unique_lock<std::mutex>& lock, const std::function<void()>& report);
  void readcardPass(std::unique_lock<std::mutex>& lock, std::stop_token stop);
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
  // Charges being handed to their handlers, and the wait for them to be recorded.
  std::mutex recordingMu_;
  std::condition_variable recordedCv_;
  int recording_ = 0;                           // guarded by recordingMu_
  RecoveredFn recoveredCb_;                     // guarded by mu_
  ClaimFn claim_;                               // guarded by mu_
  ReleaseFn release_;                           // guarded by mu_
  bool claimHeld_ = false;                      // guarded by mu_
  std::optional<Pending> pending_;              // guarded by mu_
  base::SteadyClock::time_point nextSettle_{};  // guarded by mu_
  const std::string statePath_;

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
