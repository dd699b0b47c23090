// The entry ticket that the printer tests print, shared with the test that sends it through real
// libusb to the emulated printer of tests/data (whose script holds its bytes).
#pragma once

namespace sample_ticket {

inline constexpr char kId[] = "0012405010730001";
inline constexpr char kPintu[] = "PINTU MASUK 1";
inline constexpr char kWaktu[] = "2024-05-01 07:30:00";
inline constexpr char kPlat[] = "B 1234 XYZ";
inline constexpr char kKantor[] = "Grand Mall Bekasi";

// The emulated printer's identifiers in tests/data/usb_devices.umockdev.
inline constexpr int kVid = 0x0416;
inline constexpr int kPid = 0x5011;

}  // namespace sample_ticket
