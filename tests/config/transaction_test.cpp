/*
 * Tests config::Transaction, whose Reset, Copy and Compare each cover a different set of fields.
 * Also tests config::LifeCycleTracking: it formats a stay's length from TimeIn and TimeOut,
 * records the order of steps and flags a skipped one. It hands a tracking record to a sender
 * handler on a task of the TaskGroup it was given, and its fields are set between Lock and Unlock
 * around SendTracking.
 */
#include "config/transaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.h"

namespace {

// Gives every field a non-default value, so each test can show which fields Reset, Copy and
// Compare touch.
void Fill(config::Transaction& t) {
  t.TicketId = "T1";
  t.TransactionId = "X1";
  t.InDate = "2025-01-02 03:04:05";
  t.InDateLocal = "2025-01-02 03:04:05.5";
  t.OutDate = "2025-01-02 04:04:05";
  t.LicensePlate = "B1234CD";
  t.Price = 5000;
  t.Fine = 100;
  t.QRIS = "qr";
  t.CardType = "MANDIRI";
  t.CardNumber = "6032";
  t.CardBalance = 90000;
  t.LicensePlateImage = "p.jpg";
  t.VehicleImage = "v.jpg";
  t.FaceImage = "f.jpg";
  t.LprData = "lpr";
  t.LprDetected = true;
  t.IsMember = true;
  t.IsMembership = true;
  t.TID = "TID1";
  t.MID = "MID1";
  t.PaymentMethod = "emoney";
  t.MemberName = "Budi";
  t.EWalletBalance = 7;
  t.EWalletType = "ovo";
}

TEST(Transaction, ResetKeepsTheReaderIds) {
  config::Transaction t;
  Fill(t);
  t.Reset();
  // After Reset the transaction matches a fresh one except for TID and MID, which stay. The fields
  // Compare skips are checked one by one below.
  config::Transaction fresh;
  fresh.TID = "TID1";
  fresh.MID = "MID1";
  EXPECT_TRUE(t.Compare(&fresh));
  EXPECT_EQ(t.MemberName, "");
  EXPECT_EQ(t.EWalletBalance, 0);
  EXPECT_EQ(t.EWalletType, "");
  EXPECT_FALSE(t.GetIsLprDetected());
}

TEST(Transaction, CopyAndCompareCoverTheirFields) {
  config::Transaction a, b;
  Fill(a);
  b.Copy(a);
  EXPECT_TRUE(b.Compare(&a));
  EXPECT_EQ(b.MemberName, "Budi") << "copied though not compared";
  EXPECT_EQ(b.EWalletBalance, 0) << "e-wallet fields are not copied";
  // Comparing with a null pointer gives false.
  EXPECT_FALSE(b.Compare(nullptr));

  b.MemberName = "other";
  b.EWalletBalance = 1;
  b.EWalletType = "x";
  EXPECT_TRUE(b.Compare(&a)) << "member name and e-wallet fields are not compared";

  // CardBalance and MID are compared fields: changing either one alone makes Compare false.
  b.CardBalance = 1;
  EXPECT_FALSE(b.Compare(&a));
  b.CardBalance = a.CardBalance;
  b.MID = "other";
  EXPECT_FALSE(b.Compare(&a));
}

TEST(LifeCycleTracking, DurationForms) {
  base::TaskGroup tasks;
  config::LifeCycleTracking t(tasks);
  const struct {
    double seconds;
    const char* want;
  } rows[] = {
      // Whole seconds of each end count: 0.5 s after a second plus 59.9 s crosses two seconds
      // boundaries more than it spans, so 59.9 s reads as a minute.
      {59, "0 menit"},
      {59.9, "1 menit"},
      {60, "1 menit"},
      {3660, "1 jam 1 menit"},
      {90000, "1 hari 1 jam 0 menit"},
      {3599, "59 menit"},
      {86400 * 2 + 7260, "2 hari 2 jam 1 menit"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.want);
    // TimeIn is 1000.5 s past the clock's epoch. For 59 s the end is 1059.5: whole seconds 1059 −
    // 1000 = 59, giving 0 minutes. For 59.9 s the end is 1060.4: 1060 − 1000 = 60, giving 1
    // minute.
    t.TimeIn = config::LifeCycleTracking::Clock::time_point(std::chrono::milliseconds(1000500));
    t.TimeOut = t.TimeIn + std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::duration<double>(r.seconds));
    // The minute part is always written, and larger parts appear from the first nonzero one. For
    // example, 90000 s gives one day, one hour and 0 minutes.
    EXPECT_EQ(t.GetDuration(), r.want);
  }
}

TEST(LifeCycleTracking, StepsAndAnomaly) {
  base::TaskGroup tasks;
  config::LifeCycleTracking t(tasks);
  // Steps 1, 3, 4 and 5 leave a gap at 2, which IsAnomaly reports.
  for (int step : {1, 3, 4, 5})
    t.SetOrder(step);
  EXPECT_TRUE(t.IsAnomaly()) << "step 2 was skipped";
  EXPECT_EQ(t.GetOrder(), 5);
  t.SetOrder(2);
  EXPECT_FALSE(t.IsAnomaly());
  EXPECT_EQ(t.GetOrder(), 2) << "the last step set is the order";
  t.Reset();
  // After Reset no step is recorded, and that also counts as an anomaly.
  EXPECT_TRUE(t.IsAnomaly());
  EXPECT_EQ(t.GetOrder(), 0);
}

TEST(LifeCycleTracking, SendTrackingRunsTheSenderOnItsOwnTask) {
  base::TaskGroup tasks;
  config::LifeCycleTracking t(tasks);
  t.SetGateId("G1");
  std::atomic<bool> release{false};
  std::vector<std::string> got;
  std::mutex gotMu;
  t.OnSetSenderHandler([&](const std::string& id, const std::string& gate, const std::string& code,
                           const std::string& order, const std::string& desc) {
    // The sender spins until release. SendTracking returning before then shows that it does not
    // wait for the sender.
    while (!release)
      std::this_thread::yield();
    std::lock_guard lock(gotMu);
    got = {id, gate, code, order, desc};
    return base::Error("backend down");
  });
  t.Lock();
  t.TrackingCode = "TRK1";
  t.SetOrder(3);
  t.Description = "barrier up";
  t.SendTracking();  // returns although the sender is still blocked
  // The sender still receives "TRK1", so SendTracking takes the field values at the call, not when
  // the sender runs.
  t.TrackingCode = "changed after sending";
  t.Unlock();
  release = true;
  // join waits for the sender's task to finish. The error the sender returns is not checked here.
  tasks.join();
  // The id is empty because none was set, and order 3 arrives as the text "3".
  EXPECT_EQ(got, (std::vector<std::string>{"", "G1", "TRK1", "3", "barrier up"}));
}

TEST(LifeCycleTracking, NoSenderIsAWarning) {
  testing_support::ConsoleCapture console;
  base::TaskGroup tasks;
  config::LifeCycleTracking t(tasks);
  t.Lock();
  // With no sender handler set, SendTracking logs a warning instead of sending.
  t.SendTracking();
  t.Unlock();
  EXPECT_NE(console.Text().find("[WARN ] [CONFIG ]: Tracking Handler is Nil"), std::string::npos);
}

}  // namespace
