// A vehicle's passage owns its payment: whatever another actor does meanwhile (an operator's
// command, the QRIS path, the vehicle backing off, the next vehicle arriving, a slow display, a
// reader that stops answering), a card charge is recorded for the stay it paid, completes only
// that stay, is never counted as none without proof, and lets its stay out once.
#include <gtest/gtest.h>

#include <algorithm>

#include "control/exit_fixture.h"
#include "control/money_and_time.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;
using Shape = SimReader::Shape;

// Open pulses given to the barrier since start-up.
long Opens(const GateRig& gate) {
  const auto levels = gate.Relay(GateRig::kRelayOpen);
  return std::count(levels.begin(), levels.end(), true);
}

// Until the card is charged, or `n` more passes of the card service went by without a charge.
bool ChargedOrPasses(GateRig& gate, long n) {
  auto passes = [&] {
    return Count(gate.log.Messages("PAYMENT"), "payment: deduct | paid: false");
  };
  const long seen = passes();
  return gate.Until([&] { return gate.reader->charges() > 0 || passes() >= seen + n; });
}

// The vehicle on loop 1 backs off (the gate resets) and the next one pulls up.
void BackOff(GateRig& gate) {
  auto resets = [&] { return Count(gate.log.Messages("CONTROL"), "reset control."); };
  const long before = resets();
  gate.Loop1(false);
  ASSERT_TRUE(gate.Until([&] { return resets() > before; }));
  LetGuardPass(FastTimings().sameEdgeGuard);
  gate.Loop1(true);
}

// The reader's status for "general error", here as the answer to a last-transaction query.
const paymentreader::Bytes kGeneralError = {0x01, 0x10, 0x01};
const paymentreader::Bytes kInterrupted = {0x01, 0x10, 0x05};

// The next vehicle: its own plate check answer.
nlohmann::json NextLpr() {
  return LprData("TRX-2", "B5678EF");
}

// --- An operator's open while a card pays: refused until the payment under way has let the
// vehicle out, and the charge's record is the stay's whole record. ---

struct OpenRow {
  const char* name;
  Shape deduct;                    // the reader's reply to the charge
  std::chrono::milliseconds slow;  // the gate out's answer
  bool duringGateOut;              // the open comes while the gate out goes out
};

class OpenDuringCardPayment : public ExitTest, public ::testing::WithParamInterface<OpenRow> {};

TEST_P(OpenDuringCardPayment, IsRefusedAndTheChargeIsRecordedWhole) {
  const OpenRow& row = GetParam();
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(row.slow));
  gate.reader->ShapeNext(Cmd::kDeduct, row.deduct);
  base::Timings t = ExitTimings();
  t.readerReply = 4s;
  gate.Start(t);
  ASSERT_TRUE(Arrive());
  Tap(20000);
  if (row.duringGateOut) {
    ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  } else {
    ASSERT_TRUE(gate.Until([&] { return gate.reader->Count(Cmd::kDeduct) > 0; }));
  }
  // The QRIS payment pushed by the backend, or an operator's open.
  EXPECT_EQ(controller()
                .serverSetGateState("", "open", "qris", "", kInDate, kOutDate, "", "", "", "")
                .text(),
            "gate out has taken by another process");
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  ASSERT_TRUE(BarrierLetUp(gate));
  ASSERT_TRUE(gate.Until([&] {
    const auto levels = gate.Relay(GateRig::kRelayOpen);
    return !levels.empty() && !levels.back();
  }));

  EXPECT_EQ(Opens(gate), 1);
  EXPECT_EQ(gate.reader->charges(), 1);
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].Form("plate_number"), "B1234CD");
  const auto lines = Lines(ReadFile(SettlementPath()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("TRX-1," + std::string(kCardNumber) + ",", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(",BCA FLAZZ Card," + std::string(kCardNumber) + ",5000,0,5000,"),
            std::string::npos)
      << lines[1];
  EXPECT_TRUE(gate.HelpTypes().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OpenDuringCardPayment,
    ::testing::Values(OpenRow{"while the reader charges", Shape{.delay = 1500ms}, 0ms, false},
                      OpenRow{"while the gate out goes out", Shape{}, 1500ms, true}),
    [](const auto& info) { return std::string(info.param.duringGateOut ? "GateOut" : "Charge"); });

// --- The passage ends while its charge is recorded, and the next vehicle pulls up: the charge
// is recorded for its own stay and an attendant called; nothing opens for the next vehicle. ---

struct EndRow {
  const char* name;
  // Ends the paying vehicle's passage and brings the next vehicle onto loop 1.
  std::function<void(GateRig&)> end;
};

class EndedPassage : public ExitTest, public ::testing::WithParamInterface<EndRow> {};

TEST_P(EndedPassage, AChargeRecordedAfterItsPassageEndedLetsNobodyElseOut) {
  gate.backend.Queue("POST", kCheckLpr,
                     {FakeBackend::Answer(111, LprData()), FakeBackend::Answer(111, NextLpr())});
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(1500ms));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  gate.reader->RemoveCard();
  GetParam().end(gate);
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr, 2));
  // The charge's gate out has been answered: the paying passage is over either way.
  ASSERT_TRUE(gate.Until([&] { return !gate.HelpTypes().empty() || Opens(gate) > 0; }));

  EXPECT_EQ(Opens(gate), 0) << "nobody was let out";
  EXPECT_FALSE(flag().GetTransactionStatus()) << "the next vehicle has paid nothing";
  controller().transaction.Lock();
  EXPECT_EQ(controller().transaction.TransactionId, "TRX-2");
  EXPECT_EQ(controller().transaction.PaymentMethod, "");
  controller().transaction.Unlock();
  EXPECT_EQ(gate.reader->charges(), 1);
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].Form("plate_number"), "B1234CD");
  EXPECT_EQ(gate.HelpTypes(), std::vector<std::string>{"help"});

  // The next vehicle's own ticket is served: its rate is asked.
  gate.ScanCode("TIK00000002");
  EXPECT_TRUE(gate.backend.WaitFor(kRate, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EndedPassage,
    ::testing::Values(EndRow{"BacksOff", BackOff},
                      EndRow{"OperatorReset",
                             [](GateRig& gate) {
                               // The vehicle on loop 1 is served again from the start: for the
                               // gate, the next one.
                               EXPECT_FALSE(gate.controller().serverResetTransaction(""));
                             }},
                      EndRow{"OperatorClose",
                             [](GateRig& gate) {
                               EXPECT_FALSE(gate.controller().serverSetGateState(
                                   "", "close", "operator", "", "", "", "", "", "", ""));
                               BackOff(gate);
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// A plate check answered after its vehicle backed off and the next one pulled up is nobody's: the
// next vehicle keeps its own plate and transaction, which its card would pay.
TEST_F(ExitTest, APlateCheckAnsweredAfterItsVehicleWentIsNobodys) {
  gate.backend.Queue(
      "POST", kCheckLpr,
      {FakeBackend::Answer(111, LprData()).After(1500ms), FakeBackend::Answer(111, NextLpr())});
  gate.Start(ExitTimings());
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr));
  BackOff(gate);
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr, 2));
  auto vehicle = [&] {
    controller().transaction.Lock();
    const std::string v =
        controller().transaction.TransactionId + " " + controller().transaction.LicensePlate;
    controller().transaction.Unlock();
    return v;
  };
  // The late answer has come in: dropped, or taken for the vehicle served now.
  ASSERT_TRUE(gate.Until(
      [&] { return gate.log.Contains("its vehicle has gone") || vehicle() == "TRX-1 B1234CD"; }));
  EXPECT_EQ(vehicle(), "TRX-2 B5678EF");
}

// --- A lost charge reply whose last-transaction query then fails is no proof of "not charged":
// the card left on the reader shows it was charged, and it is not charged again. ---

struct LostReplyRow {
  const char* name;
  bool readerGivesItsRecord;  // a later query answers with the charge's record
};

class LostChargeReply : public ExitTest, public ::testing::WithParamInterface<LostReplyRow> {};

TEST_P(LostChargeReply, AFailedQueryIsNoProofAndTheCardIsChargedOnce) {
  const LostReplyRow& row = GetParam();
  gate.reader->ShapeNext(Cmd::kDeduct, Shape{.lose = true});
  if (row.readerGivesItsRecord) {
    // The recovery's query and the settlement's own fail; a later one answers.
    gate.reader->ShapeNext(Cmd::kLastTransaction, Shape{.payload = kGeneralError});
    gate.reader->ShapeNext(Cmd::kLastTransaction, Shape{.payload = kGeneralError});
  } else {
    gate.reader->SetStatus(Cmd::kLastTransaction, "011001");
  }
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(BarrierLetUp(gate));
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));

  EXPECT_EQ(gate.reader->charges(), 1);
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 1u);
  EXPECT_EQ(gate.reader->card()->balance, 15000u);
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Form("transaction_id"), "TRX-1");
  for (const auto& a : gate.Alerts())
    EXPECT_NE(a.code, "911") << "the driver was sent to pay again by QRIS: " << a.message;
  if (row.readerGivesItsRecord) {
    EXPECT_EQ(out[0].Form("transaction_data"), paymentreader::Hex(*gate.reader->lastRecord()));
    EXPECT_TRUE(gate.HelpTypes().empty());
  } else {
    // Only the card's balance showed the charge: an attendant fetches its record.
    EXPECT_EQ(out[0].Form("transaction_data"), "");
    EXPECT_TRUE(gate.Until([&] { return gate.HelpTypes() == std::vector<std::string>{"help"}; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LostChargeReply,
                         ::testing::Values(LostReplyRow{"ReaderGivesItsRecordLater", true},
                                           LostReplyRow{"ReaderNeverGivesIt", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A card exit whose gate out the backend refused keeps its record; the record lets out the
// vehicle that paid and no second one with the same ticket, also after a restart. ---

class KeptRecord : public ExitTest, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptRecord, LetsOutTheVehicleThatPaidAndNoOther) {
  const bool restart = GetParam();
  gate.backend.On("POST", kGateOut, FakeBackend::Answer(500, nullptr));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(BarrierLetUp(gate));
  gate.reader->RemoveCard();
  ASSERT_TRUE(DriveThrough());
  ASSERT_NE(ReadFile(std::string(records::kFailedTransactionFile)).find("TRX-1"),
            std::string::npos);
  if (restart) gate.Restart();

  // The next vehicle scans the same ticket: the backend names the paid stay.
  const long opens = Opens(gate);
  const std::size_t screens = gate.backend.Requests("/payment").size();
  LetGuardPass(FastTimings().sameEdgeGuard);
  ASSERT_TRUE(Arrive());
  gate.ScanCode("TIK00000001");
  // Asked to pay, or let out.
  ASSERT_TRUE(gate.Until(
      [&] { return gate.backend.Requests("/payment").size() > screens || Opens(gate) > opens; }));

  EXPECT_EQ(Opens(gate), opens) << "the second vehicle was let out";
  EXPECT_FALSE(flag().GetTransactionStatus());
  EXPECT_EQ(gate.backend.Requests(kGateOut).size(), 1u);
  EXPECT_EQ(gate.reader->charges(), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeptRecord, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AfterARestart" : "SameRun");
});

// --- A cross-check alert that the display is slow to show: the vehicle backs off and the next
// one pulls up meanwhile; the charge is recorded for the stay it paid and nobody is let out. ---

struct AlertRow {
  const char* code;
  std::function<void(SimReader&)> mismatch;
};

class SlowCrossCheck : public ExitTest, public ::testing::WithParamInterface<AlertRow> {};

TEST_P(SlowCrossCheck, LetsNoOtherVehicleOut) {
  const AlertRow& row = GetParam();
  gate.backend.Queue("POST", kCheckLpr,
                     {FakeBackend::Answer(111, LprData()), FakeBackend::Answer(111, NextLpr())});
  const std::string code = row.code;
  gate.backend.On("POST", "/alert", [code](const RecordedRequest& r) {
    const bool slow = r.json.is_object() && r.json.value("custom_code", "") == code;
    return Reply::Json(nlohmann::json::object()).After(slow ? 1500ms : 0ms);
  });
  row.mismatch(*gate.reader);
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.Until([&] {
    for (const auto& a : gate.Alerts())
      if (a.code == code) return true;
    return false;
  }));
  gate.reader->RemoveCard();
  BackOff(gate);
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr, 2));
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  ASSERT_TRUE(gate.Until([&] { return !gate.HelpTypes().empty(); }));

  EXPECT_EQ(Opens(gate), 0);
  EXPECT_FALSE(flag().GetTransactionStatus());
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].Form("plate_number"), "B1234CD");
  EXPECT_EQ(gate.HelpTypes(), std::vector<std::string>{"help"});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SlowCrossCheck,
    ::testing::Values(
        AlertRow{"718", [](SimReader& r) { r.SetRecordIds("ffffffffffffffff", "8899aabb"); }},
        AlertRow{"719", [](SimReader& r) { r.SetRecordIds("0011223344556677", "eeeeeeee"); }},
        AlertRow{"614", [](SimReader& r) { r.SetChargedAmount(4000); }}),
    [](const auto& info) { return std::string("Alert") + info.param.code; });

// --- A reader that goes silent once it has charged: an attendant is called, the attendant's
// tools let the vehicle out, and the charge found later is recorded and reported. ---

struct ToolRow {
  const char* name;
  std::function<void(GateRig&)> use;
};

class SilentReader : public ExitTest, public ::testing::WithParamInterface<ToolRow> {};

TEST_P(SilentReader, TheAttendantsToolsLetThePaidVehicleOut) {
  gate.reader->ShapeNext(Cmd::kDeduct, Shape{.lose = true});
  base::Timings t = ExitTimings();
  t.unresolvedChargeHelp = 1500ms;
  gate.Start(t);
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.Until([&] { return gate.reader->charges() > 0; }));
  gate.reader->Mute(true);
  ASSERT_TRUE(gate.Until([&] { return gate.HelpTypes() == std::vector<std::string>{"help"}; }))
      << "the paid vehicle waits and nobody is called";
  GetParam().use(gate);
  ASSERT_TRUE(BarrierLetUp(gate));
  EXPECT_FALSE(gate.WaitLog("gate out has taken by another process", 100ms));

  // The reader answers again: its charge is recorded and reported, since the stay was let out
  // by hand as well.
  gate.reader->Mute(false);
  const std::string settlement = paymentreader::Hex(*gate.reader->lastRecord());
  ASSERT_TRUE(gate.Until([&] {
    for (const auto& r : gate.backend.Requests(kGateOut))
      if (r.Form("transaction_data") == settlement) return true;
    return false;
  }));
  EXPECT_TRUE(gate.Until([&] { return gate.HelpTypes().size() == 2; }));
  EXPECT_EQ(gate.reader->charges(), 1);
  EXPECT_EQ(Opens(gate), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SilentReader,
    ::testing::Values(ToolRow{"CashCode", [](GateRig& g) { g.ScanCode("QRCASH00000001"); }},
                      ToolRow{"FreeExit",
                              [](GateRig& g) {
                                EXPECT_FALSE(g.controller().serverSetParkingRateHandler(
                                    0, 0, "", kInDate, kOutDate, "B1234CD", "lpr-ref", "", "", "",
                                    "TRX-1", false));
                              }},
                      ToolRow{"Open",
                              [](GateRig& g) {
                                EXPECT_FALSE(g.controller().serverSetGateState(
                                    "", "open", "operator", "", "", "", "", "", "", ""));
                              }}),
    [](const auto& info) { return std::string(info.param.name); });

// An operator's free exit whose gate out fails leaves the card nothing to charge: the fee asked
// before it is never taken from the next card tapped.
TEST_F(ExitTest, AFailedFreeExitLeavesTheCardNothingToCharge) {
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(1000);
  ASSERT_TRUE(gate.WaitLog("balance insufficient, card bal is Rp 1000 but the fee is 5000"));
  gate.backend.On("POST", kGateOut, FakeBackend::Answer(500, nullptr));
  EXPECT_FALSE(controller().serverSetParkingRateHandler(0, 0, "", kInDate, kOutDate, "B1234CD",
                                                        "lpr-ref", "", "", "", "TRX-1", false));
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  ASSERT_TRUE(gate.Until([&] { return flag().GetGateOutState() == config::State::Ready; }));
  Tap(20000);
  ASSERT_TRUE(ChargedOrPasses(gate, 5));
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
  EXPECT_EQ(gate.reader->charges(), 0);
}

// --- A debit the reader was interrupted in is not "not charged": found on the reader it pays
// the stay once; not found, it stays on record, the reader keeps its correction through the
// reset and an attendant is called. ---

struct InterruptedRow {
  const char* name;
  bool debited;
};

class InterruptedDebit : public ExitTest, public ::testing::WithParamInterface<InterruptedRow> {};

TEST_P(InterruptedDebit, IsNeverDroppedUnrecorded) {
  const InterruptedRow& row = GetParam();
  if (row.debited) {
    gate.reader->ShapeNext(Cmd::kDeduct, Shape{.payload = kInterrupted});
  } else {
    gate.reader->SetStatus(Cmd::kDeduct, "011005");
    // The card read for the rate and the one before the charge are answered; then the card is
    // as good as gone (the driver takes it away).
    gate.reader->ShapeNext(Cmd::kCheckBalance, Shape{});
    gate.reader->ShapeNext(Cmd::kCheckBalance, Shape{});
    for (int i = 0; i < 3; ++i)
      gate.reader->ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
  }
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.Until([&] { return gate.reader->Count(Cmd::kDeduct) > 0; }));
  if (row.debited) {
    ASSERT_TRUE(BarrierLetUp(gate));
  } else {
    gate.reader->SetStatus(Cmd::kDeduct, "");
    ASSERT_TRUE(gate.Until([&] {
      for (const auto& a : gate.Alerts())
        if (a.code == "011005") return true;
      return false;
    }));
  }
  gate.reader->RemoveCard();
  gate.Loop1(false);
  if (row.debited) {
    ASSERT_TRUE(gate.backend.WaitFor(kGateResponse));
  } else {
    ASSERT_TRUE(gate.WaitLog("reset control."));
    ASSERT_TRUE(gate.Until([&] { return !gate.HelpTypes().empty(); }));
    EXPECT_TRUE(controller().sti.load()->HasUnresolvedDeduct());
    EXPECT_NE(ReadFile("card_deduct_state.json").find("\"interrupted\":true"), std::string::npos);
  }

  EXPECT_EQ(gate.reader->charges(), row.debited ? 1 : 0);
  EXPECT_EQ(gate.reader->Count(Cmd::kCancelCorrection), 0u)
      << "the reader's correction was dropped";
  EXPECT_EQ(gate.backend.Requests(kGateOut).size(), row.debited ? 1u : 0u);
  EXPECT_EQ(Opens(gate), row.debited ? 1 : 0);
  EXPECT_EQ(gate.HelpTypes(),
            row.debited ? std::vector<std::string>{} : std::vector<std::string>{"help"});
}

INSTANTIATE_TEST_SUITE_P(Rows, InterruptedDebit,
                         ::testing::Values(InterruptedRow{"Debited", true},
                                           InterruptedRow{"NotDebited", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A rate beyond what a card can be charged at once is never charged as another amount: the
// card pays the amount the payment screen shows, or nothing. ---

constexpr std::int64_t kBeyond = 4294967296 + 5000;

struct RateRow {
  const char* name;
  bool fromOperator;
};

class RateBeyondACard : public ExitTest, public ::testing::WithParamInterface<RateRow> {};

TEST_P(RateBeyondACard, IsNeverChargedAsAnotherAmount) {
  if (!GetParam().fromOperator)
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(kBeyond, 0, "QRIS-1")));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  if (GetParam().fromOperator) {
    EXPECT_TRUE(controller().serverSetParkingRateHandler(
        kBeyond, 0, "QRIS-1", kInDate, kOutDate, "B1234CD", "lpr-ref", "", "", "", "TRX-1", false));
  }
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor("/payment"));
  ASSERT_TRUE(ChargedOrPasses(gate, 3));
  const auto screens = gate.backend.Requests("/payment");
  const std::string shown = screens.back().json.value("total_price", "");
  for (const auto& c : gate.reader->Ledger())
    EXPECT_EQ(control::formatRupiah(c.amount), shown) << "the card paid another amount";
}

INSTANTIATE_TEST_SUITE_P(Rows, RateBeyondACard,
                         ::testing::Values(RateRow{"Backend", false}, RateRow{"Operator", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
