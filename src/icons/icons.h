// The addresses of the alert pictures: one URL per icon, under the backend's "/icon-manless/"
// folder.
//
// InitIcons builds them once at start-up, before any screen. They do not follow later changes of
// the backend address. Every getter may be called from any task; before InitIcons each is empty.
#pragma once

#include <string>

#include "config/config.h"

namespace icons {

// Builds every icon address from the configuration's base_url.
void InitIcons(const config::Config& cfg);

// The folder of the icons: base_url followed by "/icon-manless/".
std::string IconBaseUrl();

std::string DownloadFirmware();            // "DownloadingFirmwareUpdate.svg"
std::string UpdateFailed();                // "UpdateFailed.svg"
std::string BerhasilMemanggilPetugas();    // "BerhasilMemanggilPetugas.svg"
std::string GagalMemanggilPetugas();       // "GagalMemanggilPetugas.svg"
std::string KartuTidakDidukung();          // "KartuTidakDidukung.svg"
std::string KendaraanLainTelahMasuk();     // "KendaraanLainTelahMasukLokasiParkir.svg"
std::string KendaraanMasihDidalam();       // "KendaraanMasihDidalam.svg"
std::string KendaraanSudahKeluar();        // "KendaraanSudahKeluar.svg"
std::string KendaraanTerkunci();           // "KendaraanTerkunci.svg"
std::string KendaraanTidakSesuai();        // "KendaraanTidakSesuai.svg"
std::string KendaraanTidakTerdaftar();     // "KendaraanTidakTerdaftar.svg"
std::string KuotaKendaraanPenuh();         // "KuotaKendaraanPenuh.svg"
std::string MembershipBerakhir();          // "MembershipBerakhir.svg"
std::string PembayaranQRIS();              // "PembayaranQRIS.svg"
std::string LPRTidakTerdeteksi();          // "LPRTidakTerdeteksi.svg"
std::string PrinterTidakTerhubung();       // "PrinterTidakTerhubung.svg"
std::string ProsesMemanggilPetugas();      // "ProsesMemanggilPetugas.svg"
std::string SaldoTidakCukup();             // "SaldoTidakCukup.svg"
std::string ScannerTidakTerhubung();       // "ScannerTidakTerhubung.svg"
std::string KendaraanTidakDitemukan();     // "StatusKendaraanTidakDitemukan.svg"
std::string GagalCetakStrukIn();           // "StrukGagalCetakTransaksiBatal.svg"
std::string SystemUpdate();                // "SystemUpdate.svg"
std::string TapKartuKembali();             // "TapKartuKembali.svg"
std::string TekanTombolBantuan();          // "TekanTombolBantuan.svg"
std::string TempelKartuAtauTombolTiket();  // "TempelKartuAtauTekanTombolTiket.svg"
std::string TempelKartuAtauScanTiket();    // "TempelKartuScanTiket.svg"
std::string TiketKartuSudahDigunakan();    // "TiketAtauKartuSudahDigunakan.svg"
std::string GagalCetakStrukOut();          // "TransaksiBerhasilStrukGagalCetak.svg"
std::string TransaksiBerhasil();           // "TransaksiBerhasil.svg"
std::string TransaksiGagal();              // "TransaksiGagal.svg"
std::string TransaksiTidakDitemukan();     // "TransaksiTidakDitemukan.svg"
std::string Alert();                       // "alert.svg"

}  // namespace icons
