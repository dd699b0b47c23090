// The help button at an entry gate, in every situation of the vehicle that decides the kind of
// help asked for, with the screens the driver sees while the call goes out.
#include <gtest/gtest.h>

#include "control/entry_fixture.h"

namespace {

using namespace entry_fixture;

TEST(EntryHelpButton, TypeFollowsTheVehicleAndTheDriverSeesTheCall) {
  struct Row {
    const char* name;
    Reply lpr;            // the plate check's answer
    bool duringCheck;     // pressed while the plate check waits for the backend
    bool callFails;       // the backend refuses the help request
    std::string type;     // what the help request asks for
    std::string lprData;  // ... and names
    std::string trxId;
    std::vector<std::string> screens;  // after start-up
  };
  const GateRig::Alert calling{"Sedang memanggil petugas. Mohon tunggu...", "",
                               "ProsesMemanggilPetugas.svg"};
  const GateRig::Alert called{"Berhasil memanggil petugas. Mohon tunggu...", "",
                              "BerhasilMemanggilPetugas.svg"};
  const GateRig::Alert failed{"Gagal memanggil Petugas", "913", "GagalMemanggilPetugas.svg"};
  const nlohmann::json noPlate = {{"lpr_detected", 0}, {"lpr_data", "lpr-ref"}};
  nlohmann::json noPlateWithTransaction = noPlate;
  noPlateWithTransaction["transaction_id"] = "TRX-2";
  const Row rows[] = {
      {"a detected plate",
       FakeBackend::Answer(111, LprData()),
       false,
       false,
       "help",
       "lpr-ref",
       "TRX-1",
       {"/wait", "/alert 111", "/alert", "/alert"}},
      // The check's answer comes only once the call has been answered.
      {"the plate check still running",
       FakeBackend::Answer(111, LprData()),
       true,
       false,
       "help",
       "",
       "",
       {"/wait", "/alert", "/alert", "/alert 111"}},
      {"no transaction id",
       FakeBackend::Answer(311, noPlate),
       false,
       false,
       "help",
       "lpr-ref",
       "",
       {"/wait", "/alert 311", "/alert", "/alert"}},
      {"checked, no plate",
       FakeBackend::Answer(311, noPlateWithTransaction),
       false,
       false,
       "lpr",
       "lpr-ref",
       "TRX-2",
       {"/wait", "/alert 311", "/alert", "/alert"}},
      {"the call fails",
       FakeBackend::Answer(111, LprData()),
       false,
       true,
       "help",
       "lpr-ref",
       "TRX-1",
       {"/wait", "/alert 111", "/alert", "/alert 913"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GateRig gate("in");
    if (row.duringCheck) {
      gate.backend.On("POST", kCheckLpr, [&gate, lpr = row.lpr](const RecordedRequest&) {
        EXPECT_TRUE(gate.backend.WaitFor("/alert", 2, std::chrono::seconds(4)));
        return lpr;
      });
    } else {
      gate.backend.On("POST", kCheckLpr, row.lpr);
    }
    gate.backend.On("POST", kAskHelp, FakeBackend::Answer(row.callFails ? 500 : 200));
    gate.Start();
    gate.Loop1(true);
    if (row.duringCheck) {
      ASSERT_TRUE(gate.backend.WaitFor(kCheckLpr));
    } else {
      // The check's state changes right after its alert.
      ASSERT_TRUE(gate.Until(
          [&] { return gate.controller().flag.GetLoop1FallState() == config::State::Done; }));
    }
    gate.PressHelp();
    ASSERT_TRUE(gate.WaitLog("Help sent. ask type: " + row.type));
    ASSERT_TRUE(gate.backend.WaitFor("/alert", 3));

    std::vector<std::string> screens = {"/standby", "/standby"};
    screens.insert(screens.end(), row.screens.begin(), row.screens.end());
    EXPECT_EQ(gate.Screens(), screens);
    const auto alerts = gate.Alerts();
    const GateRig::Alert& last = row.callFails ? failed : called;
    const std::size_t first = row.duringCheck ? 0 : 1;
    EXPECT_EQ(alerts[first], (GateRig::Alert{calling.message, "", gate.Icon(calling.icon)}));
    EXPECT_EQ(alerts[first + 1], (GateRig::Alert{last.message, last.code, gate.Icon(last.icon)}));
    EXPECT_EQ(gate.HelpTypes(), (std::vector<std::string>{row.type}));
    const auto help = gate.backend.Requests(kAskHelp)[0];
    EXPECT_EQ(help.Form("gate_id"), "G1");
    EXPECT_EQ(help.Form("title"), "");
    EXPECT_EQ(help.Form("message"), "");
    EXPECT_EQ(help.Form("lpr_data"), row.lprData);
    EXPECT_EQ(help.Form("ticket_id"), "");
    EXPECT_EQ(help.Form("transaction_id"), row.trxId);
    EXPECT_EQ(help.Form("date"), gate.backend.Requests(kCheckLpr)[0].Form("date"));
  }
}

}  // namespace
