// The libusb backend against USB devices emulated by umockdev (tests/data): an ESC/POS printer
// whose script accepts exactly the sample ticket, and a keyboard-type QR scanner whose script
// answers interrupt reads with two key reports. ctest runs these inside the emulator as
// print_tests_umockdev; anywhere else they are skipped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/global.h"
#include "printer/printer.h"
#include "printer/sample_ticket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "usb/usb.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
namespace t = sample_ticket;

constexpr std::uint16_t kScannerVid = 0x1eab;
constexpr std::uint16_t kScannerPid = 0x1a03;

class LibusbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("UMOCKDEV_DIR") == nullptr)
      GTEST_SKIP() << "needs the USB emulator; ctest runs this as print_tests_umockdev";
  }
  void TearDown() override { printer::SetUsb(nullptr); }

  // The emulator cannot detach kernel drivers: a claim with auto-detach on fails there.
  std::shared_ptr<usb::Usb> usb = usb::NewLibusb({.autoDetachKernelDriver = false});
};

TEST_F(LibusbTest, TheTicketReachesThePrinterByteForByte) {
  testing_support::TempDir dir;
  testing_support::ConsoleCapture console;
  config::global::GlobalGateID = "G1";
  printer::SetUsb(usb);
  printer::SetVID(t::kVid);
  printer::SetPID(t::kPid);

  EXPECT_TRUE(printer::CheckConnection());
  base::Error err = printer::WriteIn(t::kId, t::kPintu, t::kWaktu, t::kPlat, t::kKantor, t::kId);
  EXPECT_FALSE(err) << err.text();

  // One byte off (the plate's last letter) and the emulated printer refuses the transfer.
  base::Error refused =
      printer::WriteIn(t::kId, t::kPintu, t::kWaktu, "B 1234 XYY", t::kKantor, t::kId);
  ASSERT_TRUE(refused);
  EXPECT_THAT(refused.text(), ::testing::StartsWith("libusb: "));

  // Everything of the failed printout was released: the next one opens and claims again.
  err = printer::WriteIn(t::kId, t::kPintu, t::kWaktu, t::kPlat, t::kKantor, t::kId);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(testing_support::LogFile("G1").Messages("PRINTER"),
            (std::vector<std::string>{"Write success", "Print error: " + refused.text(),
                                      "Write success"}));
}

TEST_F(LibusbTest, AnAbsentDeviceIsNotFound) {
  auto device = usb->Open(t::kVid, 0x5012);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().text(), "device 0416:5012 not found");

  printer::SetUsb(usb);
  printer::SetVID(t::kVid);
  printer::SetPID(0x5012);
  EXPECT_FALSE(printer::CheckConnection());
}

TEST_F(LibusbTest, ScannerReportsArriveThroughInterruptReads) {
  auto device = usb->Open(kScannerVid, kScannerPid);
  ASSERT_TRUE(device) << device.error().text();
  ASSERT_FALSE((*device)->ClaimInterface(0, 0));
  auto in = (*device)->OpenEndpoint(usb::Direction::kIn, 1);
  ASSERT_TRUE(in) << in.error().text();
  EXPECT_EQ(in->address, 0x81);
  EXPECT_EQ(in->type, usb::TransferType::kInterrupt);
  EXPECT_EQ(in->maxPacketSize, 8);

  auto first = (*device)->Read(*in, 8, 1s);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (Bytes{0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00}));
  auto second = (*device)->Read(*in, 8, 1s);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, (Bytes{0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(LibusbTest, WhatTheDescriptorsLackIsAnError) {
  auto device = usb->Open(t::kVid, t::kPid);
  ASSERT_TRUE(device) << device.error().text();
  auto early = (*device)->OpenEndpoint(usb::Direction::kOut, 1);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "OUT endpoint 1: no interface claimed");

  // Configuration 1 is already active: nothing is sent (the emulator would refuse it).
  EXPECT_FALSE((*device)->SetConfiguration(1));
  base::Error err = (*device)->ClaimInterface(0, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "interface 0 has no alternate setting 1");

  auto other = usb->Open(t::kVid, t::kPid);
  ASSERT_TRUE(other) << other.error().text();
  ASSERT_FALSE((*other)->ClaimInterface(0, 0));
  auto missing = (*other)->OpenEndpoint(usb::Direction::kOut, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "OUT endpoint 2 not found on interface 0 alternate setting 0");
  auto statusIn = (*other)->OpenEndpoint(usb::Direction::kIn, 2);
  ASSERT_TRUE(statusIn) << statusIn.error().text();
  EXPECT_EQ(statusIn->type, usb::TransferType::kBulk);
  err = (*other)->Write(*statusIn, Bytes{0x10}, 1s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "endpoint 0x82 is not an OUT endpoint");
}

}  // namespace
