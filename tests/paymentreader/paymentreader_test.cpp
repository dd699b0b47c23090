/*
 * Tests a serial payment-card reader client at two levels: the pure wire helpers (hex text, frames
 * with a check byte, packed date-times, transaction and card-info records, refusal parsing), and a
 * Reader driven against a simulated device on a real line. The ReaderTest fixture opens the Reader
 * on the simulator's path with a fixed clock, so command frames carry a known date. It also routes
 * the Reader's log to a file that the tests read back. Each device test shapes or forces the
 * simulator's next replies, runs one Reader operation, then checks the result, the frames the
 * simulator received, its charge ledger and the logged lines.
 */
#include "paymentreader/paymentreader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "logger/sync.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/reader_setup.h"
#include "support/sim_reader.h"
#include "support/temp_dir.h"

namespace {
using testing_support::Eventually;
using testing_support::FixedReaderTime;
using testing_support::kReaderKey;
using testing_support::kReaderMid;
using testing_support::kReaderTid;
using testing_support::ReaderTimings;

using namespace std::chrono_literals;
using paymentreader::Bytes;
using paymentreader::CardType;
using paymentreader::Reader;
using testing_support::SimReader;
using Cmd = SimReader::Cmd;
using Shape = SimReader::Shape;

// Turns a hex literal into bytes for the tables below; a malformed literal is flagged as a test
// failure but yields empty bytes so the remaining cases still run.
Bytes H(std::string_view hex) {
  auto bytes = paymentreader::DecodeHex(hex);
  EXPECT_TRUE(bytes.has_value()) << hex;
  return bytes.value_or(Bytes{});
}

// Packed date-time laid out as day, month, year, hour, minute, second (14 January 2025 09:05:07),
// as the DateTimes cases confirm; seven bytes once decoded.
constexpr std::string_view kDate = "14012025090507";

// A card payment record: status, type 5, MID, TID, date, card number, amount 5000, remaining
// balance 50000, counter 7, a 4-byte log block.
std::string CardRecordHex(std::string_view status = "000000", std::string_view date = kDate) {
  // The record is 3 status bytes, 1 type byte, MID, TID, 7 date bytes, 8 card-number bytes and
  // three 4-byte numbers before the log block; 0x1388 is 5000 and 0xc350 is 50000, matching what
  // CardRecord expects. The first 86 hex digits (43 bytes) reach the end of the counter.
  return std::string(status) + "05" + std::string(kReaderMid) + std::string(kReaderTid) +
         std::string(date) + "6013500012345678" + "00001388" + "0000c350" + "00000007" + "deadbeef";
}

// A QR payment record: type 9, QR type 1, amount 5000, order id, transaction id, one undecoded
// byte and a reserved tail.
std::string QRRecordHex() {
  // Here 44 and 72 hex digits are 22 and 36 bytes. Status, type, ids, date, QR type, amount, order
  // id and transaction id together fill 86 bytes, so the "ff" byte sits at offset 86, ahead of the
  // "cafe" tail.
  return "00000009" + std::string(kReaderMid) + std::string(kReaderTid) + std::string(kDate) +
         "01" + "00001388" + std::string(44, 'a') + std::string(72, 'b') + "ff" + "cafe";
}

// --- Wire format. ---

TEST(ReaderWireTest, CardTypeNames) {
  const struct {
    int value;
    std::string_view name;
  } cases[] = {
      {0, "Unknown"},
      {1, "Rerurir Prepaid Card"},
      {2, "MANDIRI eMoney Card"},
      {3, "BRI BRIZZI Card"},
      {4, "BNI Tapcash Card"},
      {5, "BCA FLAZZ Card"},
      {6, "DKI JakCard"},
      {7, "NOBU Card"},
      {8, "MEGA MegaCash Card"},
      {9, "QR Payment"},
      {65, "A"},
      {77, "Mifare"},
      {10, "Invalid CardType"},
      {12, "Invalid CardType"},
      {64, "Invalid CardType"},
      {66, "Invalid CardType"},
      {76, "Invalid CardType"},
      {255, "Invalid CardType"},
  };
  // Names exist only for 0 through 9, 65 and 77. The neighbours 10, 64, 66, 76 and 255 probe the
  // gaps, and both String and the "%v" formatter must give the same text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(paymentreader::String(static_cast<CardType>(c.value)), c.name);
    EXPECT_EQ(base::Sprintf("%v", static_cast<CardType>(c.value)), c.name);
  }
}

TEST(ReaderWireTest, DecodeFrame) {
  const struct {
    std::string_view name, frame;
    std::string_view error;  // empty: decodes
    int resp;
    std::string_view payload;
  } cases[] = {
      {"status only", "0200040000000004", "", 0, "000000"},
      {"reply code, no payload", "0200010100", "", 1, ""},
      {"check byte off", "0200040000000005", "invalid LRC (5 != 4)", 0, ""},
      {"shorter than five bytes", "02000400", "reply frame too short (4 bytes)", 0, ""},
      {"empty", "", "reply frame too short (0 bytes)", 0, ""},
  };
  // An empty error string marks a case that must decode. In "check byte off" only the last byte
  // changes from 04 to 05, and the error reports the received byte against the expected one ("5 !=
  // 4").
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = H(c.frame);
    auto reply = paymentreader::DecodeFrame(frame);
    if (!c.error.empty()) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->resp, c.resp);
    EXPECT_EQ(paymentreader::Hex(reply->payload), c.payload);
  }
}

TEST(ReaderWireTest, EmptyCommandsAreSevenBytes) {
  // Both frames are seven bytes even with no payload. They differ only in the last command byte
  // and in the check byte that follows it.
  EXPECT_EQ(paymentreader::Hex(paymentreader::EncodeFrame(H("ef0104"), {})), "020003ef0104e9");
  EXPECT_EQ(paymentreader::Hex(paymentreader::EncodeFrame(H("ef0105"), {})), "020003ef0105e8");
}

TEST(ReaderWireTest, HexTextErrorsNeverQuoteTheText) {
  for (std::string_view text : {"abc", "zz112233", "00112233445566778899aabbccddeeGG"}) {
    SCOPED_TRACE(text);
    auto bytes = paymentreader::DecodeHex(text);
    ASSERT_FALSE(bytes);
    // Only the first two characters of each bad input are searched for in the error text, for
    // example "ab" of "abc". This keeps the check from matching short fragments by chance while
    // still catching any quoting of the input.
    EXPECT_EQ(bytes.error().text().find(text.substr(0, 2)), std::string::npos)
        << bytes.error().text();
  }
}

TEST(ReaderWireTest, DateTimes) {
  // Packing the fixed reader time must give exactly kDate, and the first table case checks the
  // reverse parse back to the same second.
  EXPECT_EQ(paymentreader::Hex(paymentreader::PackDateTime(FixedReaderTime())), kDate);

  using namespace std::chrono;
  const struct {
    std::string_view packed;
    bool ok;
    sys_seconds when;
  } cases[] = {
      {kDate, true, time_point_cast<seconds>(FixedReaderTime())},
      {"29022024235959", true, sys_days{year(2024) / February / 29} + 23h + 59min + 59s},
      {"29022025000000", false, {}},  // no leap day in 2025
      {"14132025090507", false, {}},  // month 13
      {"00012025090507", false, {}},  // day 0
      {"14012025240000", false, {}},  // hour 24
      {"14012025096000", false, {}},  // minute 60
      {"1a012025090507", false, {}},  // not a decimal digit
      {"01010000000000", false, {}},  // year 0: before the clock's range
      {"140120250905", false, {}},    // six bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packed);
    // Every listed invalid calendar or clock field, any non-digit and any length other than seven
    // bytes must make parsing fail rather than normalise the value; 29 February passes only in a
    // leap year.
    auto when = paymentreader::ParseDateTime(H(c.packed));
    ASSERT_EQ(when.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*when, c.when);
    }
  }
}

TEST(ReaderWireTest, CardRecord) {
  auto trx = paymentreader::ParseTransaction(H(CardRecordHex()));
  ASSERT_TRUE(trx) << trx.error().text();
  // Raw keeps the record as hex without its 3-byte status, which is why the first 6 hex digits are
  // dropped.
  EXPECT_EQ(trx->Raw, CardRecordHex().substr(6));
  EXPECT_EQ(trx->CardType, CardType::Flazz);
  EXPECT_EQ(trx->MID, kReaderMid);
  EXPECT_EQ(trx->TID, kReaderTid);
  EXPECT_EQ(trx->DateTime, FixedReaderTime());
  EXPECT_EQ(trx->CardNumber, "6013500012345678");
  EXPECT_EQ(trx->DeductAmount, 5000u);
  EXPECT_EQ(trx->RemainBalance, 50000u);
  EXPECT_EQ(trx->Counter, 7u);
  EXPECT_EQ(trx->TransactionLog, "deadbeef");
  // OrderId is empty for a card record; QR-only fields stay at their defaults.
  EXPECT_EQ(trx->OrderId, "");
}

TEST(ReaderWireTest, QRRecord) {
  auto trx = paymentreader::ParseTransaction(H(QRRecordHex()));
  ASSERT_TRUE(trx) << trx.error().text();
  EXPECT_EQ(trx->CardType, CardType::QR);
  EXPECT_EQ(trx->QRPaymentType, 1);
  EXPECT_EQ(trx->DeductAmount, 5000u);
  EXPECT_EQ(trx->OrderId, std::string(44, 'a'));
  EXPECT_EQ(trx->TransactionId, std::string(72, 'b'));
  // RFU takes the bytes after the skipped byte at offset 86, so "ff" appears in no field.
  EXPECT_EQ(trx->RFU, "cafe");  // byte 86 is skipped
  EXPECT_EQ(trx->CardNumber, "");
  EXPECT_EQ(trx->RemainBalance, 0u);
}

// Every reader of payload fields refuses a payload that ends before its last field.
TEST(ReaderWireTest, ShortPayloadsAreErrors) {
  const std::string card = CardRecordHex(), qr = QRRecordHex();
  using Parse = std::function<base::Error(const Bytes&)>;
  // Each parser is wrapped to return only its error, so records, card info, init replies and bare
  // statuses share one table; a default base::Error means success.
  const Parse record = [](const Bytes& p) {
    auto r = paymentreader::ParseTransaction(p);
    return r ? base::Error() : r.error();
  };
  const Parse cardInfo = [](const Bytes& p) {
    auto r = paymentreader::ParseCardInfo(p);
    return r ? base::Error() : r.error();
  };
  const Parse init = [](const Bytes& p) {
    auto r = paymentreader::ParseInitReply(p);
    return r ? base::Error() : r.error();
  };
  const Parse status = [](const Bytes& p) {
    auto r = paymentreader::StatusOf(p);
    return r ? base::Error() : r.error();
  };
  const struct {
    std::string_view name;
    Parse parse;
    std::string payload;
    std::string_view error;
  } cases[] = {
      {"card record, log block empty", record, card.substr(0, 86), ""},
      {"card record without its counter's last byte", record, card.substr(0, 84),
       "reply payload too short (42 bytes, need 43)"},
      {"record head only", record, card.substr(0, 44),
       "reply payload too short (22 bytes, need 23)"},
      {"QR record without its undecoded byte", record, qr.substr(0, 172),
       "reply payload too short (86 bytes, need 87)"},
      {"QR record, empty tail", record, qr.substr(0, 174), ""},
      {"record with a bad date", record, CardRecordHex("000000", "99012025090507"),
       "invalid date-time 99012025090507"},
      {"card info", cardInfo, "0000000560135000123456780000c3",
       "reply payload too short (15 bytes, need 16)"},
      {"init reply", init, "000000" + std::string(kReaderMid) + "8899aa",
       "reply payload too short (14 bytes, need 15)"},
      {"status", status, "0000", "reply payload too short (2 bytes, need 3)"},
  };
  // The payload strings are hex, so byte counts in the messages are half their length. For
  // example, card.substr(0, 84) is 42 bytes against the 43 needed through the counter, and 44
  // digits (22 bytes) stop one byte short of the full date.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Error err = c.parse(H(c.payload));
    EXPECT_EQ(err.text(), c.error);
    // Both the text and the truthiness of the error are checked, so a success must be an empty,
    // false error.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
  }
}

TEST(ReaderWireTest, DeductRefusalFields) {
  const std::string head = "056013500012345678";
  // For status 011004 the refusal carries the card type and number after the status.
  auto t = paymentreader::ParseDeductRefusal("011004", H("011004" + head));
  EXPECT_EQ(t.CardType, CardType::Flazz);
  EXPECT_EQ(t.CardNumber, "6013500012345678");

  // For 011010 a single byte follows the card number before the 4-byte amount, so 00001388 reads
  // as 5000.
  t = paymentreader::ParseDeductRefusal("011010", H("011010" + head + "00" + "00001388"));
  EXPECT_EQ(t.CardNumber, "6013500012345678");
  EXPECT_EQ(t.DeductAmount, 5000u);

  // Cut short: what is there is read, nothing beyond.
  t = paymentreader::ParseDeductRefusal("011010", H("01101005601350"));
  EXPECT_EQ(t.CardType, CardType::Flazz);
  EXPECT_EQ(t.CardNumber, "");
  EXPECT_EQ(t.DeductAmount, 0u);
}

// --- The reader against a simulated device. ---

class ReaderTest : public ::testing::Test {
 protected:
  // Turns on file output for the Reader's logger so Logged can read back what each operation
  // wrote.
  ReaderTest() { log.SetWriteFilesEnable("log_STI", "G1"); }

  // A reader on the simulator's line whose command clock stands at FixedReaderTime.
  void Open(base::Timings timings = ReaderTimings()) {
    // The port-error callback only counts calls; it is atomic because the Reader's reading task
    // may invoke it while the test thread reads the counter.
    auto r = paymentreader::NewReader(sim.path(), [this](const base::Error&) { ++portErrors; },
                                      {timings, [] { return FixedReaderTime(); }});
    ASSERT_TRUE(r) << r.error().text();
    reader = std::move(*r);
    reader->SetLogger(log);
  }

  // Reads the "STI" messages back from the log file each time, so every call sees all lines
  // written so far.
  std::vector<std::string> Logged() const {
    return testing_support::LogFile("G1", "log_STI").Messages("STI");
  }
  bool LoggedLine(const std::string& text) const {
    for (const auto& m : Logged())
      if (m == text) return true;
    return false;
  }
  // Every fixture-presented card uses the same type and number, so refusal and ledger checks can
  // compare against one card number.
  void PresentCard(std::uint32_t balance) {
    sim.PresentCard({CardType::Flazz, "6013500012345678", balance});
  }

  testing_support::TempDir dir;
  SimReader sim;
  logger::LoggerSync log{"STI", false};
  std::atomic<int> portErrors{0};
  // Members are destroyed in reverse order, so the Reader is torn down before the logger and
  // simulator it uses.
  std::unique_ptr<Reader> reader;
};

TEST_F(ReaderTest, CommandFramesAreByteExact) {
  Open();
  PresentCard(100000);
  const struct {
    std::string_view name;
    std::function<void(Reader&)> op;
    std::string_view frame;
  } cases[] = {
      {"initialize", [](Reader& r) { (void)r.Initialize(std::string(kReaderKey)); },
       "020013ef010100112233445566778899aabbccddeefffc"},
      {"check balance, wait 5", [](Reader& r) { (void)r.CheckBalance(); },
       "02000cef0102140120250905070005fe"},
      {"deduct 5000, wait 1",
       [](Reader& r) {
         r.SetWaitTimeout(1);
         (void)r.Deduct(5000);
       },
       "020010ef0103140120250905070000138800017c"},
      {"cancel deduct correction", [](Reader& r) { (void)r.CancelDeductCorrection(); },
       "020003ef0104e9"},
      {"last transaction", [](Reader& r) { (void)r.GetLastTransaction(); }, "020003ef0105e8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sim.Frames().size();
    // Each operation must put exactly one new frame on the line whatever its outcome. The
    // date-bearing frames embed kDate because the fixture's clock is fixed, and the deduct case
    // lowers the wait to 1 before sending.
    c.op(*reader);
    const auto frames = sim.Frames();
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(paymentreader::Hex(frames.back()), c.frame);
  }
}

TEST_F(ReaderTest, InitializeKeepsTheIdsAndNeverLogsTheKey) {
  Open();
  sim.SetKey(std::string(kReaderKey));
  EXPECT_EQ(reader->GetMID(), "");
  // Initialize returns a false error on success and only then are MID and TID set from the reply.
  ASSERT_FALSE(reader->Initialize(std::string(kReaderKey)));
  EXPECT_EQ(reader->GetMID(), kReaderMid);
  EXPECT_EQ(reader->GetTID(), kReaderTid);

  // With the simulator holding a different key, the reply status is 011003, which the Reader
  // reports with its resp and status.
  EXPECT_EQ(reader->Initialize("ffeeddccbbaa99887766554433221100").text(),
            "initializing response error (resp=0, status=011003)");

  // The logged send line keeps the frame header and replaces the 32 key digits plus the 2
  // check-byte digits with 34 asterisks. The loop below then confirms that neither key appears in
  // any line.
  EXPECT_TRUE(LoggedLine("Send: 020013ef0101" + std::string(34, '*')));
  for (const auto& line : Logged()) {
    EXPECT_EQ(line.find(kReaderKey), std::string::npos) << line;
    EXPECT_EQ(line.find("ffeeddccbbaa99887766554433221100"), std::string::npos) << line;
  }
}

TEST_F(ReaderTest, EveryCommandIsLoggedWithItsReply) {
  Open();
  PresentCard(7000);
  ASSERT_TRUE(reader->CheckBalance());
  // An operation logs exactly these four lines in this order. For a card presented with 7000, the
  // balance field of the reply payload is 0x1b58.
  const std::vector<std::string> expected = {
      "Write command delay 1 ms",
      "Write command clear buffer",
      "Send: 02000cef0102140120250905070005fe",
      "Recv: " +
          paymentreader::Hex(SimReader::ReplyFrame(0, H("00000005601350001234567800001b58"))),
  };
  EXPECT_EQ(Logged(), expected);
}

TEST_F(ReaderTest, CheckBalanceReadsTheCard) {
  Open();
  // A card type other than the fixture's confirms that type, number and balance all come from the
  // reply.
  sim.PresentCard({CardType::Mifare, "0102030405060708", 123456});
  auto card = reader->CheckBalance();
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(*card, (paymentreader::CardInfo{CardType::Mifare, "0102030405060708", 123456}));
}

// A reply is whatever arrives until the line is quiet for one silence interval.
TEST_F(ReaderTest, SilenceDelimitsReplies) {
  base::Timings t = ReaderTimings();
  t.readerSilence = 250ms;
  t.readerReply = 2s;
  Open(t);
  PresentCard(9000);

  // Four pieces 20 ms apart never leave the line quiet for the 250 ms silence, so they are read as
  // one reply.
  sim.ShapeNext(Cmd::kCheckBalance, Shape{.pieces = 4, .pieceGap = 20ms});
  auto card = reader->CheckBalance();
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(card->Balance, 9000u);

  // Two replies without a quiet gap between them are one frame, and it fails its check byte.
  const Bytes reply = SimReader::ReplyFrame(0, H("000000"));
  Bytes glued = reply;
  glued.insert(glued.end(), reply.begin(), reply.end());
  sim.ShapeNext(Cmd::kCancelCorrection, Shape{.raw = glued});
  // rfind(prefix, 0) == 0 is a starts-with test, used because the error text goes on to give the
  // two check bytes.
  EXPECT_EQ(reader->CancelDeductCorrection().text().rfind("invalid LRC (", 0), 0u);
}

// A reply that comes after its command gave up must not spoil the next exchange.
TEST_F(ReaderTest, LateReplyIsDroppedBeforeTheNextCommand) {
  Open();
  PresentCard(9000);
  // The lost reply ends the first call with a time-out.
  sim.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
  auto lost = reader->CheckBalance();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "read timeout");

  // A stale reply with balance 1 arrives after the command gave up.
  sim.SendRaw(SimReader::ReplyFrame(0, H("00000005601350001234567800000001")));
  // Let the reading task collect it as an unclaimed reply.
  std::this_thread::sleep_for(3 * ReaderTimings().readerSilence);

  // A balance of 9000 rather than 1 proves the stale frame was discarded before this exchange.
  auto card = reader->CheckBalance();
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(card->Balance, 9000u);
}

TEST_F(ReaderTest, ReplyFailuresOfEachOperation) {
  Open();
  PresentCard(9000);
  using Op = std::function<base::Error(Reader&)>;
  const Op balance = [](Reader& r) {
    auto c = r.CheckBalance();
    return c ? base::Error() : c.error();
  };
  const Op init = [](Reader& r) { return r.Initialize(std::string(kReaderKey)); };
  const Op last = [](Reader& r) {
    auto t = r.GetLastTransaction();
    return t ? base::Error() : t.error();
  };
  const Op cancel = [](Reader& r) { return r.CancelDeductCorrection(); };
  const struct {
    std::string_view name;
    Cmd cmd;
    Shape shape;
    std::string status;  // forced status, "" for none
    Op op;
    std::string_view error;  // a prefix of the error text
  } cases[] = {
      {"balance: no reply", Cmd::kCheckBalance, {.lose = true}, "", balance, "read timeout"},
      {"balance: bad check byte",
       Cmd::kCheckBalance,
       {.badLrc = true},
       "",
       balance,
       "read timeout"},
      {"balance: frame of three bytes",
       Cmd::kCheckBalance,
       {.raw = H("020001")},
       "",
       balance,
       "read timeout"},
      {"balance: reply code 1",
       Cmd::kCheckBalance,
       {.resp = 1},
       "",
       balance,
       "check balance error (resp=1, status=000000)"},
      {"balance: no card",
       Cmd::kCheckBalance,
       {},
       "011002",
       balance,
       "check balance error (resp=0, status=011002)"},
      {"balance: cut short",
       Cmd::kCheckBalance,
       {.truncate = 15},
       "",
       balance,
       "reply payload too short (15 bytes, need 16)"},
      {"balance: no status",
       Cmd::kCheckBalance,
       {.truncate = 2},
       "",
       balance,
       "reply payload too short (2 bytes, need 3)"},
      {"init: no reply", Cmd::kInitialize, {.lose = true}, "", init, "read response timeout"},
      {"init: cut short",
       Cmd::kInitialize,
       {.truncate = 14},
       "",
       init,
       "reply payload too short (14 bytes, need 15)"},
      {"init: reply code 3",
       Cmd::kInitialize,
       {.resp = 3},
       "",
       init,
       "initializing response error (resp=3, status=000000)"},
      {"last: no reply", Cmd::kLastTransaction, {.lose = true}, "", last, "read response timeout"},
      {"last: bad check byte", Cmd::kLastTransaction, {.badLrc = true}, "", last, "invalid LRC ("},
      {"last: refused",
       Cmd::kLastTransaction,
       {},
       "011005",
       last,
       "get last transaction error (resp=0, status=011005)"},
      {"last: record cut short",
       Cmd::kLastTransaction,
       {.truncate = 42, .payload = H(CardRecordHex())},
       "",
       last,
       "reply payload too short (42 bytes, need 43)"},
      {"last: bad date",
       Cmd::kLastTransaction,
       {.payload = H(CardRecordHex("000000", "14012025250000"))},
       "",
       last,
       "invalid date-time 14012025250000"},
      {"cancel: refused",
       Cmd::kCancelCorrection,
       {},
       "011006",
       cancel,
       "cancel deduct error (resp=0, status=011006)"},
      {"cancel: frame of three bytes",
       Cmd::kCancelCorrection,
       {.raw = H("020001")},
       "",
       cancel,
       "reply frame too short (3 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A forced status stays in effect until cleared, so it is reset right after the call to keep
    // it out of later cases.
    sim.SetStatus(c.cmd, c.status);
    sim.ShapeNext(c.cmd, c.shape);
    const base::Error err = c.op(*reader);
    sim.SetStatus(c.cmd, "");
    ASSERT_TRUE(err);
    // The table shows the operations differ: a bad check byte or a three-byte frame ends
    // CheckBalance with "read timeout", while GetLastTransaction reports the check-byte error and
    // CancelDeductCorrection the short frame. A lost reply reads "read timeout" for balance but
    // "read response timeout" for init and last.
    EXPECT_EQ(err.text().rfind(c.error, 0), 0u) << err.text();
  }
}

TEST_F(ReaderTest, DeductStatuses) {
  Open();
  const struct {
    std::string status;
    std::string log;
    CardType type;
    std::string_view number;
    std::uint32_t amount;
  } cases[] = {
      {"011001", "general error, raw data: 011001", CardType::Unknown, "", 0},
      {"011002", "wait card timeout", CardType::Unknown, "", 0},
      {"011003", "reader initialization failed (incorrect key)", CardType::Unknown, "", 0},
      {"011004", "not enough card balance", CardType::Flazz, "6013500012345678", 0},
      {"011005", "reader found lost contact on card transaction / interrupted transaction",
       CardType::Unknown, "", 0},
      {"011006", "reader expected card from previous transaction (for auto correction purpose)",
       CardType::Unknown, "", 0},
      {"011007", "deduct interval less than n second (default 2 sec)", CardType::Unknown, "", 0},
      {"011009", "BNI Inactive Card", CardType::Unknown, "", 0},
      {"011010",
       "reader expected same deduct amount from previous transaction (for auto "
       "correctionpurpose)",
       CardType::Flazz, "6013500012345678", 4000},
  };
  PresentCard(100000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    sim.SetStatus(Cmd::kDeduct, c.status);
    // Each known refusal returns its status as the error text and the raw payload starting with
    // that status. Only 011004 and 011010 fill card details, and only 011010 fills the amount (the
    // 4000 requested).
    auto result = reader->Deduct(4000);
    EXPECT_EQ(result.err.text(), c.status);
    EXPECT_EQ(result.trx.CardType, c.type);
    EXPECT_EQ(result.trx.CardNumber, c.number);
    EXPECT_EQ(result.trx.DeductAmount, c.amount);
    EXPECT_EQ(paymentreader::Hex(result.payload).substr(0, 6), c.status);
    EXPECT_TRUE(LoggedLine(c.log)) << c.log;
  }
  // Refusals never fall back to the last transaction, and the simulated card is never charged
  // across all nine statuses.
  EXPECT_EQ(sim.Count(Cmd::kLastTransaction), 0u);
  EXPECT_EQ(sim.charges(), 0);
}

TEST_F(ReaderTest, DeductSuccessAndUnlistedStatuses) {
  Open();
  PresentCard(100000);
  auto ok = reader->Deduct(5000);
  ASSERT_FALSE(ok.err) << ok.err.text();
  // On success the parsed record is the one the simulator stored, and the remaining balance is
  // 100000 minus 5000.
  EXPECT_EQ(ok.trx.Raw, paymentreader::Hex(*sim.lastRecord()));
  EXPECT_EQ(ok.trx.DeductAmount, 5000u);
  EXPECT_EQ(ok.trx.RemainBalance, 95000u);
  EXPECT_EQ(ok.trx.DateTime, FixedReaderTime());
  EXPECT_TRUE(LoggedLine("Deduct successful"));

  // A status the reader's table lacks is never a payment, with a whole record or without: the
  // caller settles it with the last transaction.
  for (const std::string status : {"019999", "011008"}) {
    SCOPED_TRACE(status);
    sim.ShapeNext(Cmd::kDeduct, Shape{.payload = H(CardRecordHex(status))});
    auto odd = reader->Deduct(5000);
    // An unlisted status returns an empty Transaction with fallback unset even when a full record
    // follows. The whole reply, status included, is logged.
    EXPECT_EQ(odd.err.text(), status);
    EXPECT_EQ(odd.trx, paymentreader::Transaction{});
    EXPECT_FALSE(odd.fallback);
    EXPECT_FALSE(paymentreader::IsDeductRefusal(odd.err));
    EXPECT_TRUE(LoggedLine("unhenlded error. Raw data from reader: " + CardRecordHex(status)));
  }
  // Forced without a record, 011008 gives the same outcome, and no case here asks for the last
  // transaction.
  sim.SetStatus(Cmd::kDeduct, "011008");
  auto refused = reader->Deduct(5000);
  EXPECT_EQ(refused.err.text(), "011008");
  EXPECT_EQ(refused.trx, paymentreader::Transaction{});
  EXPECT_EQ(sim.Count(Cmd::kLastTransaction), 0u);
}

// The reader's own refusals say the card was not charged; anything else leaves it open, an
// interrupted debit too.
TEST(DeductRefusal, KnownStatusesOnly) {
  // Each of these statuses reports that no charge happened; 011005, 011008, time-outs, a reply
  // code text and an empty error do not.
  for (const char* status :
       {"011001", "011002", "011003", "011004", "011006", "011007", "011009", "011010"})
    EXPECT_TRUE(paymentreader::IsDeductRefusal(base::Error(status))) << status;
  for (const char* open :
       {"011005", "011008", "019999", "read timeout", "0x02", "read response timeout"})
    EXPECT_FALSE(paymentreader::IsDeductRefusal(base::Error(open))) << open;
  EXPECT_FALSE(paymentreader::IsDeductRefusal(base::Error()));
}

// A deduct reply that is lost or unusable is recovered from the reader's last transaction; the
// card is charged once whatever happens to the reply.
TEST_F(ReaderTest, DeductFallsBackToTheLastTransaction) {
  Open();
  const std::string badDate = CardRecordHex("000000", "14012025096100");
  const struct {
    std::string_view name;
    Shape deduct;
    Shape last;
    std::string_view error;  // "" for a recovered record
    bool rawOnly;            // the result holds only the raw payload
  } cases[] = {
      {"reply lost", {.lose = true}, {}, "", false},
      {"bad check byte", {.badLrc = true}, {}, "", false},
      {"reply code 2", {.resp = 2}, {}, "", false},
      {"no status", {.truncate = 2}, {}, "", false},
      {"unreadable date", {.payload = H(badDate)}, {}, "", false},
      {"success record cut short", {.truncate = 30}, {}, "", false},
      {"reply lost, last transaction lost", {.lose = true}, {.lose = true}, "read timeout", false},
      {"reply code 2, last transaction lost", {.resp = 2}, {.lose = true}, "0x02", false},
      {"unreadable date, last transaction lost", {.payload = H(badDate)}, {.lose = true}, "", true},
      {"success record cut short, last transaction lost",
       {.truncate = 30},
       {.lose = true},
       "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Re-presenting a card with 10000 before each case makes the expected balance after deducting
    // 3000 always 7000.
    PresentCard(10000);
    const int chargesBefore = sim.charges();
    const std::size_t lastBefore = sim.Count(Cmd::kLastTransaction);
    sim.ShapeNext(Cmd::kDeduct, c.deduct);
    sim.ShapeNext(Cmd::kLastTransaction, c.last);
    auto result = reader->Deduct(3000);

    // Whatever happens to the deduct reply, the card is charged once and the last transaction is
    // requested exactly once.
    EXPECT_EQ(sim.charges(), chargesBefore + 1);
    EXPECT_EQ(sim.card()->balance, 7000u);
    EXPECT_EQ(sim.Count(Cmd::kLastTransaction), lastBefore + 1);
    // The reader's own ledger has the charge whatever became of its reply.
    const auto ledger = sim.Ledger();
    ASSERT_EQ(ledger.size(), static_cast<std::size_t>(chargesBefore + 1));
    EXPECT_EQ(ledger.back().cardNumber, "6013500012345678");
    EXPECT_EQ(ledger.back().amount, 3000u);
    EXPECT_EQ(ledger.back().record, *sim.lastRecord());
    // When both replies are lost, the error is the deduct's own "read timeout", not the "read
    // response timeout" of the failed lookup. For reply code 2 it is "0x02".
    EXPECT_EQ(result.err.text(), c.error);
    if (!c.error.empty()) continue;
    // When the deduct reply held bytes but the lookup failed, the result carries no error and only
    // Raw, the hex of the deduct payload.
    if (c.rawOnly) {
      paymentreader::Transaction raw;
      raw.Raw = paymentreader::Hex(result.payload);
      EXPECT_FALSE(raw.Raw.empty());
      EXPECT_EQ(result.trx, raw);
    } else {
      EXPECT_EQ(result.trx.Raw, paymentreader::Hex(*sim.lastRecord()));
      EXPECT_EQ(result.trx.DeductAmount, 3000u);
    }
  }
  EXPECT_TRUE(LoggedLine("Retrieved deduct via fallback (GetLastTransaction)"));
  EXPECT_TRUE(LoggedLine("failed to get last transaction. Error: read response timeout"));
}

TEST_F(ReaderTest, AWaitForAReplyEndsWhenStopped) {
  base::Timings t = ReaderTimings();
  t.readerReply = 60s;
  Open(t);
  // The simulator swallows this command, and the 60 s reply time means only the stop request can
  // end the wait within the test.
  sim.ShapeNext(Cmd::kLastTransaction, Shape{.ignore = true});
  std::stop_source stop;
  // The stopper waits until the frame has reached the simulator, so the stop arrives while the
  // Reader is waiting for a reply. The jthread joins at scope end.
  std::jthread stopper([&] {
    ASSERT_TRUE(sim.WaitForFrames(1));
    stop.request_stop();
  });
  auto last = reader->GetLastTransaction(stop.get_token());
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "read stopped");
}

TEST_F(ReaderTest, PortErrorsReachTheCallbackWithoutSpinning) {
  Open();
  sim.Hangup();
  // At least two callbacks show the reading task keeps retrying after a hangup.
  ASSERT_TRUE(Eventually([&] { return portErrors.load() >= 2; }));
  // The reading task keeps trying, one read time-out apart rather than flat out.
  const int seen = portErrors.load();
  std::this_thread::sleep_for(4 * ReaderTimings().readerSilence);
  // Over four silence intervals fewer than 20 more errors may arrive, which bounds the retry rate
  // to roughly one per read time-out.
  EXPECT_LT(portErrors.load() - seen, 20);
  bool logged = false;
  for (const auto& m : Logged())
    logged = logged || m.rfind("Read serial error: read " + sim.path() + ": ", 0) == 0;
  EXPECT_TRUE(logged);
}

TEST(ReaderOpenTest, AMissingPortIsAnError) {
  int errors = 0;
  auto reader =
      paymentreader::NewReader("/nonexistent/ttyS9", [&](const base::Error&) { ++errors; });
  ASSERT_FALSE(reader);
  // A failed open returns the error text directly and never invokes the port-error callback.
  EXPECT_EQ(reader.error().text(), "open /nonexistent/ttyS9: no such file or directory");
  EXPECT_EQ(errors, 0);
}

}  // namespace
