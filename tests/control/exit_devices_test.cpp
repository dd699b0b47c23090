// Payment devices failing at an exit gate: the card reader's line going dead and the QR scanner
// failing its reads. The driver is told, an attendant is called, and the program ends (so that
// the service manager starts it again) only once the call has been delivered.
#include <gtest/gtest.h>

#include "control/exit_fixture.h"
#include "support/eventually.h"

namespace {

using namespace exit_fixture;
using namespace std::chrono_literals;

// The paths of the requests for the display's indicator, help requests and alerts, in order.
std::vector<std::string> DeviceStory(const GateRig& gate, std::size_t from) {
  std::vector<std::string> out;
  const auto requests = gate.backend.Requests();
  for (std::size_t i = from; i < requests.size(); ++i) {
    const auto& r = requests[i];
    if (r.path == "/indicator" || r.path == kAskHelp || r.path == "/alert") out.push_back(r.path);
  }
  return out;
}

struct HelpRow {
  const char* name;
  bool delivered;
};
const HelpRow kHelpRows[] = {{"help delivered", true}, {"help refused", false}};

TEST(ExitDevices, CardReaderLineGoingDeadCallsForHelpAndEndsTheProgram) {
  for (const HelpRow& row : kHelpRows) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    gate.backend.On("POST", kAskHelp, FakeBackend::Answer(row.delivered ? 200 : 500));
    gate.Start(ExitTimings());
    const std::size_t from = gate.backend.Requests().size();
    gate.reader->Hangup();
    if (row.delivered) {
      ASSERT_EQ(gate.WaitExit(), 1);
      ASSERT_TRUE(gate.backend.WaitFor("/alert"));
      // Told, called, shown: in this order, and only then the end.
      const auto story = DeviceStory(gate, from);
      ASSERT_GE(story.size(), 3u);
      EXPECT_EQ(std::vector<std::string>(story.begin(), story.begin() + 3),
                (std::vector<std::string>{"/indicator", kAskHelp, "/alert"}));
      EXPECT_EQ(gate.Alerts()[0], (GateRig::Alert{"Emoney scanner tidak terhubung", "717",
                                                  gate.Icon("ScannerTidakTerhubung.svg")}));
    } else {
      // Every failed read of the line asks again; the program goes on without its reader.
      ASSERT_TRUE(gate.backend.WaitFor(kAskHelp, 2));
      EXPECT_FALSE(gate.controller().exited());
      EXPECT_TRUE(gate.Alerts().empty());
      EXPECT_TRUE(gate.WaitLog("Help sent. ask type: emergency_emoneyscannerdisconnected"));
    }
    EXPECT_TRUE(gate.log.Contains("Payment read serial error: read " + gate.reader->path()));
    const auto help = gate.backend.Requests(kAskHelp)[0];
    EXPECT_EQ(help.Form("type"), "emergency_emoneyscannerdisconnected");
    EXPECT_EQ(help.Form("title"), "Emoney scanner tidak terhubung pada Pintu Masuk 1 Lokasi Uji");
    EXPECT_EQ(help.Form("message"), "Segera lakukan pengecekan pada Pintu Masuk 1 Lokasi Uji");
    EXPECT_EQ(help.Form("lpr_data"), "");
    EXPECT_EQ(help.Form("ticket_id"), "");
    EXPECT_EQ(help.Form("transaction_id"), "");
    // The display learns that only the card reader is gone.
    const auto indicator = gate.backend.Requests("/indicator").back();
    EXPECT_EQ(indicator.Form("payment_reader"), "false");
    for (const char* other : {"loop_1", "loop_2", "limit_top", "limit_bottom", "network",
                              "qr_reader", "printer", "button_1", "button_2"})
      EXPECT_EQ(indicator.Form(other), "true") << other;
  }
}

TEST(ExitDevices, QrScannerFailingItsReadsCallsForHelpAndEndsTheProgram) {
  for (const HelpRow& row : kHelpRows) {
    SCOPED_TRACE(row.name);
    GateRig gate("out");
    gate.backend.On("POST", kCheckLpr, FakeBackend::Answer(111, LprData()));
    gate.backend.On("POST", kAskHelp, FakeBackend::Answer(row.delivered ? 200 : 500));
    base::Timings timings = ExitTimings();
    timings.qrReadRetry = 20ms;
    gate.Start(timings);
    // A vehicle waits: the help request names it.
    gate.Loop1(true);
    ASSERT_TRUE(gate.backend.WaitFor("/alert"));
    // The sampler's indicator of the arrival races the plate check's alert: the story of the
    // failure starts after both.
    ASSERT_TRUE(testing_support::Eventually([&] {
      for (const auto& r : gate.backend.Requests("/indicator"))
        if (r.Form("loop_1") == "true") return true;
      return false;
    }));
    const std::size_t from = gate.backend.Requests().size();
    gate.devices.scanner->FailRead("LIBUSB_ERROR_NO_DEVICE");
    if (row.delivered) {
      ASSERT_EQ(gate.WaitExit(), 1);
      EXPECT_EQ(gate.backend.Requests(kAskHelp).size(), 1u);
    } else {
      // The scanner keeps failing; each failure asks again, and the program goes on.
      ASSERT_TRUE(gate.backend.WaitFor(kAskHelp, 2));
      EXPECT_FALSE(gate.controller().exited());
      EXPECT_TRUE(gate.WaitLog("Help sent. ask type: emergency_qrscannerdisconnected"));
    }
    // The alert comes before the call, whatever its outcome.
    const auto story = DeviceStory(gate, from);
    ASSERT_GE(story.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(story.begin(), story.begin() + 3),
              (std::vector<std::string>{"/indicator", "/alert", kAskHelp}));
    EXPECT_EQ(gate.Alerts()[1],
              (GateRig::Alert{"Pemindai QR tidak terhubung\nSilahkan hubungi petugas", "715",
                              gate.Icon("ScannerTidakTerhubung.svg")}));
    EXPECT_TRUE(gate.log.Contains("qr disconnected"));
    const auto help = gate.backend.Requests(kAskHelp)[0];
    EXPECT_EQ(help.Form("type"), "emergency_qrscannerdisconnected");
    EXPECT_EQ(help.Form("title"), "Pemindai QR tidak terhubung pada Pintu Masuk 1 Lokasi Uji");
    EXPECT_EQ(help.Form("message"), "Segera lakukan pengecekan pada Pintu Masuk 1 Lokasi Uji");
    EXPECT_EQ(help.Form("lpr_data"), "B1234CD");
    EXPECT_EQ(help.Form("transaction_id"), "TRX-1");
    // The indicator the failure sends has every device off.
    const auto indicators = gate.backend.Requests("/indicator");
    bool allOff = false;
    for (const auto& i : indicators) {
      allOff = allOff || (i.Form("loop_1") == "false" && i.Form("qr_reader") == "false" &&
                          i.Form("payment_reader") == "false" && i.Form("network") == "false");
    }
    EXPECT_TRUE(allOff);
  }
}

TEST(ExitDevices, CardReaderMissingAtStartUpEndsTheProgram) {
  GateRig gate("out");
  gate.list.Set("payment_port", gate.dir.path().string() + "/no-such-tty");
  gate.Start(ExitTimings());
  ASSERT_EQ(gate.WaitExit(), 1);
  EXPECT_EQ(gate.Alerts().front(), (GateRig::Alert{"EMoney scanner tidak terhubung", "717",
                                                   gate.Icon("ScannerTidakTerhubung.svg")}));
  ASSERT_FALSE(gate.HelpTypes().empty());
  EXPECT_EQ(gate.HelpTypes()[0], "emergency_emoneyscannerdisconnected");
  EXPECT_EQ(gate.controller().sti.load(), nullptr);
}

}  // namespace
