#include "payment/payment.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "config/global.h"
#include "icons/icons.h"

namespace payment {
namespace {

logger::LoggerSync& Make(const char* tag) {
  // Never destroyed: tasks may log until the process ends.
  return *new logger::LoggerSync(tag, false);
}

void InitLoggers() {
  static std::once_flag styled;
  Log().SetWriteFilesEnable(config::global::GlobalLogPath, config::global::GlobalGateID);
  LogSTI().SetWriteFilesEnable(config::global::GlobalSTILogPath, config::global::GlobalGateID);
  // Styles append; a process that starts the service more than once (tests, the simulator) must
  // not repeat them.
  std::call_once(styled, [] {
    Log().SetDefaultStyle();
    LogSTI().SetDefaultStyle();
  });
}

// Open deductions of stays that have ended kept on record, and stays let out kept on disk.
constexpr std::size_t kUnresolvedKept = 8;
constexpr std::size_t kLetOutKept = 64;

// An open deduction as the state file keeps it.
template <class P>
nlohmann::json PendingJson(const P& p) {
  nlohmann::json j = {{"card_number", p.cardNumber}, {"amount", p.amount}, {"context", p.context}};
  if (p.balanceBefore) j["balance_before"] = *p.balanceBefore;
  if (p.interrupted) j["interrupted"] = true;
  if (p.ledgerMoved) j["ledger_moved"] = true;
  if (p.witnessSpent) j["witness_spent"] = true;
  if (p.helpCalled) j["help_called"] = true;
  return j;
}

// Read field by field: a field of another type must not end the program on every start. The
// fields a deduction noted by an older build lacks read as unknown or false.
template <class P>
bool ReadPending(const nlohmann::json& j, P& p) {
  if (!j.is_object()) return false;
  const auto card = j.find("card_number"), amount = j.find("amount"), context = j.find("context");
  if (card == j.end() || !card->is_string() || amount == j.end() || !amount->is_number_unsigned() ||
      amount->template get<std::uint64_t>() > UINT32_MAX)
    return false;
  p.cardNumber = card->template get<std::string>();
  p.amount = amount->template get<std::uint32_t>();
  if (context != j.end() && context->is_string()) p.context = context->template get<std::string>();
  if (const auto b = j.find("balance_before");
      b != j.end() && b->is_number_unsigned() && b->template get<std::uint64_t>() <= UINT32_MAX)
    p.balanceBefore = b->template get<std::uint32_t>();
  auto flag = [&](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->template get<bool>();
  };
  p.interrupted = flag("interrupted");
  p.ledgerMoved = flag("ledger_moved");
  p.witnessSpent = flag("witness_spent");
  p.helpCalled = flag("help_called");
  return true;
}

// The record of a charge only the card's balance showed: no settlement of the reader's.
paymentreader::Transaction RecordFromCard(const paymentreader::CardInfo& card,
                                          std::uint32_t amount) {
  paymentreader::Transaction t;
  t.CardType = card.Type;
  t.CardNumber = card.Number;
  t.DeductAmount = amount;
  t.RemainBalance = card.Balance;
  return t;
}

}  // namespace

logger::LoggerSync& Log() {
  static logger::LoggerSync& log = Make("PAYMENT");
  return log;
}

logger::LoggerSync& LogSTI() {
  static logger::LoggerSync& log = Make("STI");
  return log;
}

STI::STI(std::unique_ptr<paymentreader::Reader> reader, TestFn lprDetected, AlertFn ui,
         const base::Timings& timings, std::string statePath)
    : cardPass_(timings.cardPass),
      reader_(std::move(reader)),
      state_(kStateReadCard),
      // The record is checked against the ids the reader reported at initialisation, also when
      // nobody has asked for them yet.
      mid_(reader_->GetMID()),
      tid_(reader_->GetTID()),
      ui_(std::move(ui)),
      isLprDetected_(std::move(lprDetected)),
      unresolvedHelp_(timings.unresolvedChargeHelp),
      statePath_(std::move(statePath)) {
  loadState();
}

STI::~STI() {
  tasks_.request_stop();
  {
    std::unique_lock lock(runMu_);
    runCv_.wait(lock, [this] { return running_ == 0; });
  }
  tasks_.join();
}

void STI::SetLoopReader(TestFn loop1) {
  std::lock_guard lock(mu_);
  loop1_ = std::move(loop1);
}

void STI::SetReadcardCallback(ReadcardFn fn) {
  std::lock_guard lock(mu_);
  readcardCb_ = std::move(fn);
}

void STI::SetDeductCallback(DeductFn fn) {
  std::lock_guard lock(mu_);
  deductCb_ = std::move(fn);
}

void STI::SetReadTransactionStatus(TestFn fn) {
  std::lock_guard lock(mu_);
  transactionStatus_ = std::move(fn);
}

void STI::SetTempTransaction(TempAmountFn fn) {
  std::lock_guard lock(mu_);
  getTempAmount_ = std::move(fn);
}

void STI::SetDeductContext(ContextFn fn, SameContextFn same) {
  std::lock_guard lock(mu_);
  context_ = std::move(fn);
  sameContext_ = std::move(same);
}

bool STI::isCurrent(const std::string& context) const {
  if (sameContext_) return sameContext_(context);
  return (context_ ? context_() : std::string()) == context;
}

void STI::SetChargeCallback(ChargeFn fn) {
  std::lock_guard lock(mu_);
  chargeCb_ = std::move(fn);
}

void STI::SetUnresolvedCallback(UnresolvedFn fn) {
  std::lock_guard lock(mu_);
  unresolvedCb_ = std::move(fn);
}

void STI::SetGateOutClaim(ClaimFn claim, ReleaseFn release) {
  std::lock_guard lock(mu_);
  claim_ = std::move(claim);
  release_ = std::move(release);
}

void STI::ForgetGateOutClaim() {
  std::lock_guard lock(mu_);
  claimedFor_.reset();
}

bool STI::WaitChargesRecorded(std::chrono::milliseconds limit) {
  // A reader exchange in flight holds the lock: a charge it completes is counted before the
  // wait begins.
  { std::lock_guard lock(mu_); }
  std::unique_lock lock(recordingMu_);
  return recordedCv_.wait_for(lock, limit, [&] { return recording_ == 0; });
}

void STI::handOver(std::unique_lock<std::mutex>& lock, const std::function<void()>& report) {
  {
    std::lock_guard count(recordingMu_);
    ++recording_;
  }
  lock.unlock();
  report();
  {
    std::lock_guard count(recordingMu_);
    --recording_;
  }
  recordedCv_.notify_all();
  lock.lock();
}

bool STI::HasUnresolvedDeduct() {
  std::lock_guard lock(mu_);
  return pending_.has_value() || !unresolved_.empty();
}

void STI::releaseClaim() {
  if (claimedFor_ && release_) release_(*claimedFor_);
  claimedFor_.reset();
}

void STI::loadState() {
  if (statePath_.empty()) return;
  auto text = base::ReadFile(statePath_);
  if (!text) return;  // none yet
  const nlohmann::json j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) {
    Log().Errorf("card state file %s is unreadable, starting without it", statePath_);
    return;
  }
  {
    // Written back as it was read until the deductions change: what this build does not read
    // is not lost either.
    std::lock_guard file(fileMu_);
    deductState_ = *text;
    if (const auto it = j.find("let_out"); it != j.end() && it->is_array()) {
      for (const auto& id : *it)
        if (id.is_string()) letOut_.push_back(id.get<std::string>());
    }
  }
  if (const auto it = j.find("last_record"); it != j.end() && it->is_string())
    tempDeduct_.Raw = it->get<std::string>();
  const auto now = base::SteadyClock::now();
  if (const auto it = j.find("unresolved"); it != j.end() && it->is_array()) {
    for (const auto& entry : *it) {
      Pending p;
      if (!ReadPending(entry, p)) continue;
      p.since = now;
      unresolved_.push_back(std::move(p));
    }
  }
  if (const auto it = j.find("pending"); it != j.end() && it->is_object()) {
    Pending p;
    if (!ReadPending(*it, p)) {
      Log().Errorf("card state file %s holds an unreadable deduction, starting without it",
                   statePath_);
      return;
    }
    p.since = now;
    pending_ = std::move(p);
    Log().Infof("deduction of Rp %d on card %s left open, settling it before any new charge",
                pending_->amount, pending_->cardNumber);
  }
}

base::Error STI::saveState() {
  if (statePath_.empty()) return {};
  nlohmann::json j = {{"last_record", tempDeduct_.Raw}};
  if (pending_) j["pending"] = PendingJson(*pending_);
  if (!unresolved_.empty()) {
    nlohmann::json list = nlohmann::json::array();
    for (const Pending& p : unresolved_)
      list.push_back(PendingJson(p));
    j["unresolved"] = std::move(list);
  }
  std::lock_guard file(fileMu_);
  deductState_ = j.dump();
  return writeFile();
}

base::Error STI::writeFile() {
  if (statePath_.empty()) return {};
  nlohmann::json j = nlohmann::json::parse(deductState_, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) j = nlohmann::json::object();
  if (!letOut_.empty()) j["let_out"] = letOut_;
  base::Error err = base::WriteFileAtomic(statePath_, j.dump(), 0600);
  if (err) Log().Errorf("failed to write card state: %v", err);
  return err;
}

bool STI::NoteLetOut(const std::string& trxId) {
  if (trxId.empty()) return false;
  std::lock_guard file(fileMu_);
  if (std::find(letOut_.begin(), letOut_.end(), trxId) != letOut_.end()) return false;
  letOut_.push_back(trxId);
  while (letOut_.size() > kLetOutKept)
    letOut_.pop_front();
  (void)writeFile();
  return true;
}

bool STI::WasLetOut(const std::string& trxId) {
  std::lock_guard file(fileMu_);
  return std::find(letOut_.begin(), letOut_.end(), trxId) != letOut_.end();
}

bool STI::isPending(const Pending& p, const paymentreader::Transaction& trx) const {
  // The record of an earlier deduction (the last one accepted) is not this one, also when the same
  // card paid the same amount before.
  return trx.CardNumber == p.cardNumber && trx.DeductAmount == p.amount &&
         trx.Raw != tempDeduct_.Raw;
}

void STI::SetState(const std::string& state) {
  std::lock_guard lock(mu_);
  state_ = state;
  Log().Info("State set to ", state);
}

void STI::SetChecked(bool checked) {
  std::lock_guard lock(mu_);
  checked_ = checked;
  Log().Infof("Set checked: %v", checked);
}

void STI::SetParkingPaid(bool paid) {
  std::lock_guard lock(mu_);
  paid_ = paid;
}

bool STI::GetParkingPaid() {
  std::lock_guard lock(mu_);
  return paid_;
}

std::string STI::GetState() {
  std::lock_guard lock(mu_);
  return state_;
}

bool STI::GetChecked() {
  std::lock_guard lock(mu_);
  return checked_;
}

std::string STI::GetMID() {
  std::lock_guard lock(mu_);
  mid_ = reader_->GetMID();
  return mid_;
}

std::string STI::GetTID() {
  std::lock_guard lock(mu_);
  tid_ = reader_->GetTID();
  return tid_;
}

void STI::CancelDeductCorrection() {
  std::lock_guard lock(mu_);
  // An open deduction with no deduct sent after it may be a debit the reader was interrupted in:
  // its correction, made when the card comes back, is how the charge gets its record.
  const Pending* open = pending_ && !pending_->ledgerMoved ? &*pending_ : nullptr;
  for (const Pending& p : unresolved_)
    if (!p.ledgerMoved) open = &p;
  if (open != nullptr) {
    Log().Infof("deduct correction kept: the deduction of Rp %d on card %s is not settled",
                open->amount, open->cardNumber);
    return;
  }
  if (reader_->CancelDeductCorrection(tasks_.get_token())) {
    Log().Error("cancel deduct correction failed");
  } else {
    Log().Info("cancel deduct correction success");
  }
}

void STI::Run(std::stop_token stop) {
  {
    std::lock_guard lock(runMu_);
    ++running_;
  }
  {
    base::LinkedStop linked{stop, tasks_.get_token()};
    const std::stop_token token = linked.get_token();
    SetChecked(false);
    SetState(std::string(kStateReadCard));
    {
      // A deduction left open by the run before is settled first thing, when the reader can tell.
      std::unique_lock lock(mu_);
      nextSettle_ = base::SteadyClock::now();
      tend(lock, token);
    }
    // Passes start at least one period apart; one that overran is followed at once.
    auto next = base::SteadyClock::now();
    while (base::SleepUntil(token, next)) {
      next = base::SteadyClock::now() + cardPass_;
      pass(token);
    }
  }
  // Notified under the lock: once it is released the destructor may go ahead and free this.
  std::lock_guard lock(runMu_);
  --running_;
  runCv_.notify_all();
}

void STI::showAlert(const Alert& a) {
  if (ui_) (void)ui_(a.message, a.code, a.icon);
}

void STI::pass(std::stop_token stop) {
  // The probes read other records under their own locks; they are asked before this record's
  // lock is taken so that no two locks are ever held together.
  TestFn loop1, transactionDone;
  {
    std::unique_lock lock(mu_);
    tend(lock, stop);
    loop1 = loop1_;
    transactionDone = transactionStatus_;
  }
  if (!loop1 || !loop1()) return;
  if (transactionDone && transactionDone()) return;
  const bool lprDetected = isLprDetected_ && isLprDetected_();

  std::unique_lock lock(mu_);
  if (state_ == kStateDeduct) {
    deductPass(lock, stop);
  } else if (state_ == kStateReadCard) {
    if (lprDetected) readcardPass(lock, stop);
  }
}

void STI::tend(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  const auto now = base::SteadyClock::now();
  if (pending_ && !isCurrent(pending_->context)) {
    // Its vehicle has gone (the gate reset, an operator let it out, a restart): the deduction
    // stays on record until the reader or the card tells, and no longer holds the gate out of
    // whoever the gate serves now.
    Log().Errorf("deduction of Rp %d on card %s is still open and its vehicle has gone",
                 pending_->amount, pending_->cardNumber);
    if (claimedFor_ == pending_->context) claimedFor_.reset();
    unresolved_.push_back(std::move(*pending_));
    pending_.reset();
    while (unresolved_.size() > kUnresolvedKept) {
      Log().Errorf("open deduction of Rp %d on card %s is no longer kept; an attendant was called",
                   unresolved_.front().amount, unresolved_.front().cardNumber);
      unresolved_.pop_front();
    }
    (void)saveState();
    nextSettle_ = now;
  }
  // The reader is asked now and then about the newest open deduction that no deduct pass asks:
  // once out of the deduct step, or once an attendant was called (the vehicle may have been let
  // out by hand, which ends the passes). One that does not answer is asked again a while later.
  Pending* ask = nullptr;
  if (pending_ && (state_ != kStateDeduct || pending_->helpCalled)) {
    ask = &*pending_;
  } else if (!pending_ && !unresolved_.empty()) {
    ask = &unresolved_.back();
  }
  if (ask != nullptr && !ask->ledgerMoved && now >= nextSettle_ && !stop.stop_requested()) {
    paymentreader::Transaction record;
    const Settled s = askReader(*ask, stop, record);
    const bool current = pending_ && ask == &*pending_;
    if (s == Settled::kOpen) {
      nextSettle_ = base::SteadyClock::now() + 20 * cardPass_;
    } else {
      const Pending p = *ask;
      if (current) {
        pending_.reset();
      } else {
        unresolved_.pop_back();
      }
      if (s == Settled::kCharged) {
        Log().Infof("deduction of Rp %d on card %s was charged", p.amount, p.cardNumber);
        // Only a deduct pass completes the vehicle's payment: here it is recorded as found.
        reportCharge(lock, p, record, /*current=*/false);
      } else {
        Log().Infof("deduction of Rp %d on card %s was not charged", p.amount, p.cardNumber);
        if (current) releaseClaim();
      }
      (void)saveState();
    }
  }

  // An attendant is called for a deduction that stays open past the bound while its vehicle
  // waits, and for one whose vehicle has gone; the gate out is given back for the attendant's
  // tools.
  std::vector<Pending> help;
  if (pending_ && !pending_->helpCalled && now - pending_->since >= unresolvedHelp_) {
    pending_->helpCalled = true;
    releaseClaim();
    help.push_back(*pending_);
  }
  for (Pending& p : unresolved_) {
    if (p.helpCalled) continue;
    p.helpCalled = true;
    help.push_back(p);
  }
  if (help.empty()) return;
  (void)saveState();
  const UnresolvedFn cb = unresolvedCb_;
  lock.unlock();
  for (const Pending& p : help) {
    Log().Errorf("deduction of Rp %d on card %s is not settled; an attendant is called", p.amount,
                 p.cardNumber);
    if (cb) cb(p.context, p.cardNumber, p.amount);
  }
  lock.lock();
}

STI::Settled STI::askReader(const Pending& p, std::stop_token stop,
                            paymentreader::Transaction& record) {
  // After another deduct the reader's last transaction is that one's, whatever became of this.
  if (p.ledgerMoved) return Settled::kOpen;
  auto last = reader_->GetLastTransaction(stop);
  // A query that fails tells nothing: no status of the reader means "no such charge".
  if (!last) {
    Log().Errorf("deduction of Rp %d on card %s is not settled yet: %v", p.amount, p.cardNumber,
                 last.error());
    return Settled::kOpen;
  }
  if (isPending(p, *last)) {
    record = *last;
    return Settled::kCharged;
  }
  if (p.interrupted) {
    // The reader had lost the card in the middle of the debit: the card may hold it while the
    // reader has no record of it until the card comes back.
    Log().Errorf(
        "deduction of Rp %d on card %s was interrupted and is not the reader's last "
        "transaction; the card may still have been charged",
        p.amount, p.cardNumber);
    return Settled::kOpen;
  }
  return Settled::kNotCharged;
}

STI::Settled STI::askCard(Pending& p, const paymentreader::CardInfo& card) {
  if (card.Number != p.cardNumber || !p.balanceBefore || p.witnessSpent) return Settled::kOpen;
  const std::uint32_t before = *p.balanceBefore;
  if (card.Balance == before) return Settled::kNotCharged;
  if (before >= p.amount && before - card.Balance == p.amount) {
    Log().Infof("card %s went from Rp %d to Rp %d: the deduction of Rp %d was charged",
                p.cardNumber, before, card.Balance, p.amount);
    return Settled::kCharged;
  }
  // Used elsewhere since: no later read tells either.
  Log().Errorf("card %s holds Rp %d, Rp %d before the deduction of Rp %d: its balance cannot tell",
               p.cardNumber, card.Balance, before, p.amount);
  p.witnessSpent = true;
  return Settled::kOpen;
}

STI::Settled STI::settle(Pending& p, std::stop_token stop, paymentreader::Transaction& record,
                         std::optional<paymentreader::CardInfo>& card) {
  Settled s = askReader(p, stop, record);
  if (s != Settled::kOpen || stop.stop_requested()) return s;
  auto read = reader_->CheckBalance(stop);
  if (!read) return Settled::kOpen;
  card = *read;
  s = askCard(p, *read);
  if (s == Settled::kCharged) {
    // The reader may still hand over its record of the charge, the settlement the backend needs.
    paymentreader::Transaction again;
    record = !stop.stop_requested() && askReader(p, stop, again) == Settled::kCharged
                 ? again
                 : RecordFromCard(*read, p.amount);
  }
  return s;
}

bool STI::settleByCard(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                       const paymentreader::CardInfo& card) {
  // The card of a deduction whose outcome is open, read again: the current stay's first.
  if (pending_ && pending_->cardNumber == card.Number) {
    const Settled s = askCard(*pending_, card);
    if (s == Settled::kCharged) {
      paymentreader::Transaction record;
      if (askReader(*pending_, stop, record) != Settled::kCharged)
        record = RecordFromCard(card, pending_->amount);
      const Pending p = *pending_;
      reportCharge(lock, p, record, isCurrent(p.context));
      pending_.reset();
      (void)saveState();
      return true;
    }
    if (s == Settled::kNotCharged) {
      Log().Infof("deduction of Rp %d on card %s was not charged", pending_->amount,
                  pending_->cardNumber);
      pending_.reset();
      releaseClaim();
    }
    (void)saveState();
  }
  for (auto it = unresolved_.begin(); it != unresolved_.end();) {
    if (it->cardNumber != card.Number) {
      ++it;
      continue;
    }
    const Settled s = askCard(*it, card);
    if (s == Settled::kCharged) {
      const Pending p = *it;
      unresolved_.erase(it);
      paymentreader::Transaction record;
      if (askReader(p, stop, record) != Settled::kCharged) record = RecordFromCard(card, p.amount);
      reportCharge(lock, p, record, /*current=*/false);
      (void)saveState();
      return true;
    }
    if (s == Settled::kNotCharged) {
      Log().Infof("deduction of Rp %d on card %s was not charged", it->amount, it->cardNumber);
      it = unresolved_.erase(it);
    } else {
      ++it;
    }
    (void)saveState();
  }
  return false;
}

void STI::reportCharge(std::unique_lock<std::mutex>& lock, const Pending& p,
                       const paymentreader::Transaction& trx, bool current) {
  const std::string type(paymentreader::String(trx.CardType));
  // A record made from the card's balance is no record of the reader's: the last accepted one
  // stays what it was.
  if (!trx.Raw.empty()) tempDeduct_ = trx;
  tempAmount_ = p.amount;
  std::vector<Alert> alerts;
  if (current) {
    if (!trx.Raw.empty()) alerts = analyse(trx);
    state_ = kStateReadCard;
    checked_ = false;
    paid_ = true;
  } else if (claimedFor_ == p.context) {
    // Its claim ended with its passage.
    claimedFor_.reset();
  }
  const DeductFn deductCb = deductCb_;
  const ChargeFn chargeCb = chargeCb_;
  handOver(lock, [&] {
    // Shown in order before the event, but without holding up the callers of the setters.
    for (const Alert& a : alerts)
      showAlert(a);
    // A completed charge is always reported, also during shutdown. The deduction stays open in
    // the state file until the handler has recorded it (gate out or failed-transaction record):
    // a restart in between finds the charge again instead of losing it.
    if (chargeCb) {
      chargeCb(p.context, type, trx.CardNumber, trx.RemainBalance, trx.Raw);
    } else if (current && deductCb) {
      deductCb(type, trx.CardNumber, trx.RemainBalance, trx.Raw, {});
    } else {
      Log().Errorf("charge of Rp %d on card %s for another vehicle has nobody to record it",
                   p.amount, p.cardNumber);
    }
  });
  // The handler has finished the gate out with the claim.
  if (current && claimedFor_ == p.context) claimedFor_.reset();
}

void STI::deductPass(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  Log().Infof("payment: %s | paid: %v", state_, paid_);
  if (paid_ || !getTempAmount_) return;
  const DeductFn deductCb = deductCb_;
  auto report = [&](const std::string& type, const std::string& number, std::uint32_t balance,
                    const std::string& settlement, const base::Error& err) {
    if (deductCb) deductCb(type, number, balance, settlement, err);
  };
  // The driver keeps to the card of a deduction whose outcome is open (the reader's own code for
  // "the card of the previous transaction" after an interrupted debit); told once per deduction.
  auto openError = [&] {
    return base::Error(pending_->interrupted ? std::string("011005")
                                             : std::string(kDeductUnresolved));
  };
  std::optional<paymentreader::CardInfo> card;
  if (pending_) {
    // Settled before anything else: the same stay is never charged again while it is open.
    paymentreader::Transaction record;
    const Settled s = settle(*pending_, stop, record, card);
    if (s == Settled::kCharged) {
      Log().Infof("deduction of Rp %d on card %s was charged", pending_->amount,
                  pending_->cardNumber);
      const Pending p = *pending_;
      reportCharge(lock, p, record, /*current=*/true);
      pending_.reset();
      (void)saveState();
      return;
    }
    if (s == Settled::kOpen) {
      (void)saveState();
      if (stop.stop_requested() || pending_->told) return;
      pending_->told = true;
      const base::Error err = openError();
      lock.unlock();
      report("", "", 0, "", err);
      return;
    }
    Log().Infof("deduction of Rp %d on card %s was not charged", pending_->amount,
                pending_->cardNumber);
    pending_.reset();
    releaseClaim();
    (void)saveState();
    // On to the charge, with the card read just now when there was one.
  }
  auto amount = getTempAmount_();
  if (!amount) {
    Log().Error(amount.error().text());
    return;
  }
  tempAmount_ = *amount;

  if (!card) {
    auto read = reader_->CheckBalance(stop);
    if (!read) {
      Log().Error(read.error().text());
      lock.unlock();
      if (stop.stop_requested()) return;
      if (read.error().Is("read timeout")) report("", "", 0, "", read.error());
      report("", "", 0, "", base::Error("no-card"));
      return;
    }
    card = *read;
  }
  // The card of an earlier stay's open deduction may show what became of it.
  if (settleByCard(lock, stop, *card)) return;
  const std::string typeName(paymentreader::String(card->Type));
  if (card->Balance < tempAmount_) {
    Log().Infof("balance insufficient, card bal is Rp %d but the fee is %d", card->Balance,
                tempAmount_);
    lock.unlock();
    report(typeName, card->Number, card->Balance, "", base::Error("011004"));
    return;
  }

  // The gate out is the card's before the card is charged: a charge must never find another path
  // holding the exit, and no other path may complete it while the charge is open. The claim is
  // for this deduction's context, and refused when the vehicle or its fee changed meanwhile.
  const std::string context = context_ ? context_() : std::string();
  if (claim_ && claimedFor_ != context) {
    releaseClaim();
    if (!claim_(context, tempAmount_)) {
      Log().Error("gate out has taken by another process");
      return;
    }
    claimedFor_ = context;
  }
  // Whatever becomes of this deduct, the reader's last transaction no longer tells about the
  // older open ones.
  for (Pending& p : unresolved_)
    p.ledgerMoved = true;
  pending_ = Pending{card->Number, tempAmount_, context, card->Balance};
  pending_->since = base::SteadyClock::now();
  if (saveState()) {
    // Without the note, a restart during the charge would lose it: no charge then.
    pending_.reset();
    releaseClaim();
    lock.unlock();
    if (stop.stop_requested()) return;
    report("", "", 0, "", base::Error(std::string(kDeductNotNoted)));
    return;
  }

  // The driver sees that the card is being charged while the reader works; the pass does not
  // wait for the display.
  tasks_.spawn([this, message = base::Sprintf("Bank: %s\nNomor:%s\nproses pemotongan saldo",
                                              typeName, card->Number)] {
    showAlert({message, "", ""});
  });

  auto result = reader_->Deduct(tempAmount_, stop);
  if (result.err) {
    Log().Errorf("deduct failed : %v", result.err);
    if (paymentreader::IsDeductRefusal(result.err)) {
      // The reader refused: nothing was charged.
      pending_.reset();
      (void)saveState();
      releaseClaim();
    } else {
      pending_->interrupted = result.err.Is("011005");
      (void)saveState();
      if (!stop.stop_requested()) {
        // Whether the card was charged is asked of the reader's last transaction and of the card
        // at once: a charge found completes the payment; a proof of none is the plain failure
        // it looked like.
        paymentreader::Transaction record;
        std::optional<paymentreader::CardInfo> read;
        switch (settle(*pending_, stop, record, read)) {
          case Settled::kCharged: {
            const Pending p = *pending_;
            reportCharge(lock, p, record, /*current=*/true);
            pending_.reset();
            (void)saveState();
            return;
          }
          case Settled::kNotCharged:
            Log().Infof("deduction of Rp %d on card %s was not charged", pending_->amount,
                        pending_->cardNumber);
            pending_.reset();
            (void)saveState();
            releaseClaim();
            break;
          case Settled::kOpen:
            // Keeps the claim until it is settled or the bound passes; meanwhile the driver is
            // asked to hold on to the card instead of being sent to pay another way.
            pending_->told = true;
            (void)saveState();
            break;
        }
      }
    }
    const base::Error err = pending_ ? openError() : std::move(result.err);
    lock.unlock();
    if (stop.stop_requested()) return;
    report("", "", 0, "", err);
    return;
  }
  // A record repeated from the reader's last-transaction fallback, or a last transaction that is
  // not this card's charge of this amount: this deduction never happened.
  if ((!result.trx.Raw.empty() && result.trx.Raw == tempDeduct_.Raw) ||
      (result.fallback && !isPending(*pending_, result.trx))) {
    Log().Error(kRepeatedRecord);
    pending_.reset();
    (void)saveState();
    releaseClaim();
    lock.unlock();
    if (stop.stop_requested()) return;
    report("", "", 0, "", base::Error(std::string(kRepeatedRecord)));
    return;
  }
  // The vehicle may have gone while the reader worked (the gate reset, an operator's open, the
  // vehicle backing off): the charge is then recorded for the stay it was made for, instead of
  // completing whatever the gate serves by now.
  const Pending p = *pending_;
  reportCharge(lock, p, result.trx, isCurrent(p.context));
  pending_.reset();
  (void)saveState();
}

std::vector<STI::Alert> STI::analyse(const paymentreader::Transaction& trx) {
  const std::string recordType(paymentreader::String(trx.CardType));
  Log().Info("deduct analysis:");
  Log().Info("datetime: ", paymentreader::FormatDateTime(trx.DateTime));
  Log().Info("card type: ", recordType);
  Log().Info("card number: ", trx.CardNumber);
  Log().Infof("deduct amount: %d", trx.DeductAmount);
  Log().Infof("card remain balance: %d", trx.RemainBalance);
  Log().Info("deduct settlement: ", trx.Raw);

  // None of these stops the payment: the card has been charged.
  std::vector<Alert> alerts;
  if (trx.MID != mid_) {
    Log().Error("[deduct data corrupt]: MID not match. reader MID: ", mid_,
                " | trx MID: ", trx.MID);
    alerts.push_back({"MID berbeda,\npemotongan data tidak valid", "718", ""});
  }
  if (trx.TID != tid_) {
    Log().Error("[deduct data corrupt]: TID not match. reader TID: ", tid_,
                " | trx TID: ", trx.TID);
    alerts.push_back({"TID berbeda,\npemotongan data tidak valid", "719", ""});
  }
  if (trx.DeductAmount != tempAmount_) {
    Log().Errorf(
        "[deduct data corrupt]: deduct amount not match. input amount: %d | output "
        "amount: %d",
        tempAmount_, trx.DeductAmount);
    alerts.push_back({"nominal berbeda,\npemotongan dana tidak valid", "614", ""});
  }
  return alerts;
}

void STI::readcardPass(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  Log().Infof("payment: %s | checked: %v", state_, checked_);
  if (checked_) return;
  auto card = reader_->CheckBalance(stop);
  if (!card) {
    Log().Errorf("%v", card.error());
    lock.unlock();
    if (stop.stop_requested()) return;
    if (card.error().Is("read timeout"))
      showAlert({"silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911",
                 icons::PembayaranQRIS()});
    return;
  }
  // The card of a deduction whose outcome is open tells what became of it.
  if (settleByCard(lock, stop, *card)) return;
  checked_ = true;
  const std::string typeName(paymentreader::String(card->Type));
  Log().Infof("Detected type: %s | number: %s | balance: Rp %d \n", typeName, card->Number,
              card->Balance);
  const ReadcardFn readcardCb = readcardCb_;
  lock.unlock();
  if (stop.stop_requested()) return;
  if (readcardCb) readcardCb(typeName, card->Number, card->Balance);
}

base::Result<std::unique_ptr<STI>> Initialize(const std::string& key, const std::string& port,
                                              ErrorFn errorCb, TestFn lprDetectorCb, AlertFn ui,
                                              paymentreader::ReaderOptions options,
                                              std::stop_token stop, std::string statePath) {
  InitLoggers();
  const base::Timings timings = options.timings;
  auto reader = paymentreader::NewReader(port, errorCb, std::move(options));
  if (!reader) {
    if (ui) (void)ui("EMoney scanner tidak terhubung", "717", icons::ScannerTidakTerhubung());
    if (errorCb) errorCb(reader.error());
    Log().Errorf("%v", reader.error());
    return base::Fail(reader.error());
  }
  (*reader)->SetLogger(LogSTI());
  (*reader)->SetWaitTimeout(1);
  if (base::Error err = (*reader)->Initialize(key, stop)) {
    if (ui) (void)ui("EMoney scanner tidak terhubung", "717", "");
    Log().Errorf("%v", err);
    return base::Fail(std::move(err));
  }
  Log().Info("Reader initialized");
  Log().Infof("MID: %s, TID: %s\n", (*reader)->GetMID(), (*reader)->GetTID());
  return std::unique_ptr<STI>(new STI(std::move(*reader), std::move(lprDetectorCb), std::move(ui),
                                      timings, std::move(statePath)));
}

}  // namespace payment
