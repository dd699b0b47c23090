// What the gate shows and says for each result code of the backend.
#include <string>

#include "api/ui.h"
#include "audio/audio.h"
#include "control/controller.h"
#include "icons/icons.h"

namespace control {
namespace {

using config::State;

// One row of a code table: the alert, the icon and the prompt.
struct Reaction {
  // Alert text, passed to ui->Alert together with the code and the icon.
  std::string message;
  std::string icon;
  std::string_view prompt;  // empty: none
};

}  // namespace

// Maps a three-character result code from the plate check to an alert, an optional prompt and the
// next check-LPR state. Entry gates (Type "in") get different text, icons or prompts for some
// codes.
void Controller::lprErrorHandler(const base::Error& err) {
  // The plate is copied under the transaction lock, so building the alert text does not read it
  // while another task writes it.
  transaction.Lock();
  const std::string lp = transaction.LicensePlate;
  transaction.Unlock();
  const std::string code = err.text();
  // Error text that is not exactly three characters leaves the screen as it is, the same as an
  // unknown code.
  if (code.size() != 3) return;
  const bool entry = gate.Get(&config::Gate::Type) == "in";

  // Used for both 111 and 411: entry gates offer the ticket button, exit gates a ticket scan.
  const Reaction tapOrTicket =
      entry ? Reaction{"Silahkan tempelkan kartu atau tekan tombol tiket\n" + lp,
                       icons::TempelKartuAtauTombolTiket(), audio::prompt::kTapCardOrPressTicket}
            : Reaction{"Silahkan tempelkan kartu atau scan tiket\n" + lp,
                       icons::TempelKartuAtauScanTiket(), audio::prompt::kTapEmoneyOrScanTicket};
  Reaction r;
  // Done unless a branch changes it; 114, 214, 311 and 412 set Ready, which lets checkLPR run
  // again.
  State after = State::Done;
  if (code == "111" || code == "411") {
    r = tapOrTicket;
  } else if (code == "112") {
    r = entry ? Reaction{"Silakan tempelkan kartu atau tekan tombol tiket\n" + lp,
                         icons::TempelKartuAtauTombolTiket(), audio::prompt::kTapCardOrPressTicket}
              : Reaction{"Membership overtime, mohon melakukan pembayaran biaya parkir",
                         icons::MembershipBerakhir(),
                         {}};
  } else if (code == "113") {
    r = {
        "Kendaraan Anda yang lain telah memasuki lokasi parkir\nSilahkan tempelkan kartu atau "
        "tekan tombol tiket\n" +
            lp,
        icons::KendaraanLainTelahMasuk(), audio::prompt::kTapCardOrPressTicket};
  } else if (code == "114") {
    r = {"Status kendaraan tidak ditemukan, tekan tombol bantuan untuk memanggil petugas",
         icons::KendaraanTidakDitemukan(),
         {}};
    after = State::Ready;
  } else if (code == "115") {
    r = {"Kendaraan Anda masih terkunci\nBuka kunci kendaraan di aplikasi",
         icons::KendaraanTerkunci(),
         {}};
  } else if (code == "214") {
    r = {
        "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang "
        "sesuai",
        icons::KendaraanTidakSesuai(),
        {}};
    after = State::Ready;
  } else if (code == "311") {
    r = {"Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan untuk memanggil petugas",
         icons::LPRTidakTerdeteksi(),
         entry ? audio::prompt::kPlateNotDetected : audio::prompt::kPlateNotDetectedOut};
    after = State::Ready;
  } else if (code == "312") {
    r = {"Kendaraan terdeteksi berbeda\nSilahkan tekan tombol bantuan untuk memanggil petugas",
         icons::LPRTidakTerdeteksi(),
         {}};
  } else if (code == "313") {
    r = {
        "Plat nomor terdeteksi tidak sesuai\nSilahkan tekan tombol bantuan untuk memanggil "
        "petugas",
        icons::LPRTidakTerdeteksi(),
        {}};
  } else if (code == "412") {
    r = entry ? Reaction{"Status kendaraan masih di dalam, tekan tombol bantuan untuk memanggil "
                         "petugas",
                         icons::KendaraanMasihDidalam(), {}}
              : Reaction{"Kendaraan Anda sudah keluar dari area parkir\nSilakan tekan tombol "
                         "bantuan untuk memanggil petugas.",
                         icons::KendaraanSudahKeluar(), {}};
    after = State::Ready;
  } else {
    // Transport errors and unknown codes: the wait screen (or the help hint) stays.
    return;
  }

  // A gate of the wrong vehicle type is free again before the driver reads why.
  if (code == "214") flag.SetCheckLprState(after);
  (void)ui->Alert(r.message, code, r.icon);
  // A branch whose prompt is left empty shows its alert without sound.
  if (!r.prompt.empty()) play(r.prompt);
  // Clearing the checked status for 311 lets the next loop1FallHandler start a new plate check for
  // the same vehicle instead of refusing it.
  if (code == "311") flag.SetLPRCheckedStatus(false);
  // For every code but 214, the new state is set only after the alert and prompt calls.
  if (code != "214") flag.SetCheckLprState(after);
}

// Ignores every error: the exit path gets no alert and no state change from here.
void Controller::gateOutErrorHandler(const base::Error&) {}

// Unlike lprErrorHandler, every code gets an alert. 112, 214, 414 and 418 have their own; anything
// else, transport errors included, shows the generic failure with an empty code.
void Controller::gateInErrorHandler(const base::Error& err) {
  transaction.Lock();
  const std::string lp = transaction.LicensePlate;
  transaction.Unlock();
  const std::string code = err.text();
  if (code == "112") {
    (void)ui->Alert(
        "Membership Anda berakhir.\nMohon tempelkan kartu atau tekan tombol tiket\n" + lp, code,
        icons::MembershipBerakhir());
  } else if (code == "214") {
    (void)ui->Alert(
        "Gerbang ini tidak sesuai dengan tipe kendaraan Anda\nSilahkan gunakan gerbang yang "
        "sesuai",
        code, icons::KendaraanTidakSesuai());
  } else if (code == "414") {
    (void)ui->Alert(
        "Kartu prepaid sudah digunakan\nGunakan kartu prepaid lain atau tekan tombol tiket", code,
        icons::TiketKartuSudahDigunakan());
  } else if (code == "418") {
    // 418 is the one code here with a sound, and its prompt is started before the alert.
    play(audio::prompt::kVehicleQuotaFull);
    (void)ui->Alert(
        "Kuota kendaraan masuk area Anda telah terpenuhi.\nSilakan tekan tombol tiket atau tap "
        "kartu pembayaran Anda!",
        code, icons::KuotaKendaraanPenuh());
  } else {
    (void)ui->Alert("Transaksi tidak berhasil\nSilakan tekan bantuan untuk memanggil petugas", "",
                    icons::TransaksiGagal());
  }
}

}  // namespace control
