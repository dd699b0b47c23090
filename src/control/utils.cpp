/*
 * Shared helpers and Controller methods for a vehicle's cycle at the gate: memory reading, time
 * and duration text, rupiah formatting, tracking codes, resets, help requests, the payment
 * screens, QRIS generation, a payment-status checker, ticket printing and bridge indicators. Three
 * records carry a vehicle's data: transaction (the vehicle's own), tempTransaction (the card
 * deduction's copy) and tempTransactionTicket (the copy the exit receipt prints from). Each has
 * its own Lock/Unlock, and when both transaction and tempTransaction are held, transaction is
 * locked first. Slow work such as opening the gate, the UI restart and the payment checker runs on
 * tasks spawned from tasks, whose stop token ends waits early.
 */
#include "control/utils.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "api/client.h"
#include "api/ui.h"
#include "audio/audio.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "icons/icons.h"
#include "payment/payment.h"
#include "printer/printer.h"

namespace control {
// The "used" column of free(1) and of the common system monitors, so the gate's figure matches
// what an operator sees on the board.
base::Result<SystemMemoryBytes> SystemMemory(const std::string& meminfoPath) {
  // A failed read is passed on unchanged. Each "Key: value kB" line is parsed, and from_chars
  // stops before the " kB" unit.
  auto text = base::ReadFile(meminfoPath);
  if (!text) return std::unexpected(text.error());
  std::uint64_t total = 0, free = 0, buffers = 0, cached = 0, reclaimable = 0;
  bool haveTotal = false, haveFree = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ')
      value.remove_prefix(1);
    std::uint64_t kb = 0;
    // Lines whose value does not start with a digit are skipped rather than failing.
    if (std::from_chars(value.data(), value.data() + value.size(), kb).ec != std::errc()) continue;
    if (key == "MemTotal")
      total = kb, haveTotal = true;
    else if (key == "MemFree")
      free = kb, haveFree = true;
    else if (key == "Buffers")
      buffers = kb;
    else if (key == "Cached")
      cached = kb;
    else if (key == "SReclaimable")
      reclaimable = kb;
  }
  if (!haveTotal || !haveFree) return base::Fail(meminfoPath + ": no MemTotal or MemFree");
  const std::uint64_t unused = free + buffers + cached + reclaimable;
  // Values are in kB, hence the factor 1024. Used is total minus free, buffers, cache and
  // reclaimable slab, clamped at 0 instead of wrapping.
  return SystemMemoryBytes{total * 1024, (total > unused ? total - unused : 0) * 1024};
}

// Any text ParseTimeText rejects becomes an error that quotes the text.
base::Result<api::Time> parseTime(std::string_view timeStr) {
  if (auto t = api::ParseTimeText(timeStr)) return *t;
  return base::Fail(base::Sprintf("error parsing time string: %s", timeStr));
}

// If either date fails to parse, the failure is logged and an empty string is returned, so screens
// and receipts show a blank duration instead of failing.
std::string getDuration(logger::LoggerSync& log, std::string_view inDate,
                        std::string_view outDate) {
  const auto in = parseTime(inDate);
  if (!in) {
    log.Error("Fail to parse time IN");
    return {};
  }
  const auto out = parseTime(outDate);
  if (!out) {
    log.Error("Fail to parse time OUT");
    return {};
  }
  using namespace std::chrono;
  // Each unit is the remainder after the larger one. Example: 1 h 2 min 3.045 s gives "1 jam 2
  // menit 3.045 detik", and a stay of a day or more gains a leading "hari" part.
  const milliseconds d = *out - *in;
  const auto days = duration_cast<std::chrono::days>(d).count();
  const auto hours = duration_cast<std::chrono::hours>(d).count() % 24;
  const auto minutes = duration_cast<std::chrono::minutes>(d).count() % 60;
  const auto seconds = duration_cast<std::chrono::seconds>(d).count() % 60;
  const auto millis = d.count() % 1000;
  // Under an hour only minutes and seconds appear, e.g. "2 menit 5.007 detik".
  if (days <= 0 && hours <= 0)
    return base::Sprintf("%d menit %d.%03d detik", minutes, seconds, millis);
  if (days <= 0)
    return base::Sprintf("%d jam %d menit %d.%03d detik", hours, minutes, seconds, millis);
  return base::Sprintf("%d hari %d jam %d menit %d.%03d detik", days, hours, minutes, seconds,
                       millis);
}

// Puts a "." before every group of three digits, working recursively from the right: "1234567"
// gives "1.234.567". The input is expected to be plain digits.
std::string insertCommas(std::string_view amount) {
  if (amount.size() <= 3) return std::string(amount);
  return insertCommas(amount.substr(0, amount.size() - 3)) + "." +
         std::string(amount.substr(amount.size() - 3));
}

std::string formatRupiah(std::int64_t amount) {
  // A minus sign is kept in front of the grouped digits.
  const std::string digits = std::to_string(amount < 0 ? -amount : amount);
  // Example: -15000 gives "Rp -15.000" and 2500 gives "Rp 2.500".
  return std::string("Rp ") + (amount < 0 ? "-" : "") + insertCommas(digits);
}

std::string getTimeStr() {
  return api::FormatTimeText(api::LocalClock(std::chrono::system_clock::now()), false);
}

std::string generateRandomStr(std::string_view init, int n) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Tracking codes only tie a vehicle's requests together; they are not secrets.
  std::mt19937_64 rng(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(init);
  for (int i = 0; i < n; ++i)
    out += kAlphabet[pick(rng)];
  return out;
}

void Controller::initFlag() {
  flag.SetParkingRateChecked(false);
  flag.SetTransactionStatus(false);
  flag.SetLPRCheckedStatus(false);
  flag.SetGatePosition("opening");
}

void Controller::resetControl() {
  // Order: UI standby, clear the transaction, stop any payment checker, clear the flags and
  // tracking code, stop the cycle monitor, re-arm the exit card reader, and finally start the
  // memory check.
  if (ui) (void)ui->Standby();
  transaction.Reset();
  {
    std::lock_guard lock(xenditCancelMu);
    // Requesting the stop and clearing the slot under xenditCancelMu means the old checker's own
    // cleanup finds a different slot and leaves it alone.
    if (xenditCheckerCancel) {
      xenditCheckerCancel->request_stop();
      xenditCheckerCancel.reset();
    }
  }
  flag.Reset();
  if (apiClient) apiClient->SetTrackingCode("");
  // Also when loop 1 is free: a vehicle that backed off has ended its cycle, and its watch must
  // not call an attendant for it later.
  if (cycleMonitor && cycleMonitor->IsRunning()) {
    cycleMonitor->Stop("reset");
    if (loop1Occupied()) log.Error("there is no cycle monitor running");
  }
  log.Info("reset control.");
  const config::Gate g = gate.Snapshot();
  // Only exit gates with the card reader enabled re-arm it: marked unchecked, back to reading a
  // card, unpaid, and any pending deduction correction cancelled. An empty sti is skipped.
  if (g.Type == "out" && !g.STIDisable) {
    if (const auto card = sti.load()) {
      card->SetChecked(false);
      card->SetState(std::string(payment::kStateReadCard));
      card->SetParkingPaid(false);
      card->CancelDeductCorrection();
    }
  }
  log.Info("UI memory check");
  // Spawned so that the reset does not wait through restartUI's delay and settle time.
  tasks.spawn([this] { restartUI(); });
}

void Controller::restartUI() {
  // try_to_lock lets only one restart run. Loop 1 is checked again after each wait, so an arriving
  // vehicle stops it.
  std::unique_lock single(restartFEMu, std::try_to_lock);
  if (!single.owns_lock()) {
    log.Warn("another restart UI process is running, skip this");
    return;
  }
  if (loop1Occupied()) return;
  const int delay = gate.Get(&config::Gate::RestartFeDelay);
  log.Infof("wait for %d seconds", delay);
  if (!base::SleepFor(tasks.get_token(), std::chrono::seconds(delay))) return;
  if (loop1Occupied()) return;
  // The UI service is restarted only when used memory is above 900 MiB.
  if (!checkMemoryUsage(900)) return;
  if (ui) (void)ui->RestartUIService();
  log.Info("wait for 10 seconds");
  if (!base::SleepFor(tasks.get_token(), platform.timings.restartUISettle)) return;
  if (loop1Occupied()) return;
  log.Info("set UI to standby");
  if (ui) (void)ui->Standby();
}

base::Error Controller::sendTrackingHandler(const std::string& id, const std::string& gateId,
                                            const std::string& code, const std::string& order,
                                            const std::string& description) {
  log.Info("sending life cycle tracking, order: ", order);
  return apiClient->LifeCycleTracking(id, gateId, code, order, description);
}

bool Controller::checkMemoryUsage(int limitMB) {
  auto memory = SystemMemory(platform.deployment.memInfoPath);
  if (!memory) {
    log.Errorf("Failed to get system memory usage: %v", memory.error());
    return false;
  }
  // The shift by 20 turns bytes into MiB. Example: with limit 900, used 950 returns true (restart)
  // and used 900 returns false.
  const std::uint64_t usedMB = memory->used >> 20;
  log.Infof("System used memory: %d MB", usedMB);
  if (limitMB >= 0 && static_cast<std::uint64_t>(limitMB) >= usedMB) return false;
  log.Warnf("System memory usage too high: %d MB. Try to restart frontend system", usedMB);
  return true;
}

base::Error Controller::ManageSystemService(const std::string& name, bool enable) {
  const char* action = enable ? "start" : "stop";
  log.Infof("Managing system service %s: %s", name, action);
  // Runs "sudo systemctl start|stop <name>" and returns only the command's error.
  return platform.execCommand->Run("sudo", {"systemctl", action, name}).err;
}

bool Controller::sleep(std::chrono::milliseconds d) {
  // Returns false once the controller's tasks are being stopped. Callers treat that as a reason to
  // quit.
  return base::SleepFor(tasks.get_token(), d);
}

void Controller::play(std::string_view file) {
  if (player) player->Play(std::string(file));
}

Controller::HelpSubject Controller::currentHelpSubject() {
  // Only three fields are copied under the lock, so the help request's network call runs without
  // holding transaction.
  transaction.Lock();
  HelpSubject s{transaction.LicensePlate, transaction.TicketId, transaction.TransactionId};
  transaction.Unlock();
  return s;
}

base::Error Controller::sendHelp(const std::string& type, std::string_view title,
                                 std::string_view message, const HelpSubject& subject,
                                 std::string date) {
  // Copies only the gate's ID, name and location, not the whole gate.
  const config::Gate g = gate.Read([](const config::Gate& v) {
    config::Gate part;
    part.GateID = v.GateID;
    part.Name = v.Name;
    part.LocationName = v.LocationName;
    return part;
  });
  // title and message are format strings with two %s slots, filled with the gate's name and then
  // its location. Empty stays empty, and an empty date becomes the current time.
  const std::string t = title.empty() ? "" : base::Sprintf(title, g.Name, g.LocationName);
  const std::string m = message.empty() ? "" : base::Sprintf(message, g.Name, g.LocationName);
  return apiClient->AskHelp(g.GateID, type, t, m, subject.lpr, subject.ticketId, subject.trxId,
                            date.empty() ? api::GetTimeStr() : date);
}

bool Controller::askHelpForDevice(const std::string& type, std::string_view title,
                                  const HelpSubject& subject) {
  // A truthy error means the request failed, which returns false.
  if (sendHelp(type, title, "Segera lakukan pengecekan pada %s %s", subject)) {
    log.Errorf("Help sent. ask type: %s", type);
    return false;
  }
  log.Infof("Help sent. ask type: %s success", type);
  return true;
}

void Controller::generateTrackingCodeLocked() {
  tracking.TimeIn = std::chrono::system_clock::now();
  tracking.TrackingCode = generateRandomStr(tracking.LocationId + tracking.GateId, 20);
  apiClient->SetTrackingCode(tracking.TrackingCode);
}

void Controller::generateTrackingCode() {
  tracking.Lock();
  generateTrackingCodeLocked();
  tracking.Unlock();
}

bool Controller::checkInternetConnection() {
  // The answer does not matter, only that one came.
  return plainHttp
      ->Do({"GET", platform.deployment.connectivityCheckUrl + "/generate_204", {}, ""},
           tasks.get_token())
      .has_value();
}

void Controller::transactionSuccess() {
  // The gate opens on its own task before anything else, so the screens and tracking below do not
  // delay the barrier.
  tasks.spawn([this] { openGate(); });
  cycleMonitor->Stop("finish");
  tracking.Lock();
  // The tracking step is set and sent while tracking's lock is held.
  tracking.SetOrder(TRACKING_STEP_2);
  tracking.Description.clear();
  tracking.SendTracking();
  tracking.Unlock();

  const config::Gate g = gate.Snapshot();
  const bool exit = g.Type == "out";
  tempTransaction.Lock();
  // The deduction's record counts only at an exit with a card type set. The balance is shown only
  // when the method is "Prepaid Card".
  const bool cardPaid = exit && !tempTransaction.CardType.empty();
  const std::string cardBalance = cardPaid && tempTransaction.PaymentMethod == "Prepaid Card"
                                      ? formatRupiah(tempTransaction.CardBalance)
                                      : std::string();
  config::Transaction paid;
  if (cardPaid) paid.Copy(tempTransaction);
  tempTransaction.Unlock();

  // The values shown come from the card deduction's record when there was one, otherwise from
  // the vehicle's transaction.
  config::Transaction shown;
  if (cardPaid) {
    log.Info("temp transaction success ", paid.TransactionId);
    tempTransactionTicket.Lock();
    // Kept so that printTicket prints the exit receipt from the deduction's figures. printTicket
    // clears it after a successful print.
    tempTransactionTicket.Copy(paid);
    tempTransactionTicket.Unlock();
    shown.Copy(paid);
  } else {
    transaction.Lock();
    shown.Copy(transaction);
    transaction.Unlock();
    log.Info("transaction success ", shown.TransactionId);
  }
  const std::string duration = getDuration(log, shown.InDate, shown.OutDate);
  // priceText is ungrouped (price 5000 gives "Rp 5000"), while total is grouped and includes the
  // fine ("Rp 5.000" plus fine).
  const std::string priceText = "Rp " + std::to_string(shown.Price);
  const std::string total = formatRupiah(static_cast<std::int64_t>(shown.Price) + shown.Fine);

  if (exit && !g.STIDisable) {
    // The next vehicle's card is read again from the start.
    tasks.spawn([this] {
      if (const auto card = sti.load()) {
        card->SetChecked(true);
        card->SetState(std::string(payment::kStateReadCard));
      }
    });
  }
  log.Info("transaction:  | " + shown.LicensePlate + " | " + shown.InDate + " | " + shown.OutDate +
           " | " + priceText);
  flag.SetTransactionStatus(true);
  if (g.Type == "in") {
    (void)ui->GateIn("Selamat Datang", shown.MemberName, shown.LicensePlate, shown.InDate,
                     shown.LicensePlateImage, shown.VehicleImage, shown.FaceImage);
    play(audio::prompt::kWelcome);
  } else if (exit) {
    (void)ui->GateOut("Selamat Jalan", shown.MemberName, cardBalance, shown.LicensePlate,
                      shown.InDate, shown.OutDate, priceText, total, duration,
                      shown.LicensePlateImage, shown.VehicleImage, shown.FaceImage);
    play(audio::prompt::kGoodbye);
  }
  // Only tempTransaction is cleared here. tempTransactionTicket stays for the receipt.
  tempTransaction.Reset();
}

void Controller::isFreeParking(std::int64_t pr) {
  // Only a price of 0 or less is handled as free parking here.
  if (pr > 0) return;
  if (flag.GetGateOutState() != config::State::Ready) {
    log.Error("gate out has taken by another process");
    return;
  }
  // The gate-out state acts as a claim: Ready becomes Processing, a backend failure restores Ready
  // so another path may try, and success ends at Done.
  flag.SetGateOutState(config::State::Processing);
  transaction.Lock();
  const std::string trxId = transaction.TransactionId;
  const std::string plate = transaction.LicensePlate;
  const std::string inDate = transaction.InDateLocal;
  transaction.Unlock();
  const api::GateOutResult out =
      apiClient->GateOut(gate.Get(&config::Gate::GateID), trxId, "", "", "", plate, inDate, "");
  if (out.err) {
    gateOutErrorHandler(out.err);
    flag.SetGateOutState(config::State::Ready);
    return;
  }
  transaction.Lock();
  // The backend's transaction ID replaces the local one before transactionSuccess shows and logs
  // it.
  transaction.TransactionId = out.transactionId;
  transaction.Unlock();
  transactionSuccess();
  flag.SetGateOutState(config::State::Done);
}

base::Result<std::uint32_t> Controller::GetTemporaryData() {
  // A record is usable only with an ID, an in-date, a plate, a detected plate and a non-zero price
  // plus fine.
  auto valid = [](const config::Transaction& t) {
    return !t.TransactionId.empty() && !t.InDateLocal.empty() && !t.LicensePlate.empty() &&
           t.LprDetected && static_cast<std::int64_t>(t.Price) + t.Fine != 0;
  };
  // Both records, always in this order: the vehicle's transaction, then the deduction's copy.
  transaction.Lock();
  // Locked after transaction, matching the order noted above.
  tempTransaction.Lock();
  const std::int64_t tempAmount =
      static_cast<std::int64_t>(tempTransaction.Price) + tempTransaction.Fine;
  const bool current = valid(transaction);
  const bool temp = valid(tempTransaction);
  std::optional<std::int64_t> amount;
  std::string line;
  std::string error;
  // Cases: empty loop 1 fails, and two invalid records fail. An invalid current record keeps the
  // deduction's amount, and equal records also keep it. Otherwise the deduction's copy is
  // overwritten from the current record. Example: price 5000 and fine 2000 return 7000.
  if (!loop1Occupied()) {
    error = "loop 1 no vehicle";
  } else if (!current && !temp) {
    line = "both transaction not valid";
    error = "temporary session is invalid";
  } else if (!current) {
    line = "there's no temporary session update. new transaction is invalid";
    amount = tempAmount;
  } else if (transaction.Compare(&tempTransaction)) {
    amount = tempAmount;
  } else {
    line = "update temporary data";
    tempTransaction.Copy(transaction);
    amount = static_cast<std::int64_t>(tempTransaction.Price) + tempTransaction.Fine;
  }
  tempTransaction.Unlock();
  transaction.Unlock();
  // Logged only after both locks are released.
  if (!line.empty()) log.Info(line);
  if (!amount) return base::Fail(error);
  return static_cast<std::uint32_t>(*amount);
}

base::Error Controller::printTicket() {
  if (!flag.GetPrinterState()) {
    log.Warn("Printer disabled, skip printing");
    return base::Error();
  }
  const config::Gate g = gate.Snapshot();
  const bool exit = g.Type == "out";
  config::Transaction source;
  tempTransactionTicket.Lock();
  // At an exit with a card deduction the receipt prints from tempTransactionTicket. Otherwise it
  // prints from the vehicle's transaction.
  const bool fromTicket = exit && !tempTransactionTicket.CardType.empty();
  if (fromTicket) source.Copy(tempTransactionTicket);
  tempTransactionTicket.Unlock();
  if (!fromTicket) {
    transaction.Lock();
    source.Copy(transaction);
    transaction.Unlock();
  }
  const std::string price = formatRupiah(static_cast<std::int64_t>(source.Price) + source.Fine);
  const std::string method = source.PaymentMethod.empty() ? "by system" : source.PaymentMethod;

  // The print runs on a task of its own; a result that comes after the limit is dropped.
  auto result = std::make_shared<base::Channel<base::Error>>(1);
  const std::string ticketId = source.TicketId, inDate = source.InDate, outDate = source.OutDate,
                    plate = source.LicensePlate;
  if (g.Type == "in") {
    log.Info("print time in: " + inDate);
    tasks.spawn([result, ticketId, inDate, plate, g] {
      (void)result->try_push(
          printer::WriteIn(ticketId, g.Name, inDate, plate, g.LocationName, ticketId));
    });
  } else if (exit) {
    const std::string duration = getDuration(log, inDate, outDate);
    log.Info("print time in: " + inDate + " | " + "time out:" + outDate);
    tasks.spawn([result, ticketId, inDate, outDate, plate, g, method, price, duration,
                 balance = formatRupiah(source.CardBalance),
                 cardNumber = source.CardNumber.empty() ? "-" : source.CardNumber,
                 cardType = source.CardType.empty() ? "-" : source.CardType, tid = source.TID,
                 mid = source.MID] {
      (void)result->try_push(printer::WriteOut(method, ticketId, g.Name + " " + g.Type, inDate,
                                               outDate, duration, price, g.VehicleType, plate,
                                               balance, cardNumber, cardType, tid, mid));
    });
  }
  // Waits up to printLimit or until the stop token fires. An empty result counts as a timeout.
  const auto got =
      result->pop(tasks.get_token(), base::SteadyClock::now() + platform.timings.printLimit);
  base::Error err;
  if (!got) {
    log.Error("print operation timed out");
    err = base::Error("print operation timed out");
  } else if (*got) {
    log.Infof("print operation error: %v", *got);
    err = *got;
  } else {
    log.Info("print operation success");
    flag.SetPrintedStatus(true);
    tempTransactionTicket.Reset();
    return base::Error();
  }

  // The driver is told and an attendant is called; at the entry the ticket's transaction is
  // withdrawn, since the driver has nothing to leave with.
  if (g.Type == "in") {
    // At the entry, a failed print withdraws the gate-in at the backend.
    transaction.Lock();
    const std::string trxId = transaction.TransactionId;
    transaction.Unlock();
    (void)apiClient->CancelGateIn(trxId, g.GateID);
    (void)ui->Alert(
        "Gagal cetak tiket, sedang memanggil petugas.\nMohon tempelkan kartu prepaid jika ada!",
        "419", icons::GagalCetakStrukIn());
  } else if (exit) {
    (void)ui->Alert("Struk gagal dicetak\nSedang memanggil petugas", "419",
                    icons::GagalCetakStrukOut());
  }
  // The printer state is read again, so a printer disabled during the print does not call for
  // help.
  if (flag.GetPrinterState()) {
    const base::Error help = sendHelp("emergency_printer", "Terjadi Error Printer di %s %s",
                                      "Segera menuju ke %s %s", currentHelpSubject());
    log.Info(std::string("ask help sent. ask type: ") + "emergency_printer" +
             "status: " + (help ? "failed" : "success"));
  } else {
    log.Warn("Printer disabled, skip AskHelp");
  }
  return err;
}

void Controller::showParkingRate(const std::string& parkingRateMessage) {
  transaction.Lock();
  const std::string inDate = transaction.InDate;
  const std::string outDate = transaction.OutDate;
  const std::int64_t price = transaction.Price;
  const std::int64_t fine = transaction.Fine;
  const std::string qris = transaction.QRIS;
  const std::string plate = transaction.LicensePlate;
  transaction.Unlock();
  const std::string duration = getDuration(log, inDate, outDate);
  // With no QRIS yet, the screen shows "loading" and generation starts. A QRIS already fetched is
  // shown as is.
  const bool fetch = qris.empty();
  (void)ui->Payment(parkingRateMessage, plate, inDate, outDate, duration, formatRupiah(price),
                    formatRupiah(fine), fetch ? "loading" : qris,
                    fetch ? "QRIS dalam proses" : "Scan QRIS di bawah untuk pembayaran cashless",
                    formatRupiah(price + fine));
  if (fetch) startGenerateQRIS(false);
}

void Controller::generateQRIS(std::function<config::State()> gateOutState,
                              std::function<bool()> loop1State, bool eWalletState) {
  const std::string gateId = gate.Get(&config::Gate::GateID);
  // Up to five attempts. Before each one, the gate-out must still be Ready and loop 1 occupied,
  // otherwise it quits silently. It waits qrisRetry between attempts and quits if that wait is
  // stopped.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (gateOutState() != config::State::Ready) {
      log.Warn("generate QRIS stopped. gate out has taken by another process");
      return;
    }
    if (!loop1State()) {
      log.Warn("generate QRIS stopped. loop 1 is not active");
      return;
    }
    transaction.Lock();
    const std::string trxId = transaction.TransactionId;
    const std::string outDate = transaction.OutDate;
    transaction.Unlock();
    auto qris = apiClient->GenerateQRIS(trxId, gateId, outDate);
    if (qris) {
      transaction.Lock();
      // Stored in both records so that a later copy from either one keeps the QRIS.
      transaction.QRIS = *qris;
      transaction.Unlock();
      tempTransaction.Lock();
      tempTransaction.QRIS = *qris;
      tempTransaction.Unlock();
      showQris(*qris, "Scan QRIS di bawah untuk pembayaran cashless", eWalletState);
      return;
    }
    if (!sleep(platform.timings.qrisRetry)) return;
  }
  log.Error("failed generate QRIS for 5x attempts");
  // After five failures the screen shows "unavailable" in place of the code.
  showQris("unavailable", "QRIS Tidak tersedia", eWalletState);
}

void Controller::showQris(const std::string& payload, const std::string& qrisMessage,
                          bool eWalletState) {
  transaction.Lock();
  const std::string plate = transaction.LicensePlate;
  const std::string inDate = transaction.InDate;
  const std::string outDate = transaction.OutDate;
  const std::int64_t price = transaction.Price;
  const std::int64_t fine = transaction.Fine;
  const std::string eWalletType = transaction.EWalletType;
  const std::int64_t eWalletBalance = transaction.EWalletBalance;
  transaction.Unlock();
  const std::string duration = getDuration(log, inDate, outDate);
  // True means the e-wallet balance fell short: the payment screen shows the remaining balance,
  // otherwise the tap-or-scan screen appears.
  if (eWalletState) {
    (void)ui->Payment(base::Sprintf("Saldo %s Anda tidak cukup\nSaldo Anda tersisa %s", eWalletType,
                                    formatRupiah(eWalletBalance)),
                      plate, inDate, outDate, duration, formatRupiah(price), formatRupiah(fine),
                      payload, qrisMessage, formatRupiah(price + fine));
  } else {
    (void)ui->ShowQRIS("Tap Kartu atau Scan QRIS\nuntuk Melakukan Pembayaran", plate, inDate,
                       outDate, duration, formatRupiah(price), formatRupiah(fine), payload,
                       qrisMessage, formatRupiah(price + fine));
  }
}

void Controller::StartXenditChecker(const std::string& trxID) {
  {
    std::lock_guard lock(xenditCancelMu);
    // A newer checker replaces any running one, so only one trxID is polled at a time.
    if (xenditCheckerCancel) {
      log.Info("Stopping previous checker");
      xenditCheckerCancel->request_stop();
      xenditCheckerCancel.reset();
    }
  }
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(xenditCancelMu);
    xenditCheckerCancel = cancel;
  }
  // A period of 0 or less (a missing or unreadable gate property) cannot drive a periodic check;
  // such a gate checks at the default period.
  const int seconds = gate.Get(&config::Gate::ManlessDelayCheckXendit);
  // Example: 5 gives a 5 s period, and 0 or a negative value gives qrisCheckDefault.
  const base::Millis period =
      seconds > 0 ? base::Millis(std::chrono::seconds(seconds)) : platform.timings.qrisCheckDefault;
  // The barrier counts as let up for this vehicle only once it has moved since the checker
  // started: after start-up the position reads "opening" until the barrier's first cycle,
  // which would otherwise end the first vehicle's checker before its first question.
  const std::string startPosition = flag.GetGatePosition();
  tasks.spawn([this, cancel, period, trxID, startPosition](std::stop_token stop) {
    // Ends on either the controller's shutdown or this checker's own stop_source.
    base::LinkedStop ended{stop, cancel->get_token()};
    base::Ticker ticker(period);
    // Ends this checker and frees its slot, unless a newer checker has taken the slot already.
    auto finish = [&] {
      cancel->request_stop();
      std::lock_guard lock(xenditCancelMu);
      if (xenditCheckerCancel == cancel) xenditCheckerCancel.reset();
    };
    for (;;) {
      if (!ticker.Wait(ended.get_token())) {
        log.Info("Xendit checker stopped");
        return;
      }
      const std::string position = flag.GetGatePosition();
      const bool paid = cardServiceParkingPaid();
      // Example: a start at "closed" followed by "opening" counts as up, while a start at
      // "opening" that still reads "opening" does not.
      const bool barrierUp =
          position != startPosition && (position == "opening" || position == "opened");
      if (barrierUp || paid) {
        log.Infof("Stop checker, condition met: gate=%s, stiPaid=%v", position, paid);
        finish();
        return;
      }
      // A request error is logged and retried on the next tick. Both 200 and 404 end the checker
      // as paid, and any other code keeps polling.
      const api::XenditStatusResult r = apiClient->CheckXenditStatus(trxID);
      if (r.err) {
        log.Infof("Xendit check error: %v", r.err);
      } else if (r.code == 200) {
        log.Info("Xendit status PAID, stopping checker");
        finish();
        return;
      } else if (r.code == 404) {
        log.Info("Status PAID from Webhook, stopping checker");
        finish();
        return;
      }
    }
  });
}

base::Error Controller::sendIndicatorToBridge(bool loop1, bool loop2, bool limit_top,
                                              bool limit_buttom, bool network, bool payment_reader,
                                              bool qr_reader, bool printer, bool button_1,
                                              bool button_2) {
  // Without network nothing is sent and an error is returned.
  if (!network) return base::Error("no internet connection");
  // %t writes true/false. limit_buttom is sent under the key "limit_down", and the key order
  // differs from the parameter order.
  const std::string message = base::Sprintf(
      "{\"loop_1\":%t,\"loop_2\":%t,\"payment_reader\":%t,\"qr_reader\":%t,\"printer\":%t,"
      "\"button_1\":%t,\"button_2\":%t,\"limit_top\":%t,\"limit_down\":%t,\"network\":%t}",
      loop1, loop2, payment_reader, qr_reader, printer, button_1, button_2, limit_top, limit_buttom,
      network);
  const nlohmann::json record = {
      {"tag", "INDICATOR"}, {"timestamp", getTimeStr()}, {"message", message}};
  if (auto err = apiClient->SendLog(gate.Get(&config::Gate::GateID), {record})) {
    return base::Error("error send data: " + err.text());
  }
  return base::Error();
}

}  // namespace control
