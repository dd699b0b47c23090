/*
 * Checks that the printer module turns an entry ticket or a parking receipt into exact bytes and
 * sends them to a fake USB printer in a single transfer. Expected streams are built by hand with
 * Stream, and the result is compared with the last transfer the fake device recorded. The fixture
 * installs the fake bus and the printer's vendor and product IDs before each test, and removes the
 * bus afterwards. Other tests cover USB failures and their log lines, connection probes, mutual
 * exclusion between concurrent printouts and probes, and cancellation through PrintJob.
 */
#include "printer/printer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>

#include "base/task_group.h"
#include "config/global.h"
#include "printer/sample_ticket.h"
#include "support/fake_usb.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using testing_support::FakeUsb;
using testing_support::FakeUsbDevice;

// A byte stream written out by hand, command by command.
struct Stream {
  // Collects the bytes in call order; the printer's single transfer is compared with this vector.
  Bytes bytes;
  // Appends raw command bytes. Returning *this lets one expression chain commands and text, as
  // ExpectedTicket does.
  Stream& operator()(std::initializer_list<std::uint8_t> b) {
    bytes.insert(bytes.end(), b);
    return *this;
  }
  // Appends each character as one byte with no terminator, so ("ID\n") adds exactly three bytes. A
  // char array such as t::kId also comes here, up to its terminating zero.
  Stream& operator()(std::string_view text) {
    for (const char c : text)
      bytes.push_back(static_cast<std::uint8_t>(c));
    return *this;
  }
};

// Command prefixes that both the ticket and the receipt start with, in this order. Any change to
// the printer's setup sequence must be made here and in both expected streams.
const std::initializer_list<std::uint8_t> kNotUpsideDown = {0x1B, 0x7B, 0x00};
const std::initializer_list<std::uint8_t> kMargin6mm = {0x1D, 0x4C, 0x2A, 0x00};
const std::initializer_list<std::uint8_t> kWidth70mm = {0x1D, 0x57, 0xF0, 0x01};
const std::initializer_list<std::uint8_t> kCodePage437 = {0x1B, 0x74, 0x00};
const std::initializer_list<std::uint8_t> kLeft = {0x1B, 0x61, 0x00};
const std::initializer_list<std::uint8_t> kCenter = {0x1B, 0x61, 0x01};
const std::initializer_list<std::uint8_t> kBoldOn = {0x1B, 0x45, 0x01};
const std::initializer_list<std::uint8_t> kBoldOff = {0x1B, 0x45, 0x00};
const std::initializer_list<std::uint8_t> kCut = {0x1B, 0x6D};

// Expected ticket for the sample_ticket values. Bold is switched on for the title and switched off
// only after the office line, and the ticket ID bytes follow the QR block's fourth command.
Bytes ExpectedTicket() {
  namespace t = sample_ticket;
  return Stream{}(kNotUpsideDown)(kMargin6mm)(kWidth70mm)(kCodePage437)  //
      (kCenter)(kBoldOn)("TIKET MASUK\n")                                //
      ("\n")                                                             //
      (kLeft)("Grand Mall Bekasi\n")(kBoldOff)                           //
      ("ID           : 0012405010730001\n")                              //
      ("Pintu        : PINTU MASUK 1\n")                                 //
      ("Waktu Masuk  : 2024-05-01 07:30:00\n")                           //
      ("Plat Nomor   : B 1234 XYZ\n")                                    //
      ("\n")                                                             //
      (kCenter)                                                          //
      ({0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00})           //
      ({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x08})                 //
      ({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x33})                 //
      ({0x1D, 0x28, 0x6B, 0x13, 0x00, 0x31, 0x50, 0x30})(t::kId)         //
      ({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30})                 //
      ("\n")                                                             //
      ("JANGAN TINGGALKAN STRUK DAN\n")                                  //
      ("BARANG BERHARGA DI DALAM KENDARAAN ANDA\n")                      //
      ({0x1B, 0x64, 0x05})(kCut)
          .bytes;
}

// Prints the sample ticket through WriteIn, passing t::kId as both the first and the last
// argument. A null job is the default, so the printout cannot be cancelled.
base::Error PrintSampleTicket(printer::PrintJob* job = nullptr) {
  namespace t = sample_ticket;
  return printer::WriteIn(t::kId, t::kPintu, t::kWaktu, t::kPlat, t::kKantor, t::kId, job);
}

// Receipt fields with defaults that match the text lines in ExpectedReceipt. Changing a default
// here means changing the matching line there too.
struct Receipt {
  std::string paymentMethod = "Prepaid Card";
  std::string trxId = "TRX-77";
  std::string gateName = "PINTU KELUAR 2 out";
  std::string inDate = "2024-05-01 07:30:00";
  std::string outDate = "2024-05-01 09:45:10";
  std::string duration = "2 jam 15 menit";
  std::string price = "Rp 6.000";
  std::string vehicleType = "MOBIL";
  std::string licensePlate = "B 1234 XYZ";
  std::string balance = "Rp 94.000";
  std::string cardNumber = "6032984012345678";
  std::string cardType = "MANDIRI";
  std::string terminalId = "TID0001";
  std::string merchantId = "MID0002";

  // Passes every field to WriteOut in its parameter order and returns its error, which is empty on
  // success.
  base::Error Print() const {
    return printer::WriteOut(paymentMethod, trxId, gateName, inDate, outDate, duration, price,
                             vehicleType, licensePlate, balance, cardNumber, cardType, terminalId,
                             merchantId);
  }
};

// The receipt around `middle`, the part after the payment method line.
Bytes ExpectedReceipt(std::string_view method, const Stream& middle) {
  // Fixed head of the receipt, up to and including the payment method line. It uses `method` so
  // that each row can check the printed text.
  Stream s;
  s(kNotUpsideDown)(kMargin6mm)(kWidth70mm)(kCodePage437)  //
      (kCenter)(kBoldOn)("BUKTI PEMBAYARAN PARKIR\n")      //
      ("\n\n\n")                                           //
      (kLeft)                                              //
      ("Kode Transaksi : TRX-77\n")                        //
      ("Pintu          : PINTU KELUAR 2 out\n")            //
      ("Masuk          : 2024-05-01 07:30:00\n")           //
      ("Keluar         : 2024-05-01 09:45:10\n")           //
      ("Durasi         : 2 jam 15 menit\n")                //
      ("Biaya Parkir   : Rp 6.000\n")                      //
      ("Kendaraan      : MOBIL\n")                         //
      ("Plat Nomor     : B 1234 XYZ\n")                    //
      ("Pembayaran     : ")(method)("\n");
  // The variable part goes between the payment line and the blank line before the thank-you text.
  s.bytes.insert(s.bytes.end(), middle.bytes.begin(), middle.bytes.end());
  s("\n")(kCenter)("TERIMA KASIH\n")({0x1B, 0x64, 0x04})(kCut);
  return s.bytes;
}

// Turns bytes into upper-case hex with two digits each, so {0x1B, 0x40} becomes "1B40". This makes
// failure messages readable, and the printer.ioctl script is compared in this format.
std::string Hex(const Bytes& bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    char two[3];
    // The buffer holds two digits and the terminator that snprintf writes.
    std::snprintf(two, sizeof two, "%02X", b);
    out += two;
  }
  return out;
}

// Members are built in declaration order, so usb exists before device is plugged into it. The
// constructor body runs after both, so SetUsb never sees an empty pointer.
class PrinterTest : public ::testing::Test {
 protected:
  PrinterTest() {
    // The gate ID matches the "G1" given to logFile, so the printer's log lines end up in the file
    // that logFile reads.
    config::global::GlobalGateID = "G1";
    printer::SetUsb(usb);
    printer::SetVID(sample_ticket::kVid);
    printer::SetPID(sample_ticket::kPid);
  }
  // Removes the fake bus so the printer module does not keep this test's bus after the test ends.
  ~PrinterTest() override { printer::SetUsb(nullptr); }

  // The one transfer of the last printout.
  Bytes Printed() const {
    // Only the newest transfer counts. In loop tests each Print adds one transfer, so the last one
    // belongs to the most recent printout.
    const auto transfers = device->Transfers();
    if (transfers.empty()) return {};
    // The printout must go out on OUT endpoint 1.
    EXPECT_EQ(transfers.back().endpoint, 0x01);
    return transfers.back().data;
  }

  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  testing_support::LogFile logFile{"G1"};
  std::shared_ptr<FakeUsb> usb = std::make_shared<FakeUsb>();
  std::shared_ptr<FakeUsbDevice> device = usb->Plug(sample_ticket::kVid, sample_ticket::kPid);
};

TEST_F(PrinterTest, TicketIsSentByteForByteInOneTransfer) {
  // An empty base::Error converts to false, so this asserts success.
  ASSERT_FALSE(PrintSampleTicket());
  ASSERT_EQ(device->Transfers().size(), 1u);
  EXPECT_EQ(Printed(), ExpectedTicket());
  // The printer is opened, configuration 1 is set and interface 0 is claimed, in that order.
  // openHandles of zero then shows it was closed again.
  EXPECT_EQ(usb->Actions().front(), "open 0416:5011");
  EXPECT_EQ(usb->Actions()[1], "configuration 1");
  EXPECT_EQ(usb->Actions()[2], "claim 0.0");
  EXPECT_EQ(device->openHandles(), 0);
  EXPECT_EQ(logFile.Messages("PRINTER"), std::vector<std::string>{"Write success"});
  EXPECT_TRUE(logFile.Contains("[INFO ] [PRINTER]: Write success"));
}

TEST_F(PrinterTest, ReceiptHasCardLinesOnlyForPrepaidCards) {
  // Every method except the exact string "Prepaid Card" gets three empty lines in place of the
  // five card lines.
  const Stream threeEmptyLines = Stream{}("\n\n\n");
  const struct {
    const char* name;
    std::string method;
    Stream middle;
  } rows[] = {
      {"prepaid card", "Prepaid Card",
       Stream{}("Sisa Saldo     : Rp 94.000\n")("No Kartu       : 6032984012345678\n")(
           "jenis Kartu    : MANDIRI\n")("Terminal ID    : TID0001\n")(
           "Merchant ID    : MID0002\n")},
      {"cash", "Cash", threeEmptyLines},
      {"letter case counts", "prepaid card", threeEmptyLines},
      // The caller's word for a transaction without a payment method is printed as it comes.
      {"by system", "by system", threeEmptyLines},
  };
  // All rows share the fixture's device, so Printed() reads the transfer this row just made.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Receipt receipt;
    receipt.paymentMethod = r.method;
    ASSERT_FALSE(receipt.Print());
    const Bytes want = ExpectedReceipt(r.method, r.middle);
    EXPECT_EQ(Printed(), want) << "got  " << Hex(Printed()) << "\nwant " << Hex(want);
  }
  // One transfer per row shows that each receipt went out whole in a single transfer.
  EXPECT_EQ(device->Transfers().size(), std::size(rows));
}

TEST_F(PrinterTest, ATextOutsideCodePage437LeavesOnlyItsLineOut) {
  namespace t = sample_ticket;
  // The plate holds a euro sign, which is not in code page 437.
  ASSERT_FALSE(printer::WriteIn(t::kId, t::kPintu, t::kWaktu, "B 1234 €", t::kKantor, t::kId));
  const Bytes printed = Printed();
  const std::string text(printed.begin(), printed.end());
  EXPECT_EQ(text.find("Plat Nomor"), std::string::npos);
  // The Waktu line is followed directly by the blank line that comes after the plate line. So only
  // the plate line was left out, and the rest of the ticket still printed.
  EXPECT_NE(text.find("Waktu Masuk  : 2024-05-01 07:30:00\n\n"), std::string::npos);
  EXPECT_EQ(logFile.Messages("PRINTER"), std::vector<std::string>{"Write success"});
}

// Each failure is set up before either printout, so the ticket and the receipt must both report
// the same text, send nothing, leave no handle open and log one error each.
TEST_F(PrinterTest, FailuresAreReturnedAndLogged) {
  const struct {
    const char* name;
    std::function<void(FakeUsb&, FakeUsbDevice&)> breakIt;
    std::string error;
  } rows[] = {
      {"printer unplugged", [](FakeUsb& bus, FakeUsbDevice& d) { bus.Unplug(d); },
       "device 0416:5011 not found"},
      {"claim refused",
       [](FakeUsb&, FakeUsbDevice& d) { d.FailClaim("libusb: Resource busy [code -6]"); },
       "libusb: Resource busy [code -6]"},
      {"transfer timed out",
       [](FakeUsb&, FakeUsbDevice& d) { d.FailWrite("libusb: Operation timed out [code -7]"); },
       "libusb: Operation timed out [code -7]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing_support::TempDir fresh;  // a log file of its own
    // A new bus per row keeps one row's unplug or failure from reaching the next row. The fixture
    // destructor still removes whichever bus is installed last.
    auto bus = std::make_shared<FakeUsb>();
    auto printerDevice = bus->Plug(sample_ticket::kVid, sample_ticket::kPid);
    printer::SetUsb(bus);
    r.breakIt(*bus, *printerDevice);
    base::Error ticket = PrintSampleTicket();
    base::Error receipt = Receipt{}.Print();
    ASSERT_TRUE(ticket);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(ticket.text(), r.error);
    EXPECT_EQ(receipt.text(), r.error);
    EXPECT_TRUE(printerDevice->Transfers().empty());
    EXPECT_EQ(printerDevice->openHandles(), 0);
    // Exactly two PRINTER messages, one for the ticket and one for the receipt, both with the
    // error text.
    EXPECT_EQ(logFile.Messages("PRINTER"), std::vector<std::string>(2, "Print error: " + r.error));
    EXPECT_TRUE(logFile.Contains("[ERROR] [PRINTER]: Print error: " + r.error));
  }
}

TEST_F(PrinterTest, NotFoundNamesTheConfiguredIdentifiersInLowerCaseHex) {
  // No device is plugged with these IDs. The message writes each ID as four lower-case hex digits,
  // so 0x00E3 becomes "00e3".
  printer::SetVID(0x0A5F);
  printer::SetPID(0x00E3);
  base::Error err = PrintSampleTicket();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "device 0a5f:00e3 not found");
}

TEST_F(PrinterTest, CheckConnectionOpensAndClosesThePrinter) {
  // A probe only opens and closes the device: no configuration, no claim and no transfer.
  EXPECT_TRUE(printer::CheckConnection());
  EXPECT_EQ(usb->Actions(), (std::vector<std::string>{"open 0416:5011", "close 0416:5011"}));
  EXPECT_TRUE(device->Transfers().empty());

  // The probe fails on both an open error and a missing device, and leaves no handle open either
  // way.
  device->FailOpen("libusb: Access denied (insufficient permissions) [code -3]");
  EXPECT_FALSE(printer::CheckConnection());
  usb->Unplug(*device);
  EXPECT_FALSE(printer::CheckConnection());
  EXPECT_EQ(device->openHandles(), 0);
}

// While one printout is in its transfer, neither a second printout nor a connection probe may
// open the printer. The held transfer waits for another open attempt (which only a missing lock
// lets happen) or gives up after a short while.
TEST_F(PrinterTest, PrintoutsAndProbesNeverOverlap) {
  // Lets the main thread start the receipt and the probe only after the ticket is inside its
  // transfer.
  std::latch inTransfer(1);
  std::atomic<bool> first{true};
  // The exchange lets only the first transfer hold. It releases the latch and then waits until two
  // open attempts are seen or 300 ms pass, so the later transfer runs straight through.
  device->SetWriteHook([&] {
    if (!first.exchange(false)) return;
    inTransfer.count_down();
    device->WaitForOpenAttempts(2, 300ms);
  });

  base::Error ticket, receipt;
  bool connected = false;
  {
    base::TaskGroup tasks;
    tasks.spawn([&] { ticket = PrintSampleTicket(); });
    inTransfer.wait();
    tasks.spawn([&] { receipt = Receipt{}.Print(); });
    tasks.spawn([&] { connected = printer::CheckConnection(); });
    tasks.join();
  }
  EXPECT_FALSE(ticket);
  EXPECT_FALSE(receipt);
  EXPECT_TRUE(connected);
  // At most one handle was ever open at the same time.
  EXPECT_EQ(device->peakOpenHandles(), 1);

  // Each use runs from open to close before the next one opens.
  const auto actions = usb->Actions();
  // Goes through the action log and fails if an open appears while the previous open has not been
  // closed yet.
  bool open = false;
  for (const auto& action : actions) {
    SCOPED_TRACE(action);
    if (action.starts_with("open")) {
      EXPECT_FALSE(open);
      open = true;
    } else if (action.starts_with("close")) {
      open = false;
    }
  }
  const auto transfers = device->Transfers();
  // The ticket and the receipt each send one transfer, and the probe sends none.
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].data, ExpectedTicket()) << "the held ticket went out whole and first";
}

// A printout called off before the printer took it sends nothing; one that is being sent cannot
// be called off, and its outcome counts.
TEST_F(PrinterTest, APrintoutCalledOffInTimeSendsNothing) {
  // A job cancelled before printing starts: Cancel reports success, and the printout returns
  // "print cancelled" and sends no bytes.
  printer::PrintJob late;
  EXPECT_TRUE(late.Cancel());
  EXPECT_EQ(PrintSampleTicket(&late).text(), "print cancelled");
  EXPECT_TRUE(device->Transfers().empty());
  EXPECT_TRUE(logFile.Contains("Print error: print cancelled"));

  printer::PrintJob sending;
  std::latch inTransfer(1);
  std::latch cancelled(1);
  // This hook holds the transfer until the test has tried to cancel, so Cancel runs while bytes
  // are being sent.
  device->SetWriteHook([&] {
    inTransfer.count_down();
    cancelled.wait();
  });
  base::Error err;
  // Starts as true, so only Cancel's own result can make the check below pass.
  bool calledOff = true;
  {
    base::TaskGroup tasks;
    tasks.spawn([&] { err = PrintSampleTicket(&sending); });
    inTransfer.wait();
    calledOff = sending.Cancel();
    cancelled.count_down();
    tasks.join();
  }
  // Cancel fails during the transfer, and the printout still succeeds with the full ticket.
  EXPECT_FALSE(calledOff);
  EXPECT_FALSE(err);
  EXPECT_EQ(Printed(), ExpectedTicket());
}

// The emulated printer used by the libusb test accepts only the bytes in its script; they must be
// the sample ticket exactly.
TEST(PrinterScript, EmulatedPrinterExpectsTheSampleTicket) {
  // MANLESS_TEST_DATA is the test data directory given to the build.
  std::ifstream in(std::string(MANLESS_TEST_DATA) + "/printer.ioctl");
  ASSERT_TRUE(in) << "tests/data/printer.ioctl";
  const Bytes ticket = ExpectedTicket();
  int outTransfers = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string ioctl, hex;
    int result, type, endpoint, status, flags, length, actual, errors;
    // Lines that do not hold all ten fields are skipped.
    if (!(fields >> ioctl >> result >> type >> endpoint >> status >> flags >> length >> actual >>
          errors >> hex))
      continue;
    // Only reaped URBs on endpoint 1 count as transfers to the printer.
    if (ioctl != "USBDEVFS_REAPURBNDELAY" || endpoint != 1) continue;
    ++outTransfers;
    EXPECT_EQ(type, 3) << "bulk";
    EXPECT_EQ(length, static_cast<int>(ticket.size()));
    EXPECT_EQ(actual, static_cast<int>(ticket.size()));
    // Hex produces upper case, so the script must write its bytes the same way.
    EXPECT_EQ(hex, Hex(ticket));
  }
  // The whole ticket must be sent as exactly one OUT transfer.
  EXPECT_EQ(outTransfers, 1);
}

}  // namespace
