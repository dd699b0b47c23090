/*
 * Tests how a controller turns the main engine's location-package answer for gate G1 into its
 * device switches. Make builds a fresh controller whose main engine is the fake backend (or a
 * given URL) and sets every switch to the opposite of its default. After checkMainEnginePackage,
 * any switch the feature list leaves alone therefore shows its default. Each table row registers a
 * reply, builds a controller, runs the check, then compares the Switches text, the shell commands
 * the fake runner received and the CONTROL log lines.
 */
#include <gtest/gtest.h>

#include "backend/main_engine.h"
#include "config/global.h"
#include "control/controller.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"

namespace {

using testing_support::FakeBackend;
using testing_support::FakeRunner;
using testing_support::LogFile;
using testing_support::Reply;
using json = nlohmann::json;

// The path names gate G1, so the fake answers only a controller configured as G1.
constexpr const char* kPath = "/api/v1/main-engine/location-package/G1/manless";

// The code doubles as the name; a feature counts as on only when both enabled and feature_active
// are true.
json Feature(const std::string& code, bool enabled, bool active = true) {
  return {{"code", code}, {"name", code}, {"enabled", enabled}, {"feature_active", active}};
}

// A nullopt list leaves out the "features" key entirely, which differs from an empty array: see
// the "no feature list" row.
json Answer(const std::string& gateId, std::optional<json> features) {
  json data = {{"location_id", 7}, {"gate_id", gateId}, {"package", "basic"}};
  if (features) data["features"] = *features;
  return {{"status", 1}, {"code", 200}, {"message", "success"}, {"data", data}};
}

// The device switches as one readable line.
std::string Switches(config::Flag& f) {
  std::string s;
  auto one = [&](const char* name, bool on) {
    // The separator goes only before the second and later names, giving "NFC+ STI-" rather than "
    // NFC+ STI-".
    s += s.empty() ? "" : " ";
    s += name;
    s += on ? "+" : "-";
  };
  one("NFC", f.GetNFCScannerState());
  one("STI", f.GetEmoneyScannerState());
  one("MONITOR", f.GetMonitorState());
  one("PRINTER", f.GetPrinterState());
  one("SPEAKER", f.GetSpeakerState());
  one("HELP_BTN", f.GetEmergencyButtonState());
  one("INTERCOM", f.GetIntercomState());
  one("QR_SCANNER", f.GetQRScannerState());
  one("TICKET_BTN", f.GetTicketButtonState());
  return s;
}

// Every device on except the intercom.
const std::string kDefaults =
    "NFC+ STI+ MONITOR+ PRINTER+ SPEAKER+ HELP_BTN+ INTERCOM- QR_SCANNER+ TICKET_BTN+";

class FeaturesTest : public ::testing::Test {
 protected:
  // The globals are process-wide, so each test sets them again and does not depend on earlier
  // tests.
  FeaturesTest() {
    config::global::GlobalGateID = "G1";
    config::global::GlobalLogPath = "./log_files";
  }

  // A controller of gate "G1" whose main engine is the fake, with every switch set the other
  // way round from its default, so that the defaults show.
  std::unique_ptr<control::Controller> Make(const std::string& mainEngine = "") {
    // A new runner per controller makes Calls() hold only this row's commands, so the rows can
    // compare the list exactly.
    runner = std::make_shared<FakeRunner>();
    config::Config cfg;
    cfg.Gate = "G1";
    cfg.Timeout = 5;
    auto c = std::make_unique<control::Controller>(cfg, testing_support::TestPlatform(runner));
    c->gate.Update([&](config::Gate& g) {
      // An empty argument means the fake; the "unreachable" row passes a port nothing listens on.
      g.MainEngineBaseUrl = mainEngine.empty() ? fake.url() : mainEngine;
    });
    config::Flag& f = c->flag;
    // The intercom's default is off, so it alone starts on and the others start off.
    f.SetNFCScannerState(false);
    f.SetEmoneyScannerState(false);
    f.SetMonitorState(false);
    f.SetPrinterState(false);
    f.SetSpeakerState(false);
    f.SetEmergencyButtonState(false);
    f.SetIntercomState(true);
    f.SetQRScannerState(false);
    f.SetTicketButtonState(false);
    return c;
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  // Reads gate G1's log file, which every row of a test writes to.
  LogFile logFile{"G1"};
  // Shared by all rows; On replaces the reply for the path, while the recorded requests keep
  // accumulating.
  FakeBackend fake;
  std::shared_ptr<FakeRunner> runner;
};

TEST_F(FeaturesTest, TheFeatureListSetsTheSwitchesOverTheirDefaults) {
  // Only exact uppercase codes count. The nfc.service command runs only when an NFC entry is
  // present: the empty list leaves NFC on with no command. "Enabled but inactive" counts as off,
  // as with INTERCOM in the "later entry" row.
  const struct {
    const char* name;
    json features;
    std::string switches;
    std::vector<std::string> commands;
  } rows[] = {
      {"empty list", json::array(), kDefaults, {}},
      {"printer enabled but not active",
       json::array({Feature("PRINTER", true, false)}),
       "NFC+ STI+ MONITOR+ PRINTER- SPEAKER+ HELP_BTN+ INTERCOM- QR_SCANNER+ TICKET_BTN+",
       {}},
      {"unknown codes are ignored",
       json::array({Feature("CAMERA", false), Feature("printer", false), Feature("", false)}),
       kDefaults,
       {}},
      {"a later entry wins",
       json::array({Feature("SPEAKER", false), Feature("INTERCOM", true), Feature("SPEAKER", true),
                    Feature("INTERCOM", true, false), Feature("MONITOR", true),
                    Feature("MONITOR", false)}),
       "NFC+ STI+ MONITOR- PRINTER+ SPEAKER+ HELP_BTN+ INTERCOM- QR_SCANNER+ TICKET_BTN+",
       {}},
      {"every code off",
       json::array({Feature("NFC", false), Feature("STI", false), Feature("MONITOR", false),
                    Feature("PRINTER", false), Feature("SPEAKER", false),
                    Feature("HELP_BTN", false), Feature("INTERCOM", false),
                    Feature("QR_SCANNER", false), Feature("TICKET_BTN", false)}),
       "NFC- STI- MONITOR- PRINTER- SPEAKER- HELP_BTN- INTERCOM- QR_SCANNER- TICKET_BTN-",
       {"sudo systemctl stop nfc.service"}},
      {"intercom and NFC on",
       json::array({Feature("INTERCOM", true), Feature("NFC", true)}),
       "NFC+ STI+ MONITOR+ PRINTER+ SPEAKER+ HELP_BTN+ INTERCOM+ QR_SCANNER+ TICKET_BTN+",
       {"sudo systemctl start nfc.service"}},
      {"NFC inactive",
       json::array({Feature("NFC", true, false)}),
       "NFC- STI+ MONITOR+ PRINTER+ SPEAKER+ HELP_BTN+ INTERCOM- QR_SCANNER+ TICKET_BTN+",
       {"sudo systemctl stop nfc.service"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.On("GET", kPath, Reply::Json(Answer("G1", r.features)));
    auto c = Make();
    c->checkMainEnginePackage();
    EXPECT_EQ(Switches(c->flag), r.switches);
    EXPECT_EQ(runner->Calls(), r.commands);
    // Set once the main engine has answered the package check.
    EXPECT_TRUE(c->apiMainEngine);
  }
  EXPECT_FALSE(logFile.Contains("[ERROR]"));
  EXPECT_FALSE(logFile.Contains("do not get features"));
  const auto requests = fake.Requests(kPath);
  ASSERT_FALSE(requests.empty());
  // The package request is sent without an Authorization header.
  EXPECT_EQ(requests[0].Header("Authorization"), "");
}

// In each failure case the check logs and keeps the switches at their defaults or applies what
// arrived, and the controller never exits.
TEST_F(FeaturesTest, FailuresAndMismatchesNeverStopStartUp) {
  const struct {
    const char* name;
    std::string mainEngine;  // empty: the fake
    Reply reply;
    std::string switches;
    std::vector<std::string> lines;  // of the "CONTROL" logger
  } rows[] = {
      {"another gate id: applied anyway",
       "",
       Reply::Json(Answer("G9", json::array({Feature("PRINTER", false)}))),
       "NFC+ STI+ MONITOR+ PRINTER- SPEAKER+ HELP_BTN+ INTERCOM- QR_SCANNER+ TICKET_BTN+",
       {"gate id does not match"}},
      {"no feature list",
       "",
       Reply::Json(Answer("G1", std::nullopt)),
       kDefaults,
       {"do not get features, using default value"}},
      {"undecodable answer",
       "",
       Reply::Text("<html></html>", 502),
       kDefaults,
       {"do not get main engine package check", "gate id does not match",
        "do not get features, using default value"}},
      {"unreachable",
       "http://127.0.0.1:1",
       Reply::Json(Answer("G1", json::array())),
       kDefaults,
       {"do not get main engine package check", "gate id does not match",
        "do not get features, using default value"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fake.On("GET", kPath, r.reply);
    auto c = Make(r.mainEngine);
    // The log file keeps every row's lines, so the count taken here lets the older lines be cut
    // off. For example, with 3 earlier CONTROL lines, only the lines from the fourth on are
    // compared.
    const auto before = logFile.Messages("CONTROL").size();
    c->checkMainEnginePackage();
    EXPECT_FALSE(c->exited());
    EXPECT_EQ(Switches(c->flag), r.switches);
    auto lines = logFile.Messages("CONTROL");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(lines, r.lines);
  }
  EXPECT_TRUE(logFile.Contains("[ERROR] [CONTROL]: gate id does not match"));
  EXPECT_TRUE(logFile.Contains("[ERROR] [CONTROL]: do not get main engine package check"));
}

TEST_F(FeaturesTest, AFailedNfcServiceCommandIsLoggedAndTheSwitchStays) {
  fake.On("GET", kPath, Reply::Json(Answer("G1", json::array({Feature("NFC", true)}))));
  auto c = Make();
  // Every command starting with sudo fails with this error.
  runner->SetResult("sudo", {"", base::Error("exit status 1")});
  c->checkMainEnginePackage();
  // The command's failure does not undo the switch the feature list turned on.
  EXPECT_TRUE(c->flag.GetNFCScannerState());
  EXPECT_EQ(runner->Calls(), (std::vector<std::string>{"sudo systemctl start nfc.service"}));
  EXPECT_TRUE(logFile.Contains(
      "[ERROR] [CONTROL]: Managing system service nfc.service failed: exit status 1"));
}

}  // namespace
