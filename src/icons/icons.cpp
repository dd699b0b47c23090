/*
 * Keeps one icon folder URL, shared by every task, and builds each getter's answer as that folder
 * followed by a fixed SVG file name. InitIcons sets the folder from the configuration's BaseUrl
 * plus "/icon-manless/", and IconBaseUrl and the getters read it. Every read and write goes
 * through the store's mutex, so a later InitIcons replaces the folder for every call made after
 * it. Until the first InitIcons the folder is unset, and every getter returns an empty string.
 */
#include "icons/icons.h"

#include <mutex>
#include <optional>

namespace icons {
namespace {

// Start-up writes the folder once; handler tasks read it for every alert. The lock keeps a
// second start (tests, the simulator) from racing with readers of the first.
struct Store {
  std::mutex mu;
  std::optional<std::string> base;
};

// Never destroyed: tasks may show alerts until the process ends.
Store& TheStore() {
  // The store lives on the heap behind a function-local static. It is built once, race-free, on
  // first use, and no destructor runs at exit.
  static Store& store = *new Store;
  return store;
}

std::string Icon(const char* fileName) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  return s.base ? *s.base + fileName : std::string();
}

}  // namespace

void InitIcons(const config::Config& cfg) {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  // Overwrites any earlier folder. Strings already handed out keep the old one; only later calls
  // see the new one.
  s.base = cfg.BaseUrl + "/icon-manless/";
}

std::string IconBaseUrl() {
  Store& s = TheStore();
  std::lock_guard lock(s.mu);
  // Same rule as Icon: empty until InitIcons has run.
  return s.base.value_or(std::string());
}

// Each getter is one Icon call with a fixed name. Several function names differ from their file
// names, so check the literal here when changing one.
std::string DownloadFirmware() {
  return Icon("DownloadingFirmwareUpdate.svg");
}
std::string UpdateFailed() {
  return Icon("UpdateFailed.svg");
}
std::string BerhasilMemanggilPetugas() {
  return Icon("BerhasilMemanggilPetugas.svg");
}
std::string GagalMemanggilPetugas() {
  return Icon("GagalMemanggilPetugas.svg");
}
std::string KartuTidakDidukung() {
  return Icon("KartuTidakDidukung.svg");
}
std::string KendaraanLainTelahMasuk() {
  return Icon("KendaraanLainTelahMasukLokasiParkir.svg");
}
std::string KendaraanMasihDidalam() {
  return Icon("KendaraanMasihDidalam.svg");
}
std::string KendaraanSudahKeluar() {
  return Icon("KendaraanSudahKeluar.svg");
}
std::string KendaraanTerkunci() {
  return Icon("KendaraanTerkunci.svg");
}
std::string KendaraanTidakSesuai() {
  return Icon("KendaraanTidakSesuai.svg");
}
std::string KendaraanTidakTerdaftar() {
  return Icon("KendaraanTidakTerdaftar.svg");
}
std::string KuotaKendaraanPenuh() {
  return Icon("KuotaKendaraanPenuh.svg");
}
std::string MembershipBerakhir() {
  return Icon("MembershipBerakhir.svg");
}
std::string PembayaranQRIS() {
  return Icon("PembayaranQRIS.svg");
}
std::string LPRTidakTerdeteksi() {
  return Icon("LPRTidakTerdeteksi.svg");
}
std::string PrinterTidakTerhubung() {
  return Icon("PrinterTidakTerhubung.svg");
}
std::string ProsesMemanggilPetugas() {
  return Icon("ProsesMemanggilPetugas.svg");
}
std::string SaldoTidakCukup() {
  return Icon("SaldoTidakCukup.svg");
}
std::string ScannerTidakTerhubung() {
  return Icon("ScannerTidakTerhubung.svg");
}
std::string KendaraanTidakDitemukan() {
  return Icon("StatusKendaraanTidakDitemukan.svg");
}
std::string GagalCetakStrukIn() {
  return Icon("StrukGagalCetakTransaksiBatal.svg");
}
std::string SystemUpdate() {
  return Icon("SystemUpdate.svg");
}
std::string TapKartuKembali() {
  return Icon("TapKartuKembali.svg");
}
std::string TekanTombolBantuan() {
  return Icon("TekanTombolBantuan.svg");
}
std::string TempelKartuAtauTombolTiket() {
  return Icon("TempelKartuAtauTekanTombolTiket.svg");
}
std::string TempelKartuAtauScanTiket() {
  return Icon("TempelKartuScanTiket.svg");
}
std::string TiketKartuSudahDigunakan() {
  return Icon("TiketAtauKartuSudahDigunakan.svg");
}
std::string GagalCetakStrukOut() {
  return Icon("TransaksiBerhasilStrukGagalCetak.svg");
}
std::string TransaksiBerhasil() {
  return Icon("TransaksiBerhasil.svg");
}
std::string TransaksiGagal() {
  return Icon("TransaksiGagal.svg");
}
std::string TransaksiTidakDitemukan() {
  return Icon("TransaksiTidakDitemukan.svg");
}
// The name is appended unchanged, so its lower case reaches the URL as written.
std::string Alert() {
  return Icon("alert.svg");
}

}  // namespace icons
