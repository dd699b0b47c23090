// Money at an exit gate: a card is charged at most once per vehicle, never without the exit being
// its own, and every charge reaches a gate out or the failed-transaction file, whatever the
// companion service, another payment path or the vehicle before does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "control/exit_fixture.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;
using config::State;

// A companion that stays busy, never answers, never takes the connection or is not the companion
// at all does not keep a paid vehicle waiting, nor its record unwritten: the wait for it is
// bounded, the connection included. Its CSV state is its own: the gate, which never had its turn,
// neither takes nor ends one, so the companion's own "busy" still holds the next turn off.
TEST(CardCharges, ACompanionThatCannotGiveItsTurnDoesNotHoldAPaidVehicle) {
  const struct {
    const char* name;
    std::function<void(GateRig&)> fault;
    const char* why;  // the log line that says why the turn was not given
  } rows[] = {
      {"busy", [](GateRig& g) { g.companion->BusyFor(100000); }, "Waiting CSV R/W state"},
      {"working on the file itself", [](GateRig& g) { g.companion->SetCsvState("busy"); },
       "Waiting CSV R/W state"},
      {"silent", [](GateRig& g) { g.companion->Mute(true); }, "Waiting CSV R/W state"},
      {"not accepting", [](GateRig& g) { g.companion->StopAccepting(); }, "connect: timed out"},
      {"another user on its socket",
       [](GateRig& g) {
         const auto dir = g.dir.path() / "companion";
         g.companion.reset();
         g.companion = std::make_unique<testing_support::FakeCompanion>(dir, 65534);
       },
       "peer runs as uid 65534, neither this program's user nor root"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (std::string(row.name) == "another user on its socket" && ::geteuid() != 0) {
      std::cout << "[  SKIPPED ] " << row.name << ": only root can listen as another user\n";
      continue;
    }
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    gate.backend.On("POST", kGateOut, FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}));
    row.fault(gate);
    const std::string stateBefore = gate.companion->csvState();
    base::Timings t = ExitTimings();
    t.companionIdleWait = 400ms;
    gate.Start(t);
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr));
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 20000});
    ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
    ASSERT_TRUE(BarrierLetUp(gate));
    EXPECT_TRUE(gate.WaitLog("CSV R/W state wait limit reached, continue the process"));
    EXPECT_TRUE(gate.log.Contains(row.why));
    EXPECT_EQ(gate.reader->charges(), 1);
    EXPECT_EQ(gate.backend.Requests(kGateOut).size(), 1u);
    // Only queries reached the companion, if anything did: its state is as it left it.
    for (const std::string& state : gate.companion->CsvStates())
      EXPECT_EQ(state, "") << "the gate set the companion's CSV state";
    EXPECT_EQ(gate.companion->csvState(), stateBefore);
  }
}

// Another path (a cash code, a remote free exit) holds the exit: the card is not charged at all,
// instead of being charged and then finding nobody to report it.
TEST_F(ExitTest, AnExitHeldByAnotherPathIsNotChargedToTheCard) {
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  ASSERT_TRUE(flag().ClaimGateOutState());
  Tap(20000);
  ASSERT_TRUE(CardState("deduct"));
  ASSERT_TRUE(gate.WaitLog("gate out has taken by another process"));
  ASSERT_TRUE(ChargePasses(gate, 3));
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
  EXPECT_EQ(gate.reader->charges(), 0);
  EXPECT_TRUE(gate.backend.Requests(kGateOut).empty());
}

// A vehicle that saw its fee and backed off leaves nothing behind: the next vehicle is neither
// charged its amount nor shown its plate.
TEST_F(ExitTest, AnAbandonedCardExitLeavesNothingForTheNextVehicle) {
  gate.backend.Queue("POST", kCheckLpr,
                     {FakeBackend::Answer(111, LprData("TRX-1", "B1234CD")),
                      FakeBackend::Answer(111, LprData("TRX-2", "B5678EF"))});
  gate.backend.Queue("POST", kRate,
                     {FakeBackend::Answer(200, RateData(5000, 0, "QRIS-1", "TRX-1", "B1234CD")),
                      FakeBackend::Answer(200, RateData(0, 0, "", "TRX-2", "B5678EF"))});
  gate.backend.On("POST", kGateOut, FakeBackend::Answer(200, {{"transaction_id", "TRX-2"}}));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  // Vehicle A's card is read and asked for its fee, which it cannot pay; A backs off.
  Tap(1000);
  ASSERT_TRUE(gate.WaitLog("balance insufficient, card bal is Rp 1000 but the fee is 5000"));
  gate.reader->RemoveCard();
  gate.Loop1(false);
  ASSERT_TRUE(gate.WaitLog("reset control."));
  controller().tempTransaction.Lock();
  EXPECT_EQ(controller().tempTransaction.TransactionId, "");
  EXPECT_EQ(controller().tempTransaction.CardType, "");
  EXPECT_EQ(controller().tempTransaction.Price, 0);
  controller().tempTransaction.Unlock();

  // Vehicle B exits free with its own card.
  LetGuardPass(FastTimings().sameEdgeGuard);
  ASSERT_TRUE(Arrive());
  gate.reader->PresentCard({paymentreader::CardType::Flazz, "6013500099990000", 20000});
  ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
  const auto out = gate.backend.Requests("/gate_out").back().json;
  EXPECT_EQ(out["license_plate"], "B5678EF");
  EXPECT_EQ(out["total_price"], "Rp 0");
  EXPECT_EQ(out["prepaid_balance"], "") << "nothing was deducted from a card";
  EXPECT_EQ(gate.reader->charges(), 0);
  ASSERT_EQ(gate.backend.Requests(kGateOut).size(), 1u);
  EXPECT_EQ(gate.backend.Requests(kGateOut)[0].Form("transaction_id"), "TRX-2");

  // Without a valid transaction of its own, no amount is offered to the card.
  controller().transaction.Reset();
  EXPECT_FALSE(controller().GetTemporaryData().has_value());
}

// A faulty negative total would wrap to billions on the card: it is never handed to the reader.
TEST_F(ExitTest, ANegativeTotalIsNeverCharged) {
  gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(-5000, 0, "QRIS-1")));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(CardState("deduct"));
  ASSERT_TRUE(gate.WaitLog("invalid amount to deduct: -5000"));
  ASSERT_TRUE(ChargePasses(gate, 2));
  EXPECT_EQ(gate.reader->Count(Cmd::kDeduct), 0u);
  EXPECT_EQ(gate.reader->charges(), 0);
}

// A charge the card service finds only when it settles an open deduction (the vehicle it was for
// has gone, or the program restarted in between) is recorded like any other and an attendant is
// called; the gate-out record stays on file while the backend has not confirmed it.
// The gate is reset while the reader is charging the card (an operator's reset, the vehicle
// backing off): the charge is recorded for the vehicle it was made for and an attendant called;
// the barrier does not open for whatever the gate serves by then.
TEST_F(ExitTest, AResetDuringTheChargeRecordsItForItsVehicle) {
  // The reader takes its time over the charge, long enough for the reset to land during it even
  // on a slow machine.
  gate.reader->ShapeNext(Cmd::kDeduct, {.delay = 1500ms});
  base::Timings t = ExitTimings();
  t.readerReply = 4s;
  gate.Start(t);
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.Until([&] { return gate.reader->Count(Cmd::kDeduct) > 0; }));
  gate.reader->RemoveCard();  // the driver takes the card off; the charge is under way
  EXPECT_FALSE(controller().serverResetTransaction(""));
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  ASSERT_TRUE(gate.Until([&] { return !gate.HelpTypes().empty(); }));

  EXPECT_EQ(gate.reader->charges(), 1);
  const auto out = gate.backend.Requests(kGateOut);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Form("transaction_id"), "TRX-1");
  EXPECT_EQ(out[0].Form("paymentcard_number"), kCardNumber);
  EXPECT_EQ(gate.HelpTypes(), std::vector<std::string>{"help"});
  EXPECT_TRUE(gate.Relay(GateRig::kRelayOpen).empty()) << "nobody was let out";
}

// The failed-transaction file's header, and an older exit's record the backend has not
// confirmed.
const std::string kFailedHeader =
    "GateID,TrxID,Settlement,CardType,CardNumber,PlateNumber,Date,QR,ParkingRate,AmountFine,"
    "AmountTotal\n";
const std::string kOtherRecord =
    "G1,TRX-9,beef,BCA FLAZZ Card,6013500055554444,B7," + std::string(kInDate) + ",,3000,0,3000\n";

// The charge of TRX-1 as the card service finds it when it settles an open deduction.
nlohmann::json FoundCharge() {
  return {{"transaction_id", "TRX-1"},
          {"ticket_id", "TIK00000001"},
          {"plate", "B1234CD"},
          {"in_date_local", kInDate},
          {"out_date", kOutDate},
          {"price", 4000},
          {"fine", 500}};
}

// The gate restarted right after a card paid, and the backend refused or missed the gate out: the
// record waits in the failed-transaction file and the vehicle, still at the barrier, taps again.
// It is not charged a second time: the kept gate out goes to the backend once more and the
// barrier opens. A record of another transaction changes nothing for this vehicle.
TEST(CardCharges, AVehicleWhoseChargeAwaitsItsGateOutIsNotChargedAgain) {
  const std::string kept = "G1,TRX-1,c0ffee,BCA FLAZZ Card,6013500012345678,B1234CD," +
                           std::string(kInDate) + ",,4000,500,4500\n";
  enum class Found { kNever, kBeforeArrival, kAfterRate };
  const Reply confirmed = FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}});
  const struct {
    const char* name;
    std::string before;  // the failed-transaction file at start-up
    Reply gateOut;
    Found charge;  // when the card service finds the charge of TRX-1 during this run
    int charges;
    std::string after;
  } rows[] = {
      {"the backend confirms now", kFailedHeader + kept + kOtherRecord, confirmed, Found::kNever, 0,
       kFailedHeader + kOtherRecord},
      {"the backend still refuses", kFailedHeader + kOtherRecord + kept,
       FakeBackend::Answer(500, nullptr), Found::kNever, 0, kFailedHeader + kOtherRecord + kept},
      {"another transaction's record", kFailedHeader + kOtherRecord, confirmed, Found::kNever, 1,
       kFailedHeader + kOtherRecord},
      {"found and confirmed before the vehicle came back", "", confirmed, Found::kBeforeArrival, 0,
       kFailedHeader},
      {"found while the vehicle was asked to pay again", "", confirmed, Found::kAfterRate, 0,
       kFailedHeader},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
    gate.backend.On("POST", kGateOut, row.gateOut);
    if (!row.before.empty())
      gate.dir.Write(std::string(records::kFailedTransactionFile), row.before);
    gate.Start(ExitTimings());
    auto findCharge = [&] {
      gate.controller().stiChargeHandler(FoundCharge().dump(), kCardName, kCardNumber, 15500,
                                         "c0ffee");
    };
    if (row.charge == Found::kBeforeArrival) findCharge();
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr));
    if (row.charge == Found::kAfterRate) {
      // A ticket asks for the rate: the payment screen is up and the card service waits for a
      // card to charge when the charge is found.
      gate.ScanCode("TIK00000001");
      ASSERT_TRUE(gate.backend.WaitFor(kRate));
      ASSERT_TRUE(gate.Until([&] {
        const auto sti = gate.controller().sti.load();
        return sti && sti->GetState() == "deduct";
      }));
      findCharge();
    }
    gate.reader->PresentCard({paymentreader::CardType::Flazz, kCardNumber, 20000});
    ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
    ASSERT_TRUE(BarrierLetUp(gate));
    if (row.charge == Found::kAfterRate) {
      // The card service has left its charge step for good: the passage is complete.
      ASSERT_TRUE(gate.Until([&] {
        const auto sti = gate.controller().sti.load();
        return sti && sti->GetState() != "deduct" && gate.controller().flag.GetTransactionStatus();
      }));
    }

    EXPECT_EQ(gate.reader->charges(), row.charges);
    const auto out = gate.backend.Requests(kGateOut);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Form("transaction_id"), "TRX-1");
    if (row.charges == 0) {
      EXPECT_EQ(out[0].Form("transaction_data"), "c0ffee") << "the kept charge's own record";
      EXPECT_EQ(out[0].Form("plate_number"), "B1234CD");
      ASSERT_TRUE(gate.backend.WaitFor("/gate_out"));
      EXPECT_EQ(gate.backend.Requests("/gate_out").back().json["total_price"], "Rp 4.500")
          << "the goodbye shows what the card paid";
    }
    EXPECT_EQ(gate.dir.Read(std::string(records::kFailedTransactionFile)), row.after);
  }
}

// A charge found by settling is still being recorded (its gate out slow, the companion gone)
// when its vehicle, back at the barrier, scans its ticket. The vehicle leaves on that one gate
// out, and the older unconfirmed record of another exit stays in the file.
TEST(CardCharges, ARecordingInProgressIsNotSentTwiceNorTakesAnotherRecordWithIt) {
  GateRig gate("out");
  gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
  gate.backend.On("POST", kRate, FakeBackend::Answer(200, RateData(5000, 0, "QRIS-PAYLOAD")));
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(1500ms));
  gate.dir.Write(std::string(records::kFailedTransactionFile), kFailedHeader + kOtherRecord);
  gate.companion->Close();
  base::Timings t = ExitTimings();
  t.companionIdleWait = 100ms;
  gate.Start(t);
  gate.Loop1(true);
  ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr));
  std::thread card([&] {
    gate.controller().stiChargeHandler(FoundCharge().dump(), kCardName, kCardNumber, 15500,
                                       "c0ffee");
  });
  ASSERT_TRUE(gate.Until([&] {
    return gate.dir.Read(std::string(records::kFailedTransactionFile)).find("c0ffee") !=
           std::string::npos;
  }));
  gate.ScanCode("TIK00000001");
  card.join();
  ASSERT_TRUE(BarrierLetUp(gate));

  EXPECT_EQ(gate.backend.Requests(kGateOut).size(), 1u);
  EXPECT_EQ(gate.dir.Read(std::string(records::kFailedTransactionFile)),
            kFailedHeader + kOtherRecord);
  EXPECT_EQ(gate.reader->charges(), 0);
}

// The program is told to stop while a charged card's gate out is on its way: the gate out is
// waited for, and the barrier opens for the vehicle that paid, although no new task starts any
// more. After the restart the backend has the gate out and nothing would open it.
TEST_F(ExitTest, AChargeRecordedWhileTheProgramStopsStillOpensTheBarrier) {
  gate.backend.On("POST", kGateOut,
                  FakeBackend::Answer(200, {{"transaction_id", "TRX-1"}}).After(800ms));
  gate.Start(ExitTimings());
  ASSERT_TRUE(Arrive());
  Tap(20000);
  ASSERT_TRUE(gate.backend.WaitFor(kGateOut));
  controller().Stop();
  EXPECT_EQ(gate.reader->charges(), 1);
  EXPECT_TRUE(gate.Until([&] { return !gate.Relay(GateRig::kRelayOpen).empty(); }))
      << "the paid vehicle's barrier was not opened";
}

TEST(CardCharges, AChargeFoundLaterIsRecordedAndAnAttendantCalled) {
  const struct {
    const char* name;
    Reply gateOut;
    std::size_t failedLines;  // header included
  } rows[] = {
      {"backend confirms", FakeBackend::Answer(200, {{"transaction_id", "T-OLD"}}), 1},
      {"backend refuses", FakeBackend::Answer(500, nullptr), 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    gate.backend.On("POST", kGateOut, row.gateOut);
    gate.Start(ExitTimings());
    const nlohmann::json context = {{"transaction_id", "T-OLD"},
                                    {"ticket_id", "6013500012345678"},
                                    {"plate", "B9"},
                                    {"in_date_local", kInDate},
                                    {"out_date", kOutDate},
                                    {"price", 5000},
                                    {"fine", 500}};
    gate.controller().stiChargeHandler(context.dump(), kCardName, kCardNumber, 14500, "c0ffee");

    const auto out = gate.backend.Requests(kGateOut);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Form("transaction_id"), "T-OLD");
    EXPECT_EQ(out[0].Form("transaction_data"), "c0ffee");
    EXPECT_EQ(out[0].Form("paymentcard_number"), kCardNumber);
    const auto failed = Lines(ReadFile(std::string(records::kFailedTransactionFile)));
    EXPECT_EQ(failed.size(), row.failedLines);
    if (row.failedLines == 2) {
      EXPECT_EQ(failed[1], "G1,T-OLD,c0ffee,BCA FLAZZ Card,6013500012345678,B9," +
                               std::string(kInDate) + ",,5000,500,5500");
    }
    const std::string settlement =
        std::string(records::kSettlementFolder) +
        records::SettlementFileName("G1", std::chrono::system_clock::now());
    EXPECT_NE(ReadFile(settlement).find("T-OLD"), std::string::npos);
    EXPECT_EQ(gate.HelpTypes(), std::vector<std::string>{"help"});
    EXPECT_EQ(gate.reader->charges(), 0) << "nothing is charged again";
  }
}

}  // namespace
