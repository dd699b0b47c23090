// Health figures for the bridge, the version record and the journal query.
#include <gtest/gtest.h>

#include "config/global.h"
#include "control/controller.h"
#include "maintenance/version_record.h"
#include "support/fake_backend.h"
#include "support/gate_rig.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace {

using testing_support::FakeRunner;
using testing_support::TempDir;

// Builds a controller on the test platform and points its CPU-load and thermal readings at the
// relative names "stat" and "temp". Files that `dir.Write` creates under those names, and under
// "meminfo", are the ones the board reads, so each test controls the kernel figures.
class TelemetryTest : public ::testing::Test {
 protected:
  // The gate ID is set before the controller is built because the log file checked later is opened
  // as `LogFile("G1")`.
  std::unique_ptr<control::Controller> Make() {
    config::global::GlobalGateID = "G1";
    auto p = testing_support::TestPlatform(runner);
    p.deployment.procStatPath = "stat";
    p.deployment.thermalZonePath = "temp";
    return std::make_unique<control::Controller>(config::Config{}, p);
  }
  TempDir dir;
  testing_support::ConsoleCapture console;
  // Shared so the test can script the `journalctl` result and read back every command line the
  // controller ran.
  std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
};

TEST_F(TelemetryTest, MeasurementsFromTheKernelFiles) {
  auto c = Make();
  // The thermal file holds thousandths of a degree: "512" reads as 512 / 1000 = 0.512.
  dir.Write("temp", "512\n");
  EXPECT_DOUBLE_EQ(*c->board.GetCPUTemperature(), 0.512);
  // Text that does not parse gives an empty result, not zero.
  dir.Write("temp", "abc");
  EXPECT_FALSE(c->board.GetCPUTemperature());

  // 1.5 GiB used of 4 GiB.
  dir.Write("meminfo", "MemTotal: 4194304 kB\nMemFree: 2621440 kB\nBuffers: 0 kB\nCached: 0 kB\n");
  // Used is total minus free, buffers and cached: 4194304 − 2621440 = 1572864 kB, and 1572864 /
  // 4194304 = 37.5 %.
  EXPECT_DOUBLE_EQ(*c->board.GetMemoryUsageAvg(), 37.5);

  // Per-core load since the previous measurement: core 0 half busy, core 1 idle.
  dir.Write("stat",
            "cpu  0 0 0 0 0 0 0 0\ncpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 0 0 0 200 0 0 0 0 0 0\n");
  // The first reading only sets the baseline the next one is measured against, so only its
  // presence is checked.
  ASSERT_TRUE(c->board.GetCPUUsage());
  dir.Write("stat",
            "cpu  0 0 0 0 0 0 0 0\ncpu0 150 0 0 150 0 0 0 0 0 0\ncpu1 0 0 0 300 0 0 0 0 0 0\n");
  // Load comes from the change since the last reading. Core 0 gains 50 busy and 50 idle ticks, so
  // 50 %. Core 1 gains only 100 idle ticks, so 0. The all-zero aggregate "cpu" line is not counted
  // as a core, which is why there are two entries.
  EXPECT_EQ(*c->board.GetCPUUsage(), (std::vector<double>{50, 0}));
  dir.Write("stat",
            "cpu  0 0 0 0 0 0 0 0\ncpu0 250 0 10 150 0 0 0 0 0 0\ncpu1 10 0 0 300 10 0 0 0 0 0\n");
  // Against the second reading, core 0 gains 100 user and 10 system ticks and no idle ones, so 100
  // %. Core 1 gains 10 user and 10 in the fifth column. Counting that column as idle gives 50 %,
  // which yields the stated average.
  EXPECT_DOUBLE_EQ(*c->board.GetCPUUsageAvg(), 75) << "(100 + 50) / 2";
}

// The filter is not passed to `journalctl`: both calls run the same command, and the output is
// filtered afterwards.
TEST_F(TelemetryTest, JournalQueryPassesEachArgumentAndFiltersTheController) {
  auto c = Make();
  runner->SetResult("journalctl", {"a [CONTROL]: one\nb [GPIO   ]: two\nc [CONTROL]: three\n", {}});
  // A filter of a single space returns the journal output unchanged.
  const auto all = c->serverGetLogHandler("2025-01-02", "10:00", "2025-01-02", "11:00", " ");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, "a [CONTROL]: one\nb [GPIO   ]: two\nc [CONTROL]: three\n");
  // Any other filter, here "x", keeps only the lines tagged [CONTROL].
  const auto control = c->serverGetLogHandler("2025-01-02", "10:00", "2025-01-02", "11:00", "x");
  ASSERT_TRUE(control);
  EXPECT_EQ(*control, "a [CONTROL]: one\nc [CONTROL]: three\n");
  EXPECT_EQ(runner->Calls(),
            (std::vector<std::string>{
                "journalctl -u manless.service --since 2025-01-02 10:00 --until 2025-01-02 11:00",
                "journalctl -u manless.service --since 2025-01-02 10:00 --until 2025-01-02 "
                "11:00"}));
  EXPECT_TRUE(testing_support::LogFile("G1").Contains(
      "[CONTROL]: manless.service | \"2025-01-02 10:00\" | \"2025-01-02 11:00\" | x"));

  // A failing command's error text comes back unchanged from `GrepJournalCtl`.
  runner->SetResult("journalctl", {"", base::Error("exit status 1")});
  EXPECT_EQ(c->GrepJournalCtl("manless.service", "a", "b", "all").error().text(), "exit status 1");
}

// The record is written to the working directory, which `TempDir` provides. Each `key="value"`
// ends with a newline and a tab, including the last one, and reading it back restores the fields.
TEST(VersionRecord, ExactTextAndRoundTrip) {
  TempDir dir;
  const maintenance::VersionManless v{"1.29.0-uat-qov", "1.30.0", "2.0.1", "2.1.0"};
  ASSERT_FALSE(maintenance::WriteVersionManless(v));
  EXPECT_EQ(dir.Read("version_manless.txt"),
            "manless_current_version=\"1.29.0-uat-qov\"\n\tmanless_ota_version=\"1.30.0\"\n"
            "\tfe_current_version=\"2.0.1\"\n\tfe_ota_version=\"2.1.0\"\n\t");
  const auto back = maintenance::ReadVersionManless();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FeOtaVersion, "2.1.0");
  EXPECT_EQ(back->ManlessCurrentVersion, "1.29.0-uat-qov");
}

// Reading a missing record succeeds with empty fields and also creates the file with empty values.
TEST(VersionRecord, MissingFileIsWrittenEmpty) {
  TempDir dir;
  const auto v = maintenance::ReadVersionManless();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ManlessCurrentVersion, "");
  EXPECT_EQ(dir.Read("version_manless.txt"),
            "manless_current_version=\"\"\n\tmanless_ota_version=\"\"\n\tfe_current_version=\"\"\n"
            "\tfe_ota_version=\"\"\n\t");
}

}  // namespace

namespace {

// The connectivity check is pointed at the fake backend, and the thermal reading at the rig's
// "temp" file.
TEST(BridgeRecords, IndicatorAndResourcesReachTheBridgeInTheirExactForm) {
  testing_support::GateRig gate("in");
  gate.adjustPlatform = [&](control::Platform& p) {
    p.deployment.connectivityCheckUrl = gate.backend.url();
    p.deployment.thermalZonePath = "temp";
  };
  gate.Start();
  auto& c = gate.controller();
  // The same ten flags, in different positions, give the error text shown here, while the next
  // call succeeds.
  EXPECT_EQ(c.sendIndicatorToBridge(true, false, true, false, false, true, true, true, false, true)
                .text(),
            "no internet connection");
  EXPECT_FALSE(
      c.sendIndicatorToBridge(true, false, true, false, true, true, false, true, false, true));
  gate.dir.Write("meminfo",
                 "MemTotal: 4194304 kB\nMemFree: 2621440 kB\nBuffers: 0 kB\nCached: 0 kB\n");
  // 45123 thousandths of a degree appear in the message as 45.12, and memory appears as 37.50,
  // both with two decimals.
  gate.dir.Write("temp", "45123\n");
  EXPECT_FALSE(c.sendHardwareResource());

  // The device indicator of start-up may report too: the records are found by their content.
  const std::string expected =
      "{\"loop_1\":true,\"loop_2\":false,\"payment_reader\":true,\"qr_reader\":false,"
      "\"printer\":true,\"button_1\":false,\"button_2\":true,\"limit_top\":true,"
      "\"limit_down\":false,\"network\":true}";
  nlohmann::json indicator, resources;
  // Each gate-log post must carry gate "G1". Only its first data record is inspected: the
  // indicator is matched by its exact message, the resources record by its tag.
  for (const auto& r : gate.backend.Requests("/api/gate_log")) {
    EXPECT_EQ(r.json["gate"], "G1");
    const auto& record = r.json["data"][0];
    if (record["message"] == expected) indicator = record;
    if (record["tag"] == "RESOURCES") resources = record;
  }
  ASSERT_TRUE(indicator.is_object());
  EXPECT_EQ(indicator["tag"], "INDICATOR");
  EXPECT_EQ(indicator["timestamp"].get<std::string>().size(), 19u) << "YYYY-MM-DD hh:mm:ss";
  ASSERT_TRUE(resources.is_object());
  const std::string message = resources["message"];
  // The CPU figures vary between runs, so only the message's prefix and tail are checked.
  EXPECT_EQ(message.rfind("{\"cpu\": ", 0), 0u) << message;
  EXPECT_NE(message.find(", \"memory\": 37.50, \"temperature\": 45.12}"), std::string::npos)
      << message;
}

}  // namespace
