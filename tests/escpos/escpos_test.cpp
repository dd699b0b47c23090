/*
 * Tests escpos::Writer, which composes printer commands into an in-memory buffer and reaches USB
 * only through the FakeUsb it is given, which records every action as text. The setters, text and
 * QR methods only append bytes. Done sends the whole buffer in one transfer to endpoint 0x01 and
 * then empties it, while WriteRaw sends separate bytes and leaves the buffer alone. Each USB step
 * is undone in reverse on the way out, so the recorded actions show what was opened and released,
 * both on success and on each kind of failure.
 */
#include "escpos/escpos.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_usb.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::FakeUsb;
using testing_support::FakeUsbDevice;

// Copies the characters byte for byte with no code page conversion, so it gives the printer's
// bytes only for ASCII text.
Bytes Of(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// The ids the default fake printer is plugged with; the recorded actions print them as lowercase
// hex, as in "open 0416:5011".
constexpr std::uint16_t kVid = 0x0416;
constexpr std::uint16_t kPid = 0x5011;

class WriterTest : public ::testing::Test {
 protected:
  // The arguments 1, 0, 0 show up in the actions as "configuration 1" and "claim 0.0". The writer
  // shares the fixture's FakeUsb, so its actions can be checked afterwards.
  escpos::Writer NewWriter() { return escpos::NewWriter(kVid, kPid, 1, 0, 0, usb); }
  std::shared_ptr<FakeUsb> usb = std::make_shared<FakeUsb>();
};

// Each row runs one method on a fresh writer, and an empty byte list means the call appends
// nothing. "Center" and "" append nothing, so the alignment word is matched exactly. The margin
// and width rows agree with inches times 180, truncated and sent low byte first: 0.23622 gives 42
// (2A 00), 2.75591 gives 496 (F0 01), and 1.999 gives 359.82, which is cut to 359 (67 01).
TEST_F(WriterTest, EachCommandAppendsItsBytes) {
  const struct {
    const char* name;
    std::function<void(escpos::Writer&)> op;
    Bytes bytes;
  } rows[] = {
      {"upside down on", [](auto& w) { w.SetUpsideDown(true); }, {0x1B, 0x7B, 0x01}},
      {"upside down off", [](auto& w) { w.SetUpsideDown(false); }, {0x1B, 0x7B, 0x00}},
      {"bold on", [](auto& w) { w.SetBold(true); }, {0x1B, 0x45, 0x01}},
      {"bold off", [](auto& w) { w.SetBold(false); }, {0x1B, 0x45, 0x00}},
      {"align left", [](auto& w) { w.SetAlign("left"); }, {0x1B, 0x61, 0x00}},
      {"align center", [](auto& w) { w.SetAlign("center"); }, {0x1B, 0x61, 0x01}},
      {"align right", [](auto& w) { w.SetAlign("right"); }, {0x1B, 0x61, 0x02}},
      {"align Center", [](auto& w) { w.SetAlign("Center"); }, {}},
      {"align empty", [](auto& w) { w.SetAlign(""); }, {}},
      {"left margin 6 mm", [](auto& w) { w.SetLeftMargin(0.23622); }, {0x1D, 0x4C, 0x2A, 0x00}},
      {"area width 70 mm", [](auto& w) { w.SetAreaWidth(2.75591); }, {0x1D, 0x57, 0xF0, 0x01}},
      {"left margin 0", [](auto& w) { w.SetLeftMargin(0); }, {0x1D, 0x4C, 0x00, 0x00}},
      {"area width truncates 1.999 in",
       [](auto& w) { w.SetAreaWidth(1.999); },
       {0x1D, 0x57, 0x67, 0x01}},
      {"char code 0", [](auto& w) { w.SetCharCode(0); }, {0x1B, 0x74, 0x00}},
      {"char code 16", [](auto& w) { w.SetCharCode(16); }, {0x1B, 0x74, 0x10}},
      {"text ascii", [](auto& w) { ASSERT_FALSE(w.Text("ID : 7")); }, Of("ID : 7")},
      {"text in code page 437",
       [](auto& w) { ASSERT_FALSE(w.Text("é£█½")); },
       {0x82, 0x9C, 0xDB, 0xAB}},
      {"new line", [](auto& w) { w.NewLine(); }, {0x0A}},
      {"text line", [](auto& w) { ASSERT_FALSE(w.Textln("OK")); }, {'O', 'K', 0x0A}},
      {"formatted text", [](auto& w) { ASSERT_FALSE(w.Textf("Pintu  : %s\n", "IN 1")); },
       Of("Pintu  : IN 1\n")},
      {"print and feed 5", [](auto& w) { w.Print(5); }, {0x1B, 0x64, 0x05}},
      {"partial cut", [](auto& w) { w.Cut(); }, {0x1B, 0x6D}},
  };
  // A new writer per row, so the buffer holds only that row's bytes.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    escpos::Writer w = NewWriter();
    r.op(w);
    EXPECT_EQ(w.buffer(), r.bytes);
  }
  // Checked once after all rows: no row's writer opened the device.
  EXPECT_TRUE(usb->Actions().empty()) << "composing never touches the printer";
}

// Starts false and then follows the last SetUpsideDown.
TEST_F(WriterTest, UpsideDownIsRemembered) {
  escpos::Writer w = NewWriter();
  EXPECT_FALSE(w.upsideDown());
  w.SetUpsideDown(true);
  EXPECT_TRUE(w.upsideDown());
  w.SetUpsideDown(false);
  EXPECT_FALSE(w.upsideDown());
}

// Qr appends four fixed commands, with the content placed between the store header and the print
// command. The store length is the content's byte count plus three, low byte first. For example,
// 10 bytes give 13 (0D 00), 300 give 303 (2F 01), an empty string gives 3, and "é", two bytes of
// UTF-8, gives 5. The size argument is copied into the module size command unchanged.
TEST_F(WriterTest, QrStoresTheContentLengthPlusThree) {
  const struct {
    const char* name;
    std::string content;
    std::uint8_t size;
    std::uint8_t pL, pH;
  } rows[] = {
      {"10 bytes", "0123456789", 8, 0x0D, 0x00},
      {"empty", "", 3, 0x03, 0x00},
      // UTF-8 goes in as it is: no code page conversion inside a QR code.
      {"not converted", "é", 6, 0x05, 0x00},
      {"300 bytes", std::string(300, 'A'), 8, 0x2F, 0x01},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    escpos::Writer w = NewWriter();
    w.Qr(r.content, r.size);
    Bytes want = {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32,   0x00,  // model 2
                  0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, r.size,        // module size
                  0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33,          // level H
                  0x1D, 0x28, 0x6B, r.pL, r.pH, 0x31, 0x50, 0x30};         // store
    // The expected content is the raw bytes of the std::string.
    for (const char c : r.content)
      want.push_back(static_cast<std::uint8_t>(c));
    want.insert(want.end(), {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30});  // print
    EXPECT_EQ(w.buffer(), want);
  }
}

// Bold is set first so the buffer is not empty. A failing Text, Textln or Textf must leave those
// bytes exactly as they were, with no partial text and no line feed, and must return an error with
// non-empty text. The rows cover a character the code page lacks, a four-byte UTF-8 sequence, a
// byte that cannot start UTF-8, and a sequence cut short.
TEST_F(WriterTest, TextOutsideCodePage437FailsAndAddsNothing) {
  const struct {
    const char* name;
    std::string text;
  } rows[] = {
      {"euro sign", "Rp 5.000 €"},
      {"emoji", "\xF0\x9F\x98\x80"},
      {"invalid UTF-8", "ab\xFF"},
      {"cut-off UTF-8", "ab\xC3"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    escpos::Writer w = NewWriter();
    w.SetBold(true);
    const Bytes before = w.buffer();
    base::Error err = w.Text(r.text);
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.text().empty());
    EXPECT_EQ(w.buffer(), before);
    EXPECT_TRUE(w.Textln(r.text));
    EXPECT_TRUE(w.Textf("Plat : %s\n", r.text));
    EXPECT_EQ(w.buffer(), before) << "not even the line feed";
  }
}

// The 11 bytes are 3 of bold, 5 of "TIKET", one line feed and 2 of the cut. Done opens the device,
// sets configuration 1, claims interface 0 and writes. It then releases and closes in reverse
// order, so no handle is left open.
TEST_F(WriterTest, DoneSendsTheWholePrintoutInOneTransferAndReleasesTheDevice) {
  auto printer = usb->Plug(kVid, kPid);
  escpos::Writer w = NewWriter();
  w.SetBold(true);
  ASSERT_FALSE(w.Textln("TIKET"));
  w.Cut();
  const Bytes composed = w.buffer();

  ASSERT_FALSE(w.Done());
  const auto transfers = printer->Transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].endpoint, 0x01);
  EXPECT_EQ(transfers[0].data, composed);
  EXPECT_TRUE(w.buffer().empty()) << "what was sent is not sent again";
  EXPECT_EQ(usb->Actions(),
            (std::vector<std::string>{"open 0416:5011", "configuration 1", "claim 0.0",
                                      "write 01: 11 bytes", "release 0", "close 0416:5011"}));
  EXPECT_EQ(printer->openHandles(), 0);
}

// The fake printer offers configurations 1 and 2 and an interrupt endpoint 0x01 on interface 1.
// The writer asks for configuration 2 and "claim 1.3", and the raw bytes go out as one transfer
// without the composed bold command.
TEST_F(WriterTest, WriteRawSendsTheGivenBytesThroughTheWritersInterface) {
  auto printer = usb->Plug({.vid = 0x1234,
                            .pid = 0x0001,
                            .configurations = {1, 2},
                            .interfaces = {{1, 3, {{0x01, usb::TransferType::kInterrupt, 8}}}}});
  escpos::Writer w = escpos::NewWriter(0x1234, 0x0001, 2, 1, 3, usb);
  w.SetBold(true);
  const Bytes raw = {0x1B, 0x40};
  ASSERT_FALSE(w.WriteRaw(raw));
  ASSERT_EQ(printer->Transfers().size(), 1u);
  EXPECT_EQ(printer->Transfers()[0].data, raw);
  EXPECT_EQ(w.buffer(), (Bytes{0x1B, 0x45, 0x01})) << "the composed buffer stays";
  EXPECT_EQ(usb->Actions(),
            (std::vector<std::string>{"open 1234:0001", "configuration 2", "claim 1.3",
                                      "write 01: 2 bytes", "release 1", "close 1234:0001"}));
}

// The recorded actions of each row show how far the writer got and what it undid. A failed open
// leaves nothing to close. A refused configuration or claim closes the handle without a release,
// because nothing was claimed. A failed transfer releases and closes. The error is the fake's
// message, or "not found" with lowercase hex ids when nothing is plugged at the ids asked for.
TEST_F(WriterTest, EveryFailureIsReturnedAndEverythingOpenedIsReleased) {
  const struct {
    const char* name;
    std::function<void(FakeUsbDevice&)> breakIt;
    std::uint16_t vid, pid;  // what the writer asks for
    std::string error;
    std::vector<std::string> actions;
  } rows[] = {
      {"unplugged",
       [](FakeUsbDevice&) {},
       0x0A5F,
       0x00E3,
       "device 0a5f:00e3 not found",
       {"open 0a5f:00e3"}},
      {"open refused",
       [](FakeUsbDevice& d) { d.FailOpen("libusb: Access denied [code -3]"); },
       kVid,
       kPid,
       "libusb: Access denied [code -3]",
       {"open 0416:5011"}},
      {"configuration refused",
       [](FakeUsbDevice& d) { d.FailConfiguration("libusb: Resource busy [code -6]"); },
       kVid,
       kPid,
       "libusb: Resource busy [code -6]",
       {"open 0416:5011", "configuration 1", "close 0416:5011"}},
      {"claim refused",
       [](FakeUsbDevice& d) { d.FailClaim("libusb: Resource busy [code -6]"); },
       kVid,
       kPid,
       "libusb: Resource busy [code -6]",
       {"open 0416:5011", "configuration 1", "claim 0.0", "close 0416:5011"}},
      {"transfer failed",
       [](FakeUsbDevice& d) { d.FailWrite("libusb: Pipe error [code -9]"); },
       kVid,
       kPid,
       "libusb: Pipe error [code -9]",
       {"open 0416:5011", "configuration 1", "claim 0.0", "write 01: 3 bytes", "release 0",
        "close 0416:5011"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A new FakeUsb per row, so Actions holds only this row's steps.
    auto fake = std::make_shared<FakeUsb>();
    auto printer = fake->Plug(kVid, kPid);
    r.breakIt(*printer);
    escpos::Writer w = escpos::NewWriter(r.vid, r.pid, 1, 0, 0, fake);
    w.SetBold(true);
    // The 3 bytes of the failed write are the bold command set just before.
    base::Error err = w.Done();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), r.error);
    EXPECT_EQ(fake->Actions(), r.actions);
    EXPECT_TRUE(printer->Transfers().empty());
    EXPECT_EQ(printer->openHandles(), 0);
  }
}

// The only endpoint is 0x02, so there is no endpoint 0x01 to write to. Done returns an error and
// sends nothing, but still closes the device as its last action.
TEST_F(WriterTest, APrinterWithoutOutEndpointOneIsReleased) {
  auto printer = usb->Plug(
      {.vid = kVid, .pid = kPid, .interfaces = {{0, 0, {{0x02, usb::TransferType::kBulk, 64}}}}});
  escpos::Writer w = NewWriter();
  w.Cut();
  EXPECT_TRUE(w.Done());
  EXPECT_TRUE(printer->Transfers().empty());
  EXPECT_EQ(printer->openHandles(), 0);
  EXPECT_EQ(usb->Actions().back(), "close 0416:5011");
}

}  // namespace
