/*
 * Drives the payment reader over a serial port. Each command is hex text turned into bytes and
 * framed with a start byte, two length bytes and an XOR check byte. It goes out after a fixed
 * delay and a drain of stale input. A task started by NewReader reads the port, gathers bytes
 * until a read returns none, and hands the gathered frame to a read waiting on a channel with the
 * reply time-out. Every operation checks the reply's response byte and three-byte status, then
 * parses identity, card info or a transaction record from fixed offsets. Deduct falls back on the
 * last-transaction query when its own reply cannot be used.
 */
#include "paymentreader/paymentreader.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "paymentreader/serial.h"

namespace paymentreader {
namespace {

// Opens every frame; EncodeFrame and DecodeFrame leave it out of the check byte.
constexpr std::uint8_t kStartByte = 0x02;
// Command codes stay hex text until write decodes them into the frame's code bytes, ahead of the
// payload.
constexpr std::string_view kCmdInitialize = "EF0101";
constexpr std::string_view kCmdCheckBalance = "EF0102";
constexpr std::string_view kCmdDeduct = "EF0103";
constexpr std::string_view kCmdCancelCorrection = "EF0104";
constexpr std::string_view kCmdLastTransaction = "EF0105";
// The failure of a last-transaction query that the reader answered with a failure status.
constexpr std::string_view kLastTransactionRefused = "get last transaction error ";
// The first three payload bytes as StatusOf renders them: six lowercase hex digits.
constexpr std::string_view kStatusOk = "000000";

// Payload sizes (status included) that the operations read.
constexpr std::size_t kStatusSize = 3;
// Status, then MID in bytes 3 to 10 and TID in bytes 11 to 14.
constexpr std::size_t kInitSize = 15;
// Status, card type at byte 3, card number in bytes 4 to 11, big-endian balance in bytes 12 to 15.
constexpr std::size_t kCardInfoSize = 16;
constexpr std::size_t kRecordHeadSize = 23;  // status, type, MID, TID, date-time
// Card record after the head: number 23 to 30, amount 31 to 34, balance 35 to 38, counter 39 to
// 42, then a free-length log.
constexpr std::size_t kCardRecordSize = 43;  // ... card number, amount, balance, counter
constexpr std::size_t kQRRecordSize = 87;    // ... QR type, amount, order id, transaction id, 1

// The logger every reader starts with, until SetLogger points it elsewhere.
logger::LoggerSync& DefaultLog() {
  // Never destroyed: the reading task may log until the process ends.
  static logger::LoggerSync& log = *new logger::LoggerSync("STI", false);
  return log;
}

// Names both sizes, e.g. "reply payload too short (10 bytes, need 16)".
base::Error ShortPayload(std::size_t size, std::size_t need) {
  return base::Error(base::Sprintf("reply payload too short (%d bytes, need %d)", size, need));
}

// Most significant byte first: bytes 00 00 13 88 give 5000. The callers check the payload size
// before reading at `at`.
std::uint32_t BigEndian32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Half-open range as two lowercase hex digits per byte, so bytes 4 to 12 give a 16-character text.
std::string HexRange(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
  return Hex(b.subspan(from, to - from));
}

// Tens digit in the high nibble, units in the low one: 47 gives 0x47. Only the last two decimal
// digits are kept, which is why PackDateTime splits the year first.
std::uint8_t Bcd(int v) {
  return static_cast<std::uint8_t>(((v / 10) % 10) << 4 | (v % 10));
}

// Whether the payload is long enough for the record its type announces.
std::size_t RecordSize(std::span<const std::uint8_t> payload) {
  // A payload shorter than the head asks for the head size, so the caller's size check fails
  // before byte 3 is read. Otherwise the type byte picks 87 bytes for QR and 43 for a card.
  if (payload.size() < kRecordHeadSize) return kRecordHeadSize;
  return static_cast<CardType>(payload[3]) == CardType::QR ? kQRRecordSize : kCardRecordSize;
}

// The status of a debit the reader was interrupted in.
constexpr std::string_view kInterrupted = "011005";

// Deduct refusals and what each logs. "011001" logs its raw data instead.
struct Refusal {
  std::string_view status;
  std::string_view log;
};
// Deduct checks these in turn to pick the log line and the returned status. The interrupted status
// is listed here for its log line, though IsDeductRefusal leaves it out.
constexpr Refusal kDeductRefusals[] = {
    {"011002", "wait card timeout"},
    {"011003", "reader initialization failed (incorrect key)"},
    {"011004", "not enough card balance"},
    {"011005", "reader found lost contact on card transaction / interrupted transaction"},
    {"011006", "reader expected card from previous transaction (for auto correction purpose)"},
    {"011007", "deduct interval less than n second (default 2 sec)"},
    {"011009", "BNI Inactive Card"},
    {"011010",
     "reader expected same deduct amount from previous transaction (for auto correctionpurpose)"},
};

}  // namespace

// No error is no refusal. "011001" and each listed status except the interrupted one are refusals.
// Any other error is not one: a lost reply, "0x02", or an unlisted status.
bool IsDeductRefusal(const base::Error& err) {
  if (!err) return false;
  // Checked apart because it is not in the table.
  if (err.text() == "011001") return true;
  // An interrupted debit lost the card in the middle of it: the card may have been charged.
  if (err.text() == kInterrupted) return false;
  for (const Refusal& r : kDeductRefusals) {
    if (err.text() == r.status) return true;
  }
  return false;
}

namespace {

// Emits `size` bytes, most significant first: 5000 with size 4 gives 00 00 13 88, and 1 with size
// 2 gives 00 01. Higher bytes beyond `size` are dropped.
Bytes BigEndianBytes(std::uint32_t v, int size) {
  Bytes out;
  for (int i = size - 1; i >= 0; --i)
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

}  // namespace

// The type names passed on to the callbacks. A byte outside the enum falls out of the switch to
// "Invalid CardType".
std::string_view String(CardType t) {
  switch (t) {
    case CardType::Unknown:
      return "Unknown";
    case CardType::Rerurir:
      return "Rerurir Prepaid Card";
    case CardType::Emoney:
      return "MANDIRI eMoney Card";
    case CardType::Brizzi:
      return "BRI BRIZZI Card";
    case CardType::Tapcash:
      return "BNI Tapcash Card";
    case CardType::Flazz:
      return "BCA FLAZZ Card";
    case CardType::DkiJak:
      return "DKI JakCard";
    case CardType::Nobu:
      return "NOBU Card";
    case CardType::Megacash:
      return "MEGA MegaCash Card";
    case CardType::QR:
      return "QR Payment";
    case CardType::A:
      return "A";
    case CardType::Mifare:
      return "Mifare";
  }
  return "Invalid CardType";
}

// Local time, as "YYYY-MM-DD HH:MM:SS".
std::string FormatDateTime(TimePoint t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// --- Wire format. ---

std::string Hex(std::span<const std::uint8_t> bytes) {
  // Lowercase digits, so statuses rendered here compare equal to kStatusOk and the refusal texts.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// Accepts either case. An odd length is rejected before the loop could read past the end. Empty
// text gives no bytes, which is the payload of the last-transaction and cancel commands.
base::Result<Bytes> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return base::Fail("invalid hex text: odd length");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid hex text: not a hex digit");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// XOR of every byte. An empty span gives 0.
std::uint8_t calcLRC(std::span<const std::uint8_t> bytes) {
  std::uint8_t x = 0;
  for (const std::uint8_t b : bytes)
    x ^= b;
  return x;
}

// The length counts code and payload only, high byte first, and the check byte covers everything
// after the start byte. A 3-byte code with a 9-byte payload gives length 00 0c and a 16-byte
// frame.
Bytes EncodeFrame(std::span<const std::uint8_t> code, std::span<const std::uint8_t> payload) {
  const std::size_t length = code.size() + payload.size();
  Bytes frame;
  frame.reserve(length + 4);
  frame.push_back(kStartByte);
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.push_back(static_cast<std::uint8_t>(length));
  frame.insert(frame.end(), code.begin(), code.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  frame.push_back(calcLRC(std::span(frame).subspan(1)));
  return frame;
}

// Five bytes is the least a frame can hold: start byte, two length bytes, the response byte and
// the check byte. The payload is everything between the response byte and the check byte.
base::Result<Reply> DecodeFrame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 5)
    return base::Fail(base::Sprintf("reply frame too short (%d bytes)", frame.size()));
  const std::uint8_t received = frame.back();
  const std::uint8_t computed = calcLRC(frame.subspan(1, frame.size() - 2));
  if (received != computed)
    return base::Fail(base::Sprintf("invalid LRC (%d != %d)", received, computed));
  return Reply{frame[3], Bytes(frame.begin() + 4, frame.end() - 1)};
}

// Six hex digits from the first three bytes. A shorter payload is an error rather than a status.
base::Result<std::string> StatusOf(std::span<const std::uint8_t> payload) {
  if (payload.size() < kStatusSize) return base::Fail(ShortPayload(payload.size(), kStatusSize));
  return Hex(payload.first(kStatusSize));
}

// Local time as seven BCD bytes: day, month, century, year within the century, hour, minute,
// second. Minute 7 becomes 0x07 and 45 becomes 0x45.
std::array<std::uint8_t, 7> PackDateTime(TimePoint t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  const int year = tm.tm_year + 1900;
  return {Bcd(tm.tm_mday), Bcd(tm.tm_mon + 1), Bcd(year / 100), Bcd(year % 100),
          Bcd(tm.tm_hour), Bcd(tm.tm_min),     Bcd(tm.tm_sec)};
}

// The inverse of PackDateTime. It rejects nibbles above 9, impossible dates such as day 31 of
// month 4 (through year_month_day), and times past 23:59:59.
base::Result<TimePoint> ParseDateTime(std::span<const std::uint8_t> packed) {
  const auto invalid = [&] { return base::Fail("invalid date-time " + Hex(packed)); };
  if (packed.size() != 7) return invalid();
  int v[7];
  for (std::size_t i = 0; i < 7; ++i) {
    const int hi = packed[i] >> 4, lo = packed[i] & 0x0f;
    if (hi > 9 || lo > 9) return invalid();
    v[i] = hi * 10 + lo;
  }
  const int day = v[0], month = v[1], year = v[2] * 100 + v[3], hour = v[4], minute = v[5],
            second = v[6];
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid();
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = month - 1;
  tm.tm_year = year - 1900;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime decide whether daylight saving applies to the reader's local time.
  tm.tm_isdst = -1;
  const std::time_t s = std::mktime(&tm);
  // The clock counts nanoseconds and spans only a few centuries around 1970.
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  if (s < duration_cast<seconds>(TimePoint::min().time_since_epoch()).count() + 1 ||
      s > duration_cast<seconds>(TimePoint::max().time_since_epoch()).count() - 1)
    return invalid();
  return std::chrono::system_clock::from_time_t(s);
}

// MID is 16 hex characters and TID is 8, taken after the status.
base::Result<Identity> ParseInitReply(std::span<const std::uint8_t> payload) {
  if (payload.size() < kInitSize) return base::Fail(ShortPayload(payload.size(), kInitSize));
  return Identity{HexRange(payload, 3, 11), HexRange(payload, 11, 15)};
}

// The type byte is cast without a check; a value outside the enum shows as "Invalid CardType"
// through String.
base::Result<CardInfo> ParseCardInfo(std::span<const std::uint8_t> payload) {
  if (payload.size() < kCardInfoSize)
    return base::Fail(ShortPayload(payload.size(), kCardInfoSize));
  return CardInfo{static_cast<CardType>(payload[3]), HexRange(payload, 4, 12),
                  BigEndian32(payload, 12)};
}

// RecordSize is checked first, so every fixed offset below is in range. A date that does not parse
// fails the whole record. Raw holds the payload without its status.
base::Result<Transaction> ParseTransaction(std::span<const std::uint8_t> payload) {
  const std::size_t need = RecordSize(payload);
  if (payload.size() < need) return base::Fail(ShortPayload(payload.size(), need));
  auto when = ParseDateTime(payload.subspan(16, 7));
  if (!when) return base::Fail(when.error());

  Transaction t;
  t.Raw = Hex(payload.subspan(3));
  t.CardType = static_cast<CardType>(payload[3]);
  t.MID = HexRange(payload, 4, 12);
  t.TID = HexRange(payload, 12, 16);
  t.DateTime = *when;
  if (t.CardType == CardType::QR) {
    t.QRPaymentType = payload[23];
    t.DeductAmount = BigEndian32(payload, 24);
    t.OrderId = HexRange(payload, 28, 50);
    t.TransactionId = HexRange(payload, 50, 86);
    t.RFU = Hex(payload.subspan(87));  // byte 86 is not decoded
  } else {
    t.CardNumber = HexRange(payload, 23, 31);
    t.DeductAmount = BigEndian32(payload, 31);
    t.RemainBalance = BigEndian32(payload, 35);
    t.Counter = BigEndian32(payload, 39);
    // Whatever follows the counter, possibly nothing.
    t.TransactionLog = Hex(payload.subspan(43));
  }
  return t;
}

// Only these two statuses carry card details; any other status gives an empty record. Each field
// is read only when the payload is long enough for it. The amount, for "011010" alone, comes from
// bytes 13 to 16.
Transaction ParseDeductRefusal(std::string_view status, std::span<const std::uint8_t> payload) {
  Transaction t;
  if (status != "011004" && status != "011010") return t;
  if (payload.size() >= 4) t.CardType = static_cast<CardType>(payload[3]);
  if (payload.size() >= 12) t.CardNumber = HexRange(payload, 4, 12);
  if (status == "011010" && payload.size() >= 17) t.DeductAmount = BigEndian32(payload, 13);
  return t;
}

// --- The reader. ---

Reader::Reader(std::unique_ptr<SerialPort> port, ErrorCallback errorCb, ReaderOptions options)
    : port_(std::move(port)),
      errorCb_(std::move(errorCb)),
      readTimeout_(options.timings.readerReply),
      writeDelay_(options.timings.readerWriteDelay),
      now_(options.now ? std::move(options.now) : [] { return std::chrono::system_clock::now(); }),
      log_(&DefaultLog()) {}

// The reading task uses the port and the channel, so it is joined before those members are
// destroyed.
Reader::~Reader() {
  tasks_.join();
}

// Atomic, so the reading task picks up the new logger without a lock.
void Reader::SetLogger(logger::LoggerSync& log) {
  log_.store(&log);
}

// Read when each CheckBalance or Deduct builds its data, and sent as two big-endian bytes.
void Reader::SetWaitTimeout(std::uint16_t t) {
  waitTimeout_.store(t);
}

// Under idMu_, since Initialize sets MID and TID while other tasks may read them.
std::string Reader::GetMID() const {
  std::lock_guard lock(idMu_);
  return mid_;
}

std::string Reader::GetTID() const {
  std::lock_guard lock(idMu_);
  return tid_;
}

// Bytes from reads that return data pile up in pending_. A read that returns nothing ends the
// reply. When no read is waiting, try_push fails and the bytes stay until more arrive or the next
// command's clearBuffer drops them.
void Reader::readLoop(std::stop_token stop) {
  std::uint8_t buf[1024];
  while (!stop.stop_requested()) {
    const auto n = port_->Read(buf, stop);
    if (stop.stop_requested()) return;
    if (!n) {
      log().Errorf("Read serial error: %v", n.error());
      if (errorCb_) errorCb_(n.error());
      // A port that keeps failing (the device is gone) fails every read at once; pausing one
      // read time-out keeps this task and the error handler from spinning on it.
      base::SleepFor(stop, port_->readTimeout());
      continue;
    }
    std::lock_guard lock(pendingMu_);
    if (*n > 0) {
      pending_.insert(pending_.end(), buf, buf + *n);
    } else if (!pending_.empty() && ch_.try_push(pending_)) {
      // Silence ends the reply; it is handed over only to a read that is waiting now.
      pending_.clear();
    }
  }
}

// Reads the port directly until a read returns nothing or fails, then drops what the reading task
// holds.
void Reader::clearBuffer(std::stop_token stop) {
  std::uint8_t buf[1024];
  for (;;) {
    const auto n = port_->Read(buf, stop);
    if (!n || *n == 0) break;
  }
  // Whatever the reading task collected is an answer nobody waited for. Left there it would be
  // glued to the front of this command's reply and break it; a late deduct reply would then
  // also spoil the last-transaction query that recovers it.
  std::lock_guard lock(pendingMu_);
  pending_.clear();
}

// Order: delay, drain, encode, send, log. The frame is logged even when the port write failed, and
// that error is returned. A stop during the delay sends nothing.
base::Error Reader::write(std::string_view cmd, std::string_view data, std::stop_token stop,
                          bool secret) {
  log().Infof("Write command delay %d ms", writeDelay_.count());
  if (!base::SleepFor(stop, writeDelay_)) return base::Error("write stopped");
  log().Info("Write command clear buffer");
  clearBuffer(stop);

  auto code = DecodeHex(cmd);
  if (!code) return code.error();
  auto payload = DecodeHex(data);
  if (!payload) return payload.error();
  const Bytes frame = EncodeFrame(*code, *payload);
  base::Error err = port_->Write(frame);
  if (secret) {
    // Header and code only: the payload and the check byte would give the key away.
    log().Infof("Send: %s%s", Hex(std::span(frame).first(6)),
                std::string(2 * (payload->size() + 1), '*'));
  } else {
    log().Infof("Send: %s", Hex(frame));
  }
  return err;
}

// Waits for a frame from the reading task until the reply time-out. A stop is told apart from a
// time-out. The frame is logged before decoding, so a corrupt one still shows in the log.
base::Result<Reply> Reader::read(std::stop_token stop) {
  auto frame = ch_.pop(stop, std::chrono::steady_clock::now() + readTimeout_);
  if (!frame) return base::Fail(stop.stop_requested() ? "read stopped" : "read response timeout");
  log().Infof("Recv: %s", Hex(*frame));
  return DecodeFrame(*frame);
}

// A failed write returns its error without waiting for a reply.
base::Result<Reply> Reader::exchange(std::string_view cmd, std::string_view data,
                                     std::stop_token stop) {
  if (base::Error err = write(cmd, data, stop)) return base::Fail(std::move(err));
  return read(stop);
}

// Seven BCD bytes as 14 hex characters, the prefix of the CheckBalance and Deduct data.
std::string Reader::commandTime() const {
  return Hex(PackDateTime(now_()));
}

// The key is the payload, masked in the log. MID and TID change only on a reply with response 0,
// status ok and a full payload, so a failed attempt keeps the earlier ids.
base::Error Reader::Initialize(const std::string& initKey, std::stop_token stop) {
  // A failed write is not returned: the missing reply ends the operation.
  if (base::Error err = write(kCmdInitialize, initKey, stop, /*secret=*/true))
    log().Errorf("error: %v", err);
  auto reply = read(stop);
  if (!reply) return reply.error();
  auto status = StatusOf(reply->payload);
  if (!status) return status.error();
  if (reply->resp != 0 || *status != kStatusOk)
    return base::Error(
        base::Sprintf("initializing response error (resp=%d, status=%s)", reply->resp, *status));
  auto id = ParseInitReply(reply->payload);
  if (!id) return id.error();
  std::lock_guard lock(idMu_);
  mid_ = id->MID;
  tid_ = id->TID;
  return {};
}

base::Result<CardInfo> Reader::CheckBalance(std::stop_token stop) {
  // Time, then the wait time-out as two bytes: a wait time-out of 1 adds "0001".
  const std::string data = commandTime() + Hex(BigEndianBytes(waitTimeout_.load(), 2));
  if (base::Error err = write(kCmdCheckBalance, data, stop)) return base::Fail(std::move(err));
  auto reply = read(stop);
  if (!reply) {
    // Callers tell a missing card reply by this one text; the cause stays in the log.
    log().Errorf("error: %v", reply.error());
    return base::Fail("read timeout");
  }
  auto status = StatusOf(reply->payload);
  if (!status) return base::Fail(status.error());
  if (reply->resp != 0 || *status != kStatusOk)
    return base::Fail(
        base::Sprintf("check balance error (resp=%d, status=%s)", reply->resp, *status));
  return ParseCardInfo(reply->payload);
}

// Data is time, amount as four bytes, then the wait time-out: amount 5000 with wait 1 adds
// "00001388" and "0001".
DeductResult Reader::Deduct(std::uint32_t amount, std::stop_token stop) {
  const std::string data =
      commandTime() + Hex(BigEndianBytes(amount, 4)) + Hex(BigEndianBytes(waitTimeout_.load(), 2));
  // The reader's last transaction stands in for a reply that was lost or unusable. When that
  // query fails too, the result is `failed`, or the query's own error when there is none.
  auto recover = [&](Bytes payload, std::optional<base::Error> failed) -> DeductResult {
    auto last = GetLastTransaction(stop);
    if (!last) {
      log().Errorf("failed to get last transaction. Error: %v", last.error());
      return {{}, std::move(payload), failed ? std::move(*failed) : last.error()};
    }
    return {std::move(*last), std::move(payload), {}, true};
  };

  // No error of its own is given here, so if the query fails too, the query's error is returned.
  if (base::Error err = write(kCmdDeduct, data, stop)) {
    log().Errorf("error: %v", err);
    return recover({}, std::nullopt);
  }
  auto reply = read(stop);
  if (!reply) {
    log().Errorf("error: %v", reply.error());
    return recover({}, base::Error("read timeout"));
  }
  Bytes payload = std::move(reply->payload);
  // Response 2 is taken up with the query; if that fails the error is "0x02".
  if (reply->resp == 2) {
    log().Errorf("deduct response error (resp=2), raw data: %s", Hex(payload));
    return recover(std::move(payload), base::Error("0x02"));
  }
  auto status = StatusOf(payload);
  // A payload too short for a status is treated like a lost reply.
  if (!status) {
    log().Errorf("error: %v", status.error());
    return recover(std::move(payload), base::Error("read timeout"));
  }

  if (*status == kStatusOk) {
    log().Info("Deduct successful");
  } else if (*status == "011001") {
    log().Errorf("general error, raw data: %s", Hex(payload));
    return {{}, std::move(payload), base::Error(*status)};
  } else {
    for (const Refusal& r : kDeductRefusals) {
      if (*status != r.status) continue;
      log().Error(r.log);
      // Only "011004" and "011010" bring card details; the interrupted status and the others come
      // with an empty record.
      return {ParseDeductRefusal(*status, payload), std::move(payload), base::Error(*status)};
    }
    log().Errorf("unhenlded error. Raw data from reader: %s", Hex(payload));
    // A status the reader does not list is no success, also when a record-sized payload comes
    // with it: counting it as a payment would let the vehicle out unpaid. Whether the card was
    // charged is for the caller to settle with the reader's last transaction.
    return {{}, std::move(payload), base::Error(*status)};
  }

  // A record that parses is returned as is; its amount and ids are left for the caller to check.
  auto trx = ParseTransaction(payload);
  if (trx) return {std::move(*trx), std::move(payload), {}};
  // A payload of full size that still failed has failed on its date.
  if (payload.size() >= RecordSize(payload))
    log().Errorf("error parsing time, raw data: %s", Hex(payload));
  log().Errorf("error: %v", trx.error());
  auto last = GetLastTransaction(stop);
  if (!last) {
    log().Errorf("failed to get last transaction. Error: %v", last.error());
    // The reader reported the deduction done; the record is kept as it came.
    Transaction raw;
    raw.Raw = Hex(payload);
    return {std::move(raw), std::move(payload), {}};
  }
  return {std::move(*last), std::move(payload), {}, true};
}

// Sends no payload. A refusal's error text starts with kLastTransactionRefused; a lost reply or a
// bad record gives other texts.
base::Result<Transaction> Reader::GetLastTransaction(std::stop_token stop) {
  log().Info("Trying to get the last transaction");
  auto reply = exchange(kCmdLastTransaction, "", stop);
  if (!reply) return base::Fail(reply.error());
  auto status = StatusOf(reply->payload);
  if (!status) return base::Fail(status.error());
  if (reply->resp != 0 || *status != kStatusOk)
    return base::Fail(
        base::Sprintf("%s(resp=%d, status=%s)", kLastTransactionRefused, reply->resp, *status));
  auto trx = ParseTransaction(reply->payload);
  if (!trx) return trx;
  log().Info("Retrieved deduct via fallback (GetLastTransaction)");
  return trx;
}

// Succeeds only on response 0 with status ok.
base::Error Reader::CancelDeductCorrection(std::stop_token stop) {
  auto reply = exchange(kCmdCancelCorrection, "", stop);
  if (!reply) return reply.error();
  auto status = StatusOf(reply->payload);
  if (!status) return status.error();
  if (reply->resp != 0 || *status != kStatusOk)
    return base::Error(
        base::Sprintf("cancel deduct error (resp=%d, status=%s)", reply->resp, *status));
  return {};
}

base::Result<std::unique_ptr<Reader>> NewReader(const std::string& serialPort,
                                                Reader::ErrorCallback errorCb,
                                                ReaderOptions options) {
  // The reader's silence setting goes to the port, which ends each reply the reading task
  // collects.
  auto port = SerialPort::Open(serialPort, options.timings.readerSilence);
  if (!port) return base::Fail(port.error());
  std::unique_ptr<Reader> reader(
      new Reader(std::move(*port), std::move(errorCb), std::move(options)));
  // The reading task starts only once the reader is built. It gets a raw pointer, which stays
  // valid because the destructor joins tasks_.
  reader->tasks_.spawn([r = reader.get()](std::stop_token stop) { r->readLoop(stop); });
  return reader;
}

}  // namespace paymentreader
