#include "payment/payment.h"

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

void STI::SetRecoveredCallback(RecoveredFn fn) {
  std::lock_guard lock(mu_);
  recoveredCb_ = std::move(fn);
}

void STI::SetGateOutClaim(ClaimFn claim, ReleaseFn release) {
  std::lock_guard lock(mu_);
  claim_ = std::move(claim);
  release_ = std::move(release);
}

void STI::ForgetGateOutClaim() {
  std::lock_guard lock(mu_);
  claimHeld_ = false;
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
  return pending_.has_value();
}

void STI::releaseClaim() {
  if (claimHeld_ && release_) release_();
  claimHeld_ = false;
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
  if (const auto it = j.find("last_record"); it != j.end() && it->is_string())
    tempDeduct_.Raw = it->get<std::string>();
  if (const auto it = j.find("pending"); it != j.end() && it->is_object()) {
    // Read field by field: a field of another type must not end the program on every start.
    const auto card = it->find("card_number"), amount = it->find("amount"),
               context = it->find("context");
    if (card == it->end() || !card->is_string() || amount == it->end() ||
        !amount->is_number_unsigned() || amount->get<std::uint64_t>() > UINT32_MAX) {
      Log().Errorf("card state file %s holds an unreadable deduction, starting without it",
                   statePath_);
      return;
    }
    Pending p;
    p.cardNumber = card->get<std::string>();
    p.amount = amount->get<std::uint32_t>();
    if (context != it->end() && context->is_string()) p.context = context->get<std::string>();
    pending_ = std::move(p);
    Log().Infof("deduction of Rp %d on card %s left open, settling it before any new charge",
                pending_->amount, pending_->cardNumber);
  }
}

base::Error STI::saveState() {
  if (statePath_.empty()) return {};
  nlohmann::json j = {{"last_record", tempDeduct_.Raw}};
  if (pending_) {
    j["pending"] = {{"card_number", pending_->cardNumber},
                    {"amount", pending_->amount},
                    {"context", pending_->context}};
  }
  base::Error err = base::WriteFileAtomic(statePath_, j.dump(), 0600);
  if (err) Log().Errorf("failed to write card state: %v", err);
  return err;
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
      std::unique_lock lock(mu_);
      if (pending_) (void)settlePending(lock, token, /*mayComplete=*/false);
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
    // A deduction left open (a lost reply, a restart) is settled as soon as the reader answers,
    // also when no vehicle waits: its charge must reach the records. At the deduct step the deduct
    // pass settles it first thing. A reader that does not answer is asked again a while later.
    if (pending_ && state_ != kStateDeduct && base::SteadyClock::now() >= nextSettle_) {
      if (settlePending(lock, stop, /*mayComplete=*/false) == Settled::kOpen)
        nextSettle_ = base::SteadyClock::now() + 20 * cardPass_;
    }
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

void STI::deductPass(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  Log().Infof("payment: %s | paid: %v", state_, paid_);
  if (paid_ || !getTempAmount_) return;
  const DeductFn deductCb = deductCb_;
  auto report = [&](const std::string& type, const std::string& number, std::uint32_t balance,
                    const std::string& settlement, const base::Error& err) {
    if (deductCb) deductCb(type, number, balance, settlement, err);
  };
  if (pending_) {
    switch (settlePending(lock, stop, /*mayComplete=*/true)) {
      case Settled::kOpen:
        lock.unlock();
        if (stop.stop_requested()) return;
        report("", "", 0, "", base::Error(std::string(kDeductUnresolved)));
        return;
      case Settled::kCharged:
        return;
      case Settled::kNotCharged:
        break;  // on to the charge
    }
  }
  auto amount = getTempAmount_();
  if (!amount) {
    Log().Error(amount.error().text());
    return;
  }
  tempAmount_ = *amount;

  auto card = reader_->CheckBalance(stop);
  if (!card) {
    Log().Error(card.error().text());
    lock.unlock();
    if (stop.stop_requested()) return;
    if (card.error().Is("read timeout")) report("", "", 0, "", card.error());
    report("", "", 0, "", base::Error("no-card"));
    return;
  }
  const std::string typeName(paymentreader::String(card->Type));
  if (card->Balance < tempAmount_) {
    Log().Infof("balance insufficient, card bal is Rp %d but the fee is %d", card->Balance,
                tempAmount_);
    lock.unlock();
    report(typeName, card->Number, card->Balance, "", base::Error("011004"));
    return;
  }

  // The gate out is the card's before the card is charged: a charge must never find another path
  // holding the exit, and no other path may complete it while the charge is open.
  if (!claimHeld_ && claim_) {
    if (!claim_()) {
      Log().Error("gate out has taken by another process");
      return;
    }
    claimHeld_ = true;
  }
  pending_ = Pending{card->Number, tempAmount_, context_ ? context_() : std::string()};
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
    } else if (!stop.stop_requested()) {
      // Whether the card was charged is asked of the reader's last transaction at once: a charge
      // found completes the payment; none found is the plain failure it looked like.
      switch (settlePending(lock, stop, /*mayComplete=*/true)) {
        case Settled::kCharged:
          return;
        case Settled::kNotCharged:
          releaseClaim();
          break;
        case Settled::kOpen:
          break;
      }
    }
    // A charge still open keeps the claim until a later pass settles it before anything else;
    // meanwhile the driver is asked to hold on to the card instead of being sent to pay another
    // way.
    const base::Error err =
        pending_ ? base::Error(std::string(kDeductUnresolved)) : std::move(result.err);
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
  tempDeduct_ = result.trx;
  const paymentreader::Transaction trx = result.trx;
  // The vehicle may have gone while the reader worked (the gate reset, an operator's open, the
  // vehicle backing off): the charge is then recorded for the vehicle it was made for and an
  // attendant called, instead of completing whatever the gate serves by now.
  if (!isCurrent(pending_->context)) {
    const Pending p = *pending_;
    const RecoveredFn recoveredCb = recoveredCb_;
    releaseClaim();
    handOver(lock, [&] {
      if (recoveredCb)
        recoveredCb(p.context, std::string(paymentreader::String(trx.CardType)), trx.CardNumber,
                    trx.RemainBalance, trx.Raw);
    });
    pending_.reset();
    (void)saveState();
    return;
  }
  const std::vector<Alert> alerts = analyse(trx);
  state_ = kStateReadCard;
  checked_ = false;
  paid_ = true;
  handOver(lock, [&] {
    // Shown in order before the event, but without holding up the callers of the setters.
    for (const Alert& a : alerts)
      showAlert(a);
    // A completed charge is always reported, also during shutdown. The deduction stays open in
    // the state file until the handler has recorded it (gate out or failed-transaction record):
    // a restart in between finds the charge again instead of losing it.
    report(std::string(paymentreader::String(trx.CardType)), trx.CardNumber, trx.RemainBalance,
           trx.Raw, {});
  });
  pending_.reset();
  claimHeld_ = false;  // the handler has finished the gate out with it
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

STI::Settled STI::settlePending(std::unique_lock<std::mutex>& lock, std::stop_token stop,
                                bool mayComplete) {
  auto last = reader_->GetLastTransaction(stop);
  // A reader that answers but has no last transaction to give has charged nothing (a charge
  // would be its last transaction); only a missing or unusable answer leaves the charge open.
  const bool noRecord = !last && paymentreader::IsLastTransactionRefusal(last.error());
  if (!last && !noRecord) {
    Log().Errorf("deduction of Rp %d on card %s is not settled yet: %v", pending_->amount,
                 pending_->cardNumber, last.error());
    return Settled::kOpen;
  }
  if (noRecord || !isPending(*pending_, *last)) {
    Log().Infof("deduction of Rp %d on card %s was not charged", pending_->amount,
                pending_->cardNumber);
    pending_.reset();
    (void)saveState();
    return Settled::kNotCharged;
  }
  Log().Infof("deduction of Rp %d on card %s was charged", pending_->amount, pending_->cardNumber);
  const Pending p = *pending_;
  tempDeduct_ = *last;
  tempAmount_ = p.amount;
  const paymentreader::Transaction trx = *last;
  const std::string type(paymentreader::String(trx.CardType));
  // The charge belongs to the vehicle being served when the controller's context is still the
  // one it was made for; otherwise it is an earlier vehicle's, reported for the records.
  const bool current = mayComplete && !paid_ && isCurrent(p.context);
  const DeductFn deductCb = deductCb_;
  const RecoveredFn recoveredCb = recoveredCb_;
  std::vector<Alert> alerts;
  if (current) {
    alerts = analyse(trx);
    state_ = kStateReadCard;
    checked_ = false;
    paid_ = true;
  } else {
    // The claim, if one is held, was for the vehicle being served now.
    releaseClaim();
  }
  handOver(lock, [&] {
    if (current) {
      for (const Alert& a : alerts)
        showAlert(a);
      if (deductCb) deductCb(type, trx.CardNumber, trx.RemainBalance, trx.Raw, {});
    } else if (recoveredCb) {
      recoveredCb(p.context, type, trx.CardNumber, trx.RemainBalance, trx.Raw);
    }
  });
  pending_.reset();
  if (current) claimHeld_ = false;
  (void)saveState();
  return Settled::kCharged;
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
