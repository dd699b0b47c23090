// The contactless prepaid-card (e-money) reader on a serial port.
//
// Every command and reply is one frame: start byte 0x02, a two-byte big-endian length, a code, a
// payload and an XOR check byte over everything after the start byte. A reply is not delimited
// by its length field but by silence: the reader's reading task hands over whatever arrived once
// the line has been quiet for one read time-out (Timings::readerSilence). Each operation is one
// command followed by one reply; the first three payload bytes of a reply are its status
// ("000000" is success), and failures carry that status as their error text ("011004").
//
// The reader key is a secret: it is sent to the reader but never written to a log, also not as
// part of a logged frame.
//
// Thread-safety: operations are issued by one caller at a time (the card service holds its lock
// around each); SetLogger, SetWaitTimeout, GetMID and GetTID may be called from any task. The
// reading task calls the error callback for every failed port read. Destroying the reader stops
// its reading task and closes the port; no operation may be running then.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/task_group.h"
#include "base/timings.h"
#include "logger/sync.h"

namespace paymentreader {

class SerialPort;

enum class CardType : int {
  Unknown = 0,
  Rerurir = 1,
  Emoney = 2,
  Brizzi = 3,
  Tapcash = 4,
  Flazz = 5,
  DkiJak = 6,
  Nobu = 7,
  Megacash = 8,
  QR = 9,
  A = 65,
  Mifare = 77,
};

// The display name of a card type ("BCA FLAZZ Card"); "Invalid CardType" for values the reader
// does not define.
std::string_view String(CardType t);

// Date-times of commands and records: local clock time, whole seconds.
using TimePoint = std::chrono::system_clock::time_point;

// "2025-01-14 09:05:07", local time.
std::string FormatDateTime(TimePoint t);

// A card on the reader, as a balance check reports it.
struct CardInfo {
  CardType Type = CardType::Unknown;
  std::string Number;  // 16 lower-case hex digits
  std::uint32_t Balance = 0;

  bool operator==(const CardInfo&) const = default;
  auto goFields() const {
    return std::tuple{base::Field("Type", Type), base::Field("Number", Number),
                      base::Field("Balance", Balance)};
  }
};

// The reader's record of a deduction (not the gate's transaction record). Card payments fill
// the card fields, QR payments (type QR) the QR fields.
struct Transaction {
  std::string Raw;  // hex of the reply payload after the status: the settlement record
  paymentreader::CardType CardType = paymentreader::CardType::Unknown;
  std::string MID;  // 16 hex digits
  std::string TID;  // 8 hex digits
  TimePoint DateTime{};
  std::uint32_t DeductAmount = 0;
  std::string CardNumber;
  std::uint32_t RemainBalance = 0;
  std::uint32_t Counter = 0;
  std::string TransactionLog;
  std::uint8_t QRPaymentType = 0;
  std::string OrderId;        // 44 hex digits
  std::string TransactionId;  // 72 hex digits
  std::string RFU;

  // Field for field: a repeated record is recognised by this.
  bool operator==(const Transaction&) const = default;
  auto goFields() const {
    return std::tuple{base::Field("Raw", Raw),
                      base::Field("CardType", CardType),
                      base::Field("MID", MID),
                      base::Field("TID", TID),
                      base::FieldValue("DateTime", FormatDateTime(DateTime)),
                      base::Field("DeductAmount", DeductAmount),
                      base::Field("CardNumber", CardNumber),
                      base::Field("RemainBalance", RemainBalance),
                      base::Field("Counter", Counter),
                      base::Field("TransactionLog", TransactionLog),
                      base::Field("QRPaymentType", QRPaymentType),
                      base::Field("OrderId", OrderId),
                      base::Field("TransactionId", TransactionId),
                      base::Field("RFU", RFU)};
  }
};

// --- Wire format. Pure functions, shared by the reader, the tests and the fuzz target. ---

using Bytes = std::vector<std::uint8_t>;

// Lower-case hex of `bytes`.
std::string Hex(std::span<const std::uint8_t> bytes);
// Bytes of a hex text; an odd length or a non-hex character fails. The error never quotes the
// text: it may be the reader key.
base::Result<Bytes> DecodeHex(std::string_view text);

// XOR of `bytes`.
std::uint8_t calcLRC(std::span<const std::uint8_t> bytes);

// A command frame for `code` (3 bytes) and `payload`.
Bytes EncodeFrame(std::span<const std::uint8_t> code, std::span<const std::uint8_t> payload);

// A reply frame taken apart: the reply code and the payload between it and the check byte.
struct Reply {
  std::uint8_t resp = 0;
  Bytes payload;
};
// Checks the length (at least 5 bytes) and the check byte ("invalid LRC (%d != %d)", received
// byte first).
base::Result<Reply> DecodeFrame(std::span<const std::uint8_t> frame);

// The six hex digits of a payload's status; fails when the payload is shorter than 3 bytes.
base::Result<std::string> StatusOf(std::span<const std::uint8_t> payload);

// The 7 packed decimal bytes of a local date-time: day, month, year (4 digits), hour, minute,
// second.
std::array<std::uint8_t, 7> PackDateTime(TimePoint t);
// Reads them back as local time; fails on a non-decimal digit, an impossible date or time, or a
// year outside the clock's range.
base::Result<TimePoint> ParseDateTime(std::span<const std::uint8_t> packed);

// Field readers of a reply payload (status included). Each fails, without reading past the
// end, when the payload is shorter than its fields.
struct Identity {
  std::string MID;
  std::string TID;
};
base::Result<Identity> ParseInitReply(std::span<const std::uint8_t> payload);
base::Result<CardInfo> ParseCardInfo(std::span<const std::uint8_t> payload);
// A success record of a deduct or last-transaction reply.
base::Result<Transaction> ParseTransaction(std::span<const std::uint8_t> payload);
// The fields that a refused deduct carries: card type and number with "011004"; those and the
// amount the reader expects with "011010". Fields beyond the end of the payload stay empty.
Transaction ParseDeductRefusal(std::string_view status, std::span<const std::uint8_t> payload);

// --- The reader. ---

struct ReaderOptions {
  base::Timings timings{};
  // The clock of the date-times sent with commands; the system clock when empty. Tests fix it
  // to compare frames byte for byte.
  std::function<TimePoint()> now;
};

// What a deduct ended with: the record (also partly filled for some refusals), the reply
// payload when a reply came, and the error (a status text such as "011004", "read timeout",
// "0x02"). `fallback` marks a record that is the reader's last transaction rather than the reply
// to this command: it may be an older deduction.
struct DeductResult {
  Transaction trx;
  Bytes payload;
  base::Error err;
  bool fallback = false;
};

// Whether a deduct failure is one of the reader's own refusals ("011001" and the statuses of its
// refusal table but "011005"): the card was not charged by this command. Any other failure (no
// reply, an interrupted debit, a status the reader does not list) leaves open whether it was.
bool IsDeductRefusal(const base::Error& err);

class Reader {
 public:
  using ErrorCallback = std::function<void(const base::Error&)>;

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Where commands, replies and errors are logged. Until set, a console-only "STI" logger.
  void SetLogger(logger::LoggerSync& log);
  // Card wait time sent with the balance and deduct commands (default 5).
  void SetWaitTimeout(std::uint16_t t);
  // Identifiers reported at initialisation; empty before.
  std::string GetMID() const;
  std::string GetTID() const;

  // Each operation takes an optional stop token: a stopped wait ends the operation at once with
  // an error.

  // EF0101: sends the key (hex text) and keeps the merchant and terminal ids of the reply.
  base::Error Initialize(const std::string& initKey, std::stop_token stop = {});
  // EF0102: the card on the reader. A lost or corrupt reply is "read timeout".
  base::Result<CardInfo> CheckBalance(std::stop_token stop = {});
  // EF0103: charges `amount`. A lost or unusable reply is answered by the reader's last
  // transaction (GetLastTransaction); whether that record is this deduction is the caller's to
  // decide.
  DeductResult Deduct(std::uint32_t amount, std::stop_token stop = {});
  // EF0105: the reader's last transaction.
  base::Result<Transaction> GetLastTransaction(std::stop_token stop = {});
  // EF0104: drops a pending automatic correction.
  base::Error CancelDeductCorrection(std::stop_token stop = {});

 private:
  friend base::Result<std::unique_ptr<Reader>> NewReader(const std::string&, ErrorCallback,
                                                         ReaderOptions);
  Reader(std::unique_ptr<SerialPort> port, ErrorCallback errorCb, ReaderOptions options);

  logger::LoggerSync& log() const { return *log_.load(); }
  void readLoop(std::stop_token stop);
  // Sends one command; `secret` keeps the payload out of the log.
  base::Error write(std::string_view cmd, std::string_view data, std::stop_token stop,
                    bool secret = false);
  void clearBuffer(std::stop_token stop);
  base::Result<Reply> read(std::stop_token stop);
  // Write and read of one command; a write error comes back as it is.
  base::Result<Reply> exchange(std::string_view cmd, std::string_view data, std::stop_token stop);
  std::string commandTime() const;

  const std::unique_ptr<SerialPort> port_;
  const ErrorCallback errorCb_;
  const base::Millis readTimeout_;
  const base::Millis writeDelay_;
  const std::function<TimePoint()> now_;
  std::atomic<logger::LoggerSync*> log_;
  std::atomic<std::uint16_t> waitTimeout_{5};

  mutable std::mutex idMu_;
  std::string mid_;  // guarded by idMu_
  std::string tid_;  // guarded by idMu_

  // Replies, handed from the reading task to a waiting read only.
  base::Channel<Bytes> ch_{0};
  // Bytes of the reply being collected by the reading task.
  std::mutex pendingMu_;
  Bytes pending_;  // guarded by pendingMu_

  // Last member: the reading task stops before anything it uses goes away.
  base::TaskGroup tasks_;
};

// Opens the port (the port's own error is returned when that fails, and no task starts) and
// starts the reading task. `errorCb` receives every failed port read, on the reading task.
base::Result<std::unique_ptr<Reader>> NewReader(const std::string& serialPort,
                                                Reader::ErrorCallback errorCb,
                                                ReaderOptions options = {});

}  // namespace paymentreader

// A card type prints as its name.
template <>
struct base::GoFormatter<paymentreader::CardType> {
  static void Format(std::string& out, const paymentreader::CardType& t, const FormatSpec& spec) {
    if (spec.verb == 'd') {
      out += std::to_string(static_cast<int>(t));
    } else {
      out += paymentreader::String(t);
    }
  }
};
