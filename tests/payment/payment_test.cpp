#include "payment/payment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/task_group.h"
#include "config/config.h"
#include "config/global.h"
#include "icons/icons.h"
#include "support/log_capture.h"
#include "support/reader_setup.h"
#include "support/sim_reader.h"
#include "support/temp_dir.h"

namespace {
using testing_support::FixedReaderTime;
using testing_support::kReaderKey;
using testing_support::kReaderMid;
using testing_support::kReaderTid;
using testing_support::ReaderTimings;

using namespace std::chrono_literals;
using paymentreader::CardType;
using testing_support::SimReader;
using Cmd = SimReader::Cmd;
using Shape = SimReader::Shape;

constexpr std::string_view kCardNumber = "6013500012345678";
constexpr std::string_view kRepeated =
    "deduct failed : data is from get last transaction (last succeeded transaction)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A card service on a simulated reader, with the gate's probes as knobs and every event the
// service raises recorded in order: "alert|message|code|icon", "read|type|number|balance",
// "deduct|type|number|balance|settlement|error".
class Harness {
 public:
  explicit Harness(base::Timings timings = ReaderTimings()) : timings_(timings) {
    sim.SetKey(std::string(kReaderKey));
  }
  ~Harness() {
    runner->join();
    sti.reset();
  }

  // The program ends and starts again: a new service on the same reader and state file.
  base::Error Restart() {
    runner->join();
    sti.reset();
    runner = std::make_unique<base::TaskGroup>();
    return Start();
  }

  base::Error Start(std::string port = "") {
    auto s = payment::Initialize(
        std::string(kReaderKey), port.empty() ? sim.path() : port,
        [this](const base::Error& err) { Add("porterror|" + err.text()); },
        [this] { return lpr.load(); },
        [this](const std::string& m, const std::string& c, const std::string& i) {
          Add("alert|" + m + "|" + c + "|" + i);
          return base::Error();
        },
        {timings_, [] { return FixedReaderTime(); }}, {}, statePath);
    if (!s) return s.error();
    sti = std::move(*s);
    sti->SetLoopReader([this] {
      {
        std::lock_guard lock(mu_);
        ++passes_;
      }
      cv_.notify_all();
      return loop1.load();
    });
    sti->SetReadTransactionStatus([this] { return done.load(); });
    sti->SetTempTransaction([this]() -> base::Result<std::uint32_t> {
      if (amountFailures.load() > 0) {
        --amountFailures;
        return base::Fail("no temporary transaction");
      }
      return amount.load();
    });
    if (context) sti->SetDeductContext(context);
    if (chargeEvents) {
      sti->SetChargeCallback([this](const std::string& ctx, const std::string& type,
                                    const std::string& number, std::uint32_t balance,
                                    const std::string& settlement) {
        Add("charge|" + ctx + "|" + type + "|" + number + "|" + std::to_string(balance) + "|" +
            settlement);
      });
    }
    sti->SetUnresolvedCallback(
        [this](const std::string& ctx, const std::string& number, std::uint32_t amount) {
          Add("unresolved|" + ctx + "|" + number + "|" + std::to_string(amount));
        });
    if (claimGateOut) {
      sti->SetGateOutClaim(
          [this](const std::string&, std::uint32_t) {
            Add(claimOk ? "claim|taken" : "claim|refused");
            return claimOk.load();
          },
          [this](const std::string&) { Add("claim|released"); });
    }
    sti->SetReadcardCallback(
        [this](const std::string& type, const std::string& number, std::uint32_t balance) {
          if (onRead) onRead();
          Add("read|" + type + "|" + number + "|" + std::to_string(balance));
        });
    sti->SetDeductCallback([this](const std::string& type, const std::string& number,
                                  std::uint32_t balance, const std::string& settlement,
                                  const base::Error& err) {
      if (onDeduct) onDeduct(err);
      Add("deduct|" + type + "|" + number + "|" + std::to_string(balance) + "|" + settlement + "|" +
          err.text());
    });
    return {};
  }

  void Run() {
    {
      std::lock_guard lock(mu_);
      passes_ = 0;
    }
    runner->spawn([this](std::stop_token stop) { sti->Run(stop); });
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return passes_ >= 1; }));
  }

  // Runs the service and puts it in `state` before a vehicle arrives (Run starts in "readcard").
  void RunIn(const std::string& state) {
    const bool vehicle = loop1.exchange(false);
    Run();
    sti->SetState(state);
    loop1 = vehicle;
  }

  // Waits until the service has begun `n` more passes.
  void WaitPasses(int n) {
    std::unique_lock lock(mu_);
    const int target = passes_ + n;
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return passes_ >= target; }));
  }

  // Waits until `n` events starting with `prefix` were recorded.
  bool WaitEvents(const std::string& prefix, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return CountLocked(prefix) >= n; });
  }

  std::vector<std::string> Events(const std::string& prefix = "") {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_)
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
  }

  void PresentCard(std::uint32_t balance) {
    sim.PresentCard({CardType::Flazz, std::string(kCardNumber), balance});
  }

  SimReader sim;
  std::atomic<bool> loop1{true}, lpr{true}, done{false};
  std::atomic<std::uint32_t> amount{5000};
  std::atomic<int> amountFailures{0};
  // Run on the service's task before the event is recorded; set before Run.
  std::function<void()> onRead;
  std::function<void(const base::Error&)> onDeduct = [this](const base::Error&) {
    loop1 = false;  // the vehicle leaves: one pass acts on each deduction attempt
  };
  std::unique_ptr<payment::STI> sti;
  // Set before Start: the state file (none when empty), the deduction's context, whether the
  // service claims the gate out (answered by claimOk), and whether every charge goes to the charge
  // callback ("charge|context|type|number|balance|settlement") instead of the deduct callback.
  std::string statePath;
  std::function<std::string()> context;
  bool claimGateOut = false;
  bool chargeEvents = false;
  std::atomic<bool> claimOk{true};

 private:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  std::size_t CountLocked(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& e : events_)
      n += e.rfind(prefix, 0) == 0;
    return n;
  }

  const base::Timings timings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  int passes_ = 0;

 public:
  std::unique_ptr<base::TaskGroup> runner = std::make_unique<base::TaskGroup>();
};

class CardServiceTest : public ::testing::Test {
 protected:
  CardServiceTest() {
    config::global::GlobalGateID = "G1";
    config::Config cfg;
    cfg.BaseUrl = "http://127.0.0.1:1";
    icons::InitIcons(cfg);
  }
  std::vector<std::string> Logged(const std::string& tag = "PAYMENT") const {
    return testing_support::LogFile("G1", tag == "STI" ? "log_STI" : "log_files").Messages(tag);
  }
  bool LoggedLine(const std::string& text, const std::string& tag = "PAYMENT") const {
    for (const auto& m : Logged(tag))
      if (m == text) return true;
    return false;
  }

  testing_support::TempDir dir;
};

// "alert <code>" or "deduct <error>" of a recorded event.
std::string Kind(const std::string& event) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (std::size_t bar; (bar = event.find('|', at)) != std::string::npos; at = bar + 1)
    fields.push_back(event.substr(at, bar - at));
  fields.push_back(event.substr(at));
  if (fields[0] == "alert") return "alert " + fields[2];
  if (fields[0] == "deduct") return "deduct " + fields[5];
  return fields[0];
}

std::string Alert(std::string_view message, std::string_view code, const std::string& icon) {
  return "alert|" + std::string(message) + "|" + std::string(code) + "|" + icon;
}

TEST_F(CardServiceTest, StartInitialisesTheReaderWithoutLoggingTheKey) {
  Harness h;
  ASSERT_FALSE(h.Start());
  EXPECT_EQ(h.sti->GetMID(), kReaderMid);
  EXPECT_EQ(h.sti->GetTID(), kReaderTid);
  ASSERT_EQ(h.sim.Frames().size(), 1u);
  EXPECT_EQ(paymentreader::Hex(h.sim.Frames()[0]).substr(12, 32), kReaderKey);
  EXPECT_TRUE(LoggedLine("Reader initialized"));
  EXPECT_TRUE(LoggedLine("MID: 0011223344556677, TID: 8899aabb"));
  // Frames went to the reader's own log.
  EXPECT_TRUE(LoggedLine("Write command clear buffer", "STI"));
  for (const char* file : {"log_files", "log_STI"}) {
    SCOPED_TRACE(file);
    const std::string text = ReadFile(testing_support::LogFile("G1", file).path());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(kReaderKey), std::string::npos);
  }
}

TEST_F(CardServiceTest, StartFailuresAreShownAndReturned) {
  const std::string portIcon = icons::ScannerTidakTerhubung();
  ASSERT_FALSE(portIcon.empty());
  const struct {
    std::string_view name;
    std::string port;    // "" for the simulator
    std::string status;  // forced initialisation status
    std::string_view error;
    std::vector<std::string> events;
  } cases[] = {
      {"no port",
       "/nonexistent/ttyS9",
       "",
       "open /nonexistent/ttyS9: no such file or directory",
       {Alert("EMoney scanner tidak terhubung", "717", portIcon),
        "porterror|open /nonexistent/ttyS9: no such file or directory"}},
      {"reader refuses the key",
       "",
       "011003",
       "initializing response error (resp=0, status=011003)",
       {Alert("EMoney scanner tidak terhubung", "717", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.sim.SetStatus(Cmd::kInitialize, c.status);
    const base::Error err = h.Start(c.port);
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(h.sti, nullptr);
    EXPECT_EQ(h.Events(), c.events);
  }
}

// The reader is left alone while no vehicle stands on loop 1 or once its transaction succeeded.
TEST_F(CardServiceTest, NothingIsSentWithoutAVehicleOrAfterTheTransaction) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.PresentCard(100000);
  h.loop1 = false;
  h.Run();
  const struct {
    bool loop1, done;
    std::string state;
  } cases[] = {
      {false, false, "readcard"},
      {false, false, "deduct"},
      {true, true, "readcard"},
      {true, true, "deduct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.loop1 ? " with vehicle" : " without vehicle"));
    h.loop1 = c.loop1;
    h.done = c.done;
    h.sti->SetState(c.state);
    h.sti->SetChecked(false);
    h.WaitPasses(3);
    EXPECT_EQ(h.sim.Frames().size(), 1u);  // the initialisation only
  }
  EXPECT_TRUE(h.Events().empty());
}

TEST_F(CardServiceTest, ReadsTheCardOnceWhenThePlateIsKnown) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.PresentCard(25000);
  h.lpr = false;
  h.Run();
  h.WaitPasses(3);
  EXPECT_EQ(h.sim.Count(Cmd::kCheckBalance), 0u);

  h.lpr = true;
  ASSERT_TRUE(h.WaitEvents("read|"));
  h.WaitPasses(3);
  EXPECT_EQ(h.Events(), (std::vector<std::string>{"read|BCA FLAZZ Card|6013500012345678|25000"}));
  EXPECT_EQ(h.sim.Count(Cmd::kCheckBalance), 1u);
  EXPECT_TRUE(h.sti->GetChecked());
  EXPECT_TRUE(
      LoggedLine("Detected type: BCA FLAZZ Card | number: 6013500012345678 | balance: "
                 "Rp 25000 "));

  // Cleared again (a failed rate check): the card is read once more.
  h.sti->SetChecked(false);
  ASSERT_TRUE(h.WaitEvents("read|", 2));
  EXPECT_TRUE(LoggedLine("Set checked: false"));
}

TEST_F(CardServiceTest, AReadThatGetsNoReplyOffersQRIS) {
  const struct {
    std::string_view name;
    bool lose;
    std::vector<std::string> alerts;
  } cases[] = {
      {"no reply",
       true,
       {Alert("silahkan scan tiket dan melakukan pembayaran menggunakan QRIS", "911",
              icons::PembayaranQRIS())}},
      {"no card on the reader", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.Start());
    if (c.lose) {
      h.PresentCard(1000);
      h.sim.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
    }
    h.Run();
    // The second balance check starts only after the first one was handled.
    ASSERT_TRUE(h.sim.WaitForFrames(3));
    EXPECT_EQ(h.Events("alert|"), c.alerts);
  }
}

TEST_F(CardServiceTest, ChargesTheFeeWhenTheBalanceCoversIt) {
  const struct {
    std::uint32_t balance, fee;
    std::string event;
    int charges;
  } cases[] = {
      {5000, 5000, "", 1},
      {4999, 5000, "deduct|BCA FLAZZ Card|6013500012345678|4999||011004", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.balance);
    Harness h;
    ASSERT_FALSE(h.Start());
    h.PresentCard(c.balance);
    h.amount = c.fee;
    h.RunIn("deduct");
    ASSERT_TRUE(h.WaitEvents("deduct|"));
    EXPECT_EQ(h.sim.charges(), c.charges);
    EXPECT_EQ(h.sim.Count(Cmd::kDeduct), static_cast<std::size_t>(c.charges));
    if (c.charges == 0) {
      EXPECT_EQ(h.Events("deduct|"), std::vector<std::string>{c.event});
      EXPECT_FALSE(h.sti->GetParkingPaid());
      EXPECT_EQ(h.sti->GetState(), "deduct");
      continue;
    }
    const std::string settlement = paymentreader::Hex(*h.sim.lastRecord());
    EXPECT_EQ(
        h.Events("deduct|"),
        std::vector<std::string>{"deduct|BCA FLAZZ Card|6013500012345678|0|" + settlement + "|"});
    EXPECT_TRUE(h.sti->GetParkingPaid());
    EXPECT_EQ(h.sti->GetState(), "readcard");
    EXPECT_FALSE(h.sti->GetChecked());
    ASSERT_TRUE(h.WaitEvents("alert|Bank:"));
    EXPECT_EQ(
        h.Events("alert|Bank:"),
        std::vector<std::string>{Alert(
            "Bank: BCA FLAZZ Card\nNomor:6013500012345678\nproses pemotongan saldo", "", "")});
    EXPECT_TRUE(LoggedLine("deduct analysis:"));
    EXPECT_TRUE(LoggedLine("datetime: 2025-01-14 09:05:07"));
    EXPECT_TRUE(LoggedLine("deduct amount: 5000"));
    EXPECT_TRUE(LoggedLine("card remain balance: 0"));
    EXPECT_TRUE(LoggedLine("deduct settlement: " + settlement));
  }
}

TEST_F(CardServiceTest, FailedAttemptsReachTheDeductHandler) {
  const struct {
    std::string_view name;
    std::function<void(SimReader&)> setup;
    std::vector<std::string> events;
  } cases[] = {
      {"balance check without reply",
       [](SimReader& s) { s.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true}); },
       {"deduct|||0||read timeout", "deduct|||0||no-card"}},
      {"balance check refused",
       [](SimReader& s) { s.SetStatus(Cmd::kCheckBalance, "011002"); },
       {"deduct|||0||no-card"}},
      {"deduct refused",
       [](SimReader& s) { s.SetStatus(Cmd::kDeduct, "011005"); },
       {"deduct|||0||011005"}},
      {"deduct and recovery without reply",
       [](SimReader& s) {
         s.ShapeNext(Cmd::kDeduct, Shape{.lose = true});
         // the recovery's query and the settlement's own
         s.ShapeNext(Cmd::kLastTransaction, Shape{.lose = true});
         s.ShapeNext(Cmd::kLastTransaction, Shape{.lose = true});
         // the card read before the charge, and the one that would show it
         s.ShapeNext(Cmd::kCheckBalance, Shape{});
         s.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
       },
       {"deduct|||0||deduct unresolved"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.Start());
    h.PresentCard(100000);
    c.setup(h.sim);
    h.RunIn("deduct");
    ASSERT_TRUE(h.WaitEvents("deduct|", c.events.size()));
    h.WaitPasses(2);
    EXPECT_EQ(h.Events("deduct|"), c.events);
    EXPECT_FALSE(h.sti->GetParkingPaid());
    EXPECT_EQ(h.sti->GetState(), "deduct");
  }
}

// A lost deduct reply is recovered from the reader's last transaction: the card is charged once
// and the payment reported once.
TEST_F(CardServiceTest, ALostDeductReplyChargesTheCardOnce) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.PresentCard(20000);
  h.sim.ShapeNext(Cmd::kDeduct, Shape{.lose = true});
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  const std::string settlement = paymentreader::Hex(*h.sim.lastRecord());
  EXPECT_EQ(
      h.Events("deduct|"),
      std::vector<std::string>{"deduct|BCA FLAZZ Card|6013500012345678|15000|" + settlement + "|"});
  EXPECT_EQ(h.sim.charges(), 1);
  EXPECT_EQ(h.sim.Count(Cmd::kLastTransaction), 1u);
  EXPECT_TRUE(h.sti->GetParkingPaid());

  // Set back to "deduct" while paid: nothing more is charged.
  const std::size_t frames = h.sim.Frames().size();
  h.sti->SetState("deduct");
  h.loop1 = true;
  h.WaitPasses(3);
  EXPECT_EQ(h.sim.Frames().size(), frames);
  EXPECT_EQ(h.sim.card()->balance, 15000u);
}

// The recovery hands back the newest record the reader has. When the deduction never happened,
// that is the previous, already counted payment, and it must not pay a second time.
TEST_F(CardServiceTest, ARepeatedRecordIsRefused) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.PresentCard(20000);
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  ASSERT_EQ(h.sim.charges(), 1);

  // Next vehicle: the reader never acts on the deduct command.
  h.sim.ShapeNext(Cmd::kDeduct, Shape{.ignore = true});
  h.sti->SetParkingPaid(false);
  h.sti->SetState("deduct");
  h.loop1 = true;
  ASSERT_TRUE(h.WaitEvents("deduct|", 2));
  EXPECT_EQ(h.Events("deduct|")[1], "deduct|||0||" + std::string(kRepeated));
  EXPECT_EQ(h.sim.charges(), 1);
  EXPECT_EQ(h.sim.Count(Cmd::kLastTransaction), 1u);
  EXPECT_FALSE(h.sti->GetParkingPaid());
  EXPECT_EQ(h.sti->GetState(), "deduct");
  EXPECT_TRUE(LoggedLine(std::string(kRepeated)));
}

// A deduction whose outcome stayed open (no deduct reply, no last transaction and no read of the
// card) asks the driver to keep the card and is settled before anything else: a card the reader
// did charge is not charged again, one it did not charge is charged once.
TEST_F(CardServiceTest, AnOpenDeductionIsSettledBeforeAnyNewCharge) {
  const struct {
    std::string_view name;
    Shape deduct;
    std::size_t deductCommands;
  } cases[] = {
      {"the reader charged, its reply was lost", Shape{.lose = true}, 1},
      {"the reader never acted on the command", Shape{.ignore = true}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.Start());
    h.PresentCard(20000);
    h.sim.ShapeNext(Cmd::kDeduct, c.deduct);
    // Neither the recovery's query nor the settlement's own gets an answer, nor the read of the
    // card after them.
    h.sim.ShapeNext(Cmd::kLastTransaction, Shape{.lose = true});
    h.sim.ShapeNext(Cmd::kLastTransaction, Shape{.lose = true});
    h.sim.ShapeNext(Cmd::kCheckBalance, Shape{});
    h.sim.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
    h.RunIn("deduct");
    ASSERT_TRUE(h.WaitEvents("deduct|"));
    EXPECT_EQ(h.Events("deduct|"), std::vector<std::string>{"deduct|||0||deduct unresolved"});
    EXPECT_TRUE(h.sti->HasUnresolvedDeduct());
    EXPECT_FALSE(h.sti->GetParkingPaid());

    h.loop1 = true;  // the driver holds the card on the reader again
    ASSERT_TRUE(h.WaitEvents("deduct|", 2));
    const std::string settlement = paymentreader::Hex(*h.sim.lastRecord());
    EXPECT_EQ(h.Events("deduct|")[1],
              "deduct|BCA FLAZZ Card|6013500012345678|15000|" + settlement + "|");
    EXPECT_EQ(h.sim.charges(), 1);
    EXPECT_EQ(h.sim.Count(Cmd::kDeduct), c.deductCommands);
    EXPECT_EQ(h.sim.card()->balance, 15000u);
    EXPECT_TRUE(h.sti->GetParkingPaid());
    h.WaitPasses(1);  // the deduction is closed once the handler has returned
    EXPECT_FALSE(h.sti->HasUnresolvedDeduct());
  }
}

// The last accepted record outlives the program: after a restart, the reader's last transaction
// handed back for a deduction it never made (the same card paying the same amount as before the
// restart) is still recognised as the old payment.
TEST_F(CardServiceTest, TheLastAcceptedRecordSurvivesARestart) {
  Harness h;
  h.statePath = (dir.path() / "card_deduct_state.json").string();
  ASSERT_FALSE(h.Start());
  h.PresentCard(20000);
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  ASSERT_EQ(h.sim.charges(), 1);

  ASSERT_FALSE(h.Restart());
  h.sim.ShapeNext(Cmd::kDeduct, Shape{.ignore = true});
  h.loop1 = true;  // the driver taps again
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|", 2));
  EXPECT_EQ(h.Events("deduct|")[1], "deduct|||0||" + std::string(kRepeated));
  EXPECT_EQ(h.sim.charges(), 1);
  EXPECT_EQ(h.sim.card()->balance, 15000u);
  EXPECT_FALSE(h.sti->GetParkingPaid());

  h.loop1 = true;  // the next pass charges it for real
  ASSERT_TRUE(h.WaitEvents("deduct|", 3));
  EXPECT_EQ(h.sim.charges(), 2);
  EXPECT_EQ(h.sim.card()->balance, 10000u);
}

// The program ends while a deduction is open. The new one settles it with the reader at once,
// finds the charge and hands it over with the context it was made for, without charging again.
// A state file that cannot be used never stops the service nor lets it charge blind: content of
// the wrong shape is set aside at start, and a deduction that cannot be noted is not made.
TEST_F(CardServiceTest, AStateFileThatCannotBeUsed) {
  const struct {
    const char* name;
    std::string content;  // written before start; empty: none
    bool unwritable;      // the state file's folder is missing
    std::string event;
    int charges;
  } rows[] = {
      {"a field of another type", R"({"last_record":"00","pending":{"amount":"5000"}})", false,
       "deduct|BCA FLAZZ Card|6013500012345678|15000|", 1},
      {"not JSON", "\x01garbage", false, "deduct|BCA FLAZZ Card|6013500012345678|15000|", 1},
      {"no room to note the deduction", "", true, "deduct|||0||deduct not noted", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h;
    h.statePath = (dir.path() / (row.unwritable ? "missing/state.json" : "state.json")).string();
    if (!row.content.empty()) std::ofstream(h.statePath) << row.content;
    ASSERT_FALSE(h.Start());
    h.PresentCard(20000);
    h.RunIn("deduct");
    ASSERT_TRUE(h.WaitEvents("deduct|"));
    const auto event = h.Events("deduct|")[0];
    EXPECT_EQ(event.substr(0, row.event.size()), row.event);
    EXPECT_EQ(h.sim.charges(), row.charges);
    std::filesystem::remove(h.statePath);
  }
}

TEST_F(CardServiceTest, AChargeLeftOpenByARestartIsRecovered) {
  Harness h;
  h.statePath = (dir.path() / "card_deduct_state.json").string();
  h.context = [] { return std::string("vehicle A"); };
  h.chargeEvents = true;
  ASSERT_FALSE(h.Start());
  h.PresentCard(20000);
  h.sim.ShapeNext(Cmd::kDeduct, Shape{.lose = true});
  h.sim.ShapeNext(Cmd::kLastTransaction, Shape{.lose = true});
  h.sim.ShapeNext(Cmd::kLastTransaction, Shape{.lose = true});
  h.sim.ShapeNext(Cmd::kCheckBalance, Shape{});
  h.sim.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  ASSERT_EQ(h.sim.charges(), 1);

  h.context = [] { return std::string("vehicle B"); };
  h.loop1 = false;  // nobody waits at the reader
  ASSERT_FALSE(h.Restart());
  h.Run();
  ASSERT_TRUE(h.WaitEvents("charge|"));
  const std::string settlement = paymentreader::Hex(*h.sim.lastRecord());
  EXPECT_EQ(h.Events("charge|"),
            std::vector<std::string>{"charge|vehicle A|BCA FLAZZ Card|6013500012345678|15000|" +
                                     settlement});
  EXPECT_EQ(h.sim.charges(), 1);
  EXPECT_EQ(h.sim.Count(Cmd::kDeduct), 1u);
  EXPECT_FALSE(h.sti->HasUnresolvedDeduct());
  EXPECT_FALSE(h.sti->GetParkingPaid());  // vehicle B has paid nothing
  EXPECT_EQ(ReadFile(h.statePath).find("pending"), std::string::npos);
}

// A deduction left open by a failed last-transaction query is settled by the card itself: its
// balance at the next read against its balance before the charge.
TEST_F(CardServiceTest, TheCardsBalanceSettlesAnOpenDeduction) {
  const struct {
    std::string_view name;
    Shape deduct;
    std::optional<std::uint32_t> balanceMeanwhile;  // the card used elsewhere in between
    std::vector<std::string> events;
    int charges;
  } cases[] = {
      {"dropped by the amount: charged",
       Shape{.lose = true},
       std::nullopt,
       {"charge|A|BCA FLAZZ Card|6013500012345678|15000|"},
       1},
      {"unchanged: not charged, charged once now",
       Shape{.ignore = true},
       std::nullopt,
       {"charge|A|BCA FLAZZ Card|6013500012345678|15000|*", "deduct|||0||read timeout"},
       1},
      {"another amount: stays open",
       Shape{.lose = true},
       12000,
       {"deduct|||0||deduct unresolved"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.context = [] { return std::string("A"); };
    h.chargeEvents = true;
    h.onDeduct = {};
    ASSERT_FALSE(h.Start());
    h.PresentCard(20000);
    h.sim.ShapeNext(Cmd::kDeduct, c.deduct);
    // The reader never tells: every last-transaction query is answered with a failure.
    h.sim.SetStatus(Cmd::kLastTransaction, "011001");
    if (c.balanceMeanwhile) {
      // The read before the charge is answered; the next one is lost while the card is away.
      h.sim.ShapeNext(Cmd::kCheckBalance, Shape{});
      h.sim.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
    }
    h.RunIn("deduct");
    if (c.balanceMeanwhile) {
      ASSERT_TRUE(h.WaitEvents("deduct|"));
      h.PresentCard(*c.balanceMeanwhile);
      h.WaitPasses(3);
    } else {
      ASSERT_TRUE(h.WaitEvents("charge|"));
      h.WaitPasses(1);  // the deduction is closed once the handler has returned
    }
    auto events = h.Events("charge|");
    for (const auto& e : h.Events("deduct|"))
      events.push_back(e);
    ASSERT_EQ(events.size(), c.events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      // "*": the reader's own record follows.
      const std::string& want = c.events[i];
      if (!want.empty() && want.back() == '*') {
        EXPECT_EQ(events[i].substr(0, want.size() - 1), want.substr(0, want.size() - 1));
        EXPECT_GT(events[i].size(), want.size() - 1);
      } else {
        EXPECT_EQ(events[i], want);
      }
    }
    EXPECT_EQ(h.sim.charges(), c.charges);
    EXPECT_EQ(h.sti->HasUnresolvedDeduct(), c.balanceMeanwhile.has_value());
  }
}

// A deduction that stays open past the bound calls an attendant once and gives the gate out back
// for the attendant's tools; the same stay is still not charged again.
TEST_F(CardServiceTest, AnOpenDeductionCallsForHelpAndGivesTheGateOutBack) {
  base::Timings t = FastTimings();
  t.unresolvedChargeHelp = 300ms;
  Harness h(t);
  h.context = [] { return std::string("A"); };
  h.claimGateOut = true;
  h.onDeduct = {};
  ASSERT_FALSE(h.Start());
  h.PresentCard(20000);
  h.sim.ShapeNext(Cmd::kDeduct, Shape{.lose = true});
  h.RunIn("deduct");
  // Initialisation, the card read and the charge: the reader goes silent before its reply.
  ASSERT_TRUE(h.sim.WaitForFrames(3));
  h.sim.Mute(true);
  ASSERT_TRUE(h.WaitEvents("unresolved|"));
  h.WaitPasses(1);
  EXPECT_EQ(h.Events("unresolved|"),
            std::vector<std::string>{"unresolved|A|6013500012345678|5000"});
  EXPECT_EQ(h.Events("claim|"), (std::vector<std::string>{"claim|taken", "claim|released"}));
  EXPECT_EQ(h.Events("deduct|"), std::vector<std::string>{"deduct|||0||deduct unresolved"});
  EXPECT_EQ(h.sim.Count(Cmd::kDeduct), 1u);
  EXPECT_TRUE(h.sti->HasUnresolvedDeduct());
}

// A debit the reader was interrupted in may be completed by the reader's correction when the card
// comes back: the correction is kept while the debit is open, and dropped once it is settled.
TEST_F(CardServiceTest, AnInterruptedDebitKeepsTheReadersCorrection) {
  Harness h;
  h.statePath = (dir.path() / "card_deduct_state.json").string();
  ASSERT_FALSE(h.Start());
  h.PresentCard(20000);
  h.sim.SetStatus(Cmd::kDeduct, "011005");
  h.sim.ShapeNext(Cmd::kCheckBalance, Shape{});
  h.sim.ShapeNext(Cmd::kCheckBalance, Shape{.lose = true});
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  EXPECT_EQ(h.Events("deduct|"), std::vector<std::string>{"deduct|||0||011005"});
  h.sti->CancelDeductCorrection();
  EXPECT_EQ(h.sim.Count(Cmd::kCancelCorrection), 0u);
  EXPECT_TRUE(LoggedLine(
      "deduct correction kept: the deduction of Rp 5000 on card 6013500012345678 is not settled"));
  EXPECT_NE(ReadFile(h.statePath).find("\"interrupted\":true"), std::string::npos);

  // The card comes back untouched: nothing was charged, and the correction may go.
  h.sim.SetStatus(Cmd::kDeduct, "");
  h.loop1 = true;
  ASSERT_TRUE(h.WaitEvents("deduct|", 2));
  h.WaitPasses(1);
  EXPECT_EQ(h.sim.charges(), 1);
  h.sti->CancelDeductCorrection();
  EXPECT_EQ(h.sim.Count(Cmd::kCancelCorrection), 1u);
}

// The stays let out as paid are kept with the deductions and outlive the program; a state file
// written before they were kept still reads, its open deduction included.
TEST_F(CardServiceTest, StaysLetOutOutliveTheProgram) {
  Harness h;
  h.statePath = (dir.path() / "card_deduct_state.json").string();
  std::ofstream(h.statePath)
      << R"({"last_record":"00","pending":{"card_number":"6013500012345678","amount":5000,)"
      << R"("context":"A"}})";
  ASSERT_FALSE(h.Start());
  EXPECT_TRUE(h.sti->HasUnresolvedDeduct());
  EXPECT_TRUE(h.sti->NoteLetOut("TRX-1"));
  EXPECT_FALSE(h.sti->NoteLetOut("TRX-1"));
  EXPECT_FALSE(h.sti->NoteLetOut(""));
  ASSERT_FALSE(h.Restart());
  EXPECT_TRUE(h.sti->WasLetOut("TRX-1"));
  EXPECT_FALSE(h.sti->WasLetOut("TRX-2"));
  EXPECT_TRUE(h.sti->HasUnresolvedDeduct());
  const std::string text = ReadFile(h.statePath);
  EXPECT_NE(text.find("\"let_out\":[\"TRX-1\"]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"card_number\":\"6013500012345678\""), std::string::npos) << text;
}

// The gate out is the card's before the card is charged: refused, nothing is charged; a reader's
// refusal gives it back; a payment keeps it for the handler.
TEST_F(CardServiceTest, TheGateOutIsClaimedBeforeTheCardIsCharged) {
  const struct {
    std::string_view name;
    bool claimOk;
    std::string deductStatus;
    std::vector<std::string> claims;
    int charges;
  } cases[] = {
      {"another path has the exit", false, "", {"claim|refused"}, 0},
      {"the reader refuses", true, "011005", {"claim|taken", "claim|released"}, 0},
      {"the card pays", true, "", {"claim|taken"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.claimGateOut = true;
    h.claimOk = c.claimOk;
    ASSERT_FALSE(h.Start());
    h.PresentCard(20000);
    if (!c.deductStatus.empty()) h.sim.SetStatus(Cmd::kDeduct, c.deductStatus);
    h.RunIn("deduct");
    if (c.claimOk) {
      ASSERT_TRUE(h.WaitEvents("deduct|"));
    } else {
      ASSERT_TRUE(h.WaitEvents("claim|"));
      h.WaitPasses(2);
    }
    // A refused claim is asked again on later passes: the other path may finish meanwhile.
    auto claims = h.Events("claim|");
    claims.erase(std::unique(claims.begin(), claims.end()), claims.end());
    EXPECT_EQ(claims, c.claims);
    EXPECT_EQ(h.sim.charges(), c.charges);
    if (!c.claimOk) {
      EXPECT_EQ(h.sim.Count(Cmd::kDeduct), 0u);
      EXPECT_TRUE(LoggedLine("gate out has taken by another process"));
    }
  }
}

// A record that disagrees with the reader's ids or the amount asked is shown and logged, and the
// payment still completes: the card has been charged.
TEST_F(CardServiceTest, RecordCrossChecks) {
  const std::string otherMid = "ffffffffffffffff", otherTid = "eeeeeeee";
  const struct {
    std::string_view name;
    std::string mid, tid;
    std::optional<std::uint32_t> charged;
    std::vector<std::string> alerts;
  } cases[] = {
      {"all agree", std::string(kReaderMid), std::string(kReaderTid), std::nullopt, {}},
      {"merchant id",
       otherMid,
       std::string(kReaderTid),
       std::nullopt,
       {Alert("MID berbeda,\npemotongan data tidak valid", "718", "")}},
      {"terminal id",
       std::string(kReaderMid),
       otherTid,
       std::nullopt,
       {Alert("TID berbeda,\npemotongan data tidak valid", "719", "")}},
      {"amount",
       std::string(kReaderMid),
       std::string(kReaderTid),
       4000,
       {Alert("nominal berbeda,\npemotongan dana tidak valid", "614", "")}},
      {"everything",
       otherMid,
       otherTid,
       4000,
       {Alert("MID berbeda,\npemotongan data tidak valid", "718", ""),
        Alert("TID berbeda,\npemotongan data tidak valid", "719", ""),
        Alert("nominal berbeda,\npemotongan dana tidak valid", "614", "")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_FALSE(h.Start());
    h.PresentCard(20000);
    h.sim.SetRecordIds(c.mid, c.tid);
    h.sim.SetChargedAmount(c.charged);
    h.RunIn("deduct");
    ASSERT_TRUE(h.WaitEvents("deduct|"));
    // The cross-check alerts come in order and before the payment, which succeeds.
    std::vector<std::string> seen, expected;
    for (const auto& e : h.Events())
      if (e.rfind("alert|Bank:", 0) != 0) seen.push_back(Kind(e));
    for (const auto& a : c.alerts)
      expected.push_back(Kind(a));
    expected.push_back("deduct ");
    EXPECT_EQ(seen, expected);
    std::vector<std::string> alerts;
    for (const auto& e : h.Events("alert|"))
      if (e.rfind("alert|Bank:", 0) != 0) alerts.push_back(e);
    EXPECT_EQ(alerts, c.alerts);
    EXPECT_TRUE(h.sti->GetParkingPaid());
  }
  EXPECT_TRUE(LoggedLine(
      "[deduct data corrupt]: MID not match. reader MID: 0011223344556677 | trx MID: " + otherMid));
  EXPECT_TRUE(LoggedLine("[deduct data corrupt]: TID not match. reader TID: 8899aabb | trx TID: " +
                         otherTid));
  EXPECT_TRUE(LoggedLine(
      "[deduct data corrupt]: deduct amount not match. input amount: 5000 | output amount: 4000"));
}

// The controller's handlers move the state from inside the events: a card read arms the
// deduction, the completed payment marks the card as read.
TEST_F(CardServiceTest, HandlersMoveTheStateFromInsideTheEvents) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.PresentCard(30000);
  h.onRead = [&] {
    h.sti->SetParkingPaid(false);
    h.sti->SetState("deduct");
  };
  h.onDeduct = [&](const base::Error& err) {
    if (err) return;
    h.sti->SetChecked(true);
    h.sti->SetState("readcard");
    h.done = true;
  };
  h.Run();
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  h.WaitPasses(3);
  const auto events = h.Events();
  std::vector<std::string> kinds;
  for (const auto& e : events)
    if (e.rfind("alert|", 0) != 0) kinds.push_back(e.substr(0, e.find('|')));
  EXPECT_EQ(kinds, (std::vector<std::string>{"read", "deduct"}));
  EXPECT_EQ(h.sim.charges(), 1);
  EXPECT_EQ(h.sim.card()->balance, 25000u);
  EXPECT_TRUE(h.sti->GetChecked());
  EXPECT_TRUE(h.sti->GetParkingPaid());
  EXPECT_EQ(h.sti->GetState(), "readcard");
  EXPECT_TRUE(LoggedLine("State set to deduct"));
  EXPECT_TRUE(LoggedLine("Set checked: true"));
  EXPECT_TRUE(LoggedLine("payment: deduct | paid: false"));
  EXPECT_TRUE(LoggedLine("payment: readcard | checked: false"));
}

TEST_F(CardServiceTest, AFailedAmountSourceSkipsThePass) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.PresentCard(30000);
  h.amountFailures = 2;
  h.amount = 3000;
  h.RunIn("deduct");
  ASSERT_TRUE(h.WaitEvents("deduct|"));
  EXPECT_EQ(h.amountFailures.load(), 0);
  EXPECT_EQ(h.sim.Count(Cmd::kCheckBalance), 1u);
  EXPECT_EQ(h.sim.card()->balance, 27000u);
  EXPECT_TRUE(LoggedLine("no temporary transaction"));
}

TEST_F(CardServiceTest, CancelDeductCorrection) {
  Harness h;
  ASSERT_FALSE(h.Start());
  h.sti->CancelDeductCorrection();
  EXPECT_EQ(h.sim.Count(Cmd::kCancelCorrection), 1u);
  EXPECT_TRUE(LoggedLine("cancel deduct correction success"));
  h.sim.SetStatus(Cmd::kCancelCorrection, "011001");
  h.sti->CancelDeductCorrection();
  EXPECT_TRUE(LoggedLine("cancel deduct correction failed"));
}

// Destroying the service while a pass waits for a reply that never comes ends the wait.
TEST_F(CardServiceTest, DestroyingTheServiceEndsAWaitingPass) {
  base::Timings t = ReaderTimings();
  t.readerReply = 120s;
  Harness h(t);
  ASSERT_FALSE(h.Start());
  h.PresentCard(1000);
  h.sim.ShapeNext(Cmd::kCheckBalance, Shape{.ignore = true});
  h.Run();
  ASSERT_TRUE(h.sim.WaitForFrames(2));
  h.sti.reset();  // with Run still going on the harness's task
  EXPECT_TRUE(h.Events().empty());
}

}  // namespace
