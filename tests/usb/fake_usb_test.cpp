// The fake's IN side, which the QR scanner's tests rely on: the printer tests exercise the rest.
#include "support/fake_usb.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Two reports queued before the device is opened come back one per Read, in push order. The
// nine-byte report is cut to the 8 bytes asked for. A Read with nothing queued returns empty after
// its timeout, and after FailRead the next Read fails with exactly the given text.
TEST(FakeUsbTest, ReportsComeInOrderThenTheReadTimesOutEmptyOrFails) {
  testing_support::FakeUsb bus;
  auto scanner = bus.Plug({.vid = 0x1eab,
                           .pid = 0x1a03,
                           .interfaces = {{0, 0, {{0x81, usb::TransferType::kInterrupt, 8}}}}});
  scanner->PushReport({0x00, 0x00, 0x04, 0, 0, 0, 0, 0});
  scanner->PushReport({0x02, 0x00, 0x05, 0, 0, 0, 0, 0, 0xFF});

  auto device = bus.Open(0x1eab, 0x1a03);
  ASSERT_TRUE(device);
  // ClaimInterface returns an error object, which is empty (false) on success.
  ASSERT_FALSE((*device)->ClaimInterface(0, 0));
  auto in = (*device)->OpenEndpoint(usb::Direction::kIn, 1);
  ASSERT_TRUE(in);
  // Interface 0 has only endpoint 0x81, so there is no OUT endpoint 1 to open.
  EXPECT_FALSE((*device)->OpenEndpoint(usb::Direction::kOut, 1));

  EXPECT_EQ((*device)->Read(*in, 8, 1s), (Bytes{0x00, 0x00, 0x04, 0, 0, 0, 0, 0}));
  EXPECT_EQ((*device)->Read(*in, 8, 1s), (Bytes{0x02, 0x00, 0x05, 0, 0, 0, 0, 0}))
      << "cut to the requested length";
  EXPECT_EQ((*device)->Read(*in, 8, 10ms), Bytes{}) << "nothing queued: an empty report";

  scanner->FailRead("libusb: No such device (it may have been disconnected) [code -4]");
  auto failed = (*device)->Read(*in, 8, 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "libusb: No such device (it may have been disconnected) [code -4]");
}

}  // namespace
