// The plate check of an arriving vehicle and what the gate shows and says for each of its result
// codes.
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "base/gofmt.h"
#include "control/controller.h"
#include "display/ui.h"
#include "icons/icons.h"

namespace control {
namespace {

using config::State;

// One row of a code table: the alert, the icon and the prompt.
struct Reaction {
  std::string message;
  std::string icon;
  std::string_view prompt;  // empty: none
};

}  // namespace

// Claims the plate check, stamps the arrival time and asks the backend about the plate. The answer
// is written only while the passage this call started for is still being served and a vehicle is
// on the first loop. On an exit gate only InDateLocal is stamped, and InDate keeps the stay's
// entry time.
void Controller::checkLPR() {
  // Taken before the claim and the call, so the check after the answer compares against the
  // passage this call began for.
  const PassageRef passage = passages.current();
  if (!flag.ClaimCheckLprState()) {
    log.Info("LPR has taken by another process");
    return;
  }
  const config::Gate g = gate.Snapshot();
  const std::string now = api::GetTimeStr();
  transaction.Lock();
  transaction.InDateLocal = now;
  if (g.Type == "in") transaction.InDate = now;
  const std::string plate = transaction.LicensePlate;
  transaction.Unlock();
  log.Infof("in date local: %s", now);

  ResponseWatchdog watchdog = startResponseWatchdog();
  flag.SetLPRCheckedStatus(true);
  (void)ui->Wait("Sedang membaca plat nomor kendaraan, mohon tunggu.", "");
  const api::CheckLPRResult r = apiClient->CheckLPR(g.GateID, g.Type, g.VehicleType, plate, now);
  watchdog.Stop();

  // The vehicle went while its plate was checked (the gate reset meanwhile): the answer is
  // nobody's, and the vehicle served now keeps its own.
  if (!passages.isCurrent(*passage)) {
    log.Infof("check LPR answer for %s dropped: its vehicle has gone", r.trxId);
    return;
  }
  // The vehicle backed off: both plate-check flags go back to Ready and the display returns to
  // standby, so the next arrival is checked afresh.
  if (!loop1Occupied()) {
    log.Info("check LPR not valid because no vehicle detected");
    flag.SetLPRCheckedStatus(false);
    flag.SetCheckLprState(State::Ready);
    (void)ui->Standby();
    return;
  }
  // The passage can still end between isCurrent and here. with then returns false without writing,
  // and nothing further is done.
  const bool served = passages.with(*passage, [&] {
    transaction.Lock();
    transaction.LprDetected = r.lprDetected;
    transaction.LprData = r.lprData;
    transaction.TransactionId = r.trxId;
    transaction.IsMember = r.isMember;
    transaction.IsMembership = r.isMembership;
    transaction.LicensePlate = r.plateNumber;
    transaction.MemberName = r.nameMember;
    transaction.LicensePlateImage = r.lpImage;
    transaction.VehicleImage = r.vehicleImage;
    transaction.FaceImage = r.faceImage;
    transaction.Unlock();
  });
  if (!served) return;
  // A tracking step is sent only for a recognised plate, carrying the error code as its
  // description when there is one.
  if (r.lprDetected) {
    tracking.Lock();
    tracking.SetOrder(TRACKING_STEP_1);
    if (r.err) tracking.Description = r.err.text();
    tracking.SendTracking();
    tracking.Unlock();
  }
  if (r.err) lprErrorHandler(r.err);
}

// Maps a three-character result code to an alert, an icon and a prompt, then sets the plate-check
// state. Most codes leave it Done. Codes 114, 214, 311 and 412 set it Ready so the check can run
// again. For example, "311" shows the not-detected alert, plays the entry or exit variant of the
// prompt, clears the checked status and leaves the state Ready.
void Controller::lprErrorHandler(const base::Error& err) {
  transaction.Lock();
  const std::string lp = transaction.LicensePlate;
  transaction.Unlock();
  const std::string code = err.text();
  // Transport errors and other text that is not three characters long return without changing the
  // screen or the flags.
  if (code.size() != 3) return;
  const bool entry = gate.Get(&config::Gate::Type) == "in";

  // Shared by codes 111 and 411; the wording and prompt depend on whether this is an entry gate.
  const Reaction tapOrTicket =
      entry ? Reaction{"Silahkan tempelkan kartu atau tekan tombol tiket\n" + lp,
                       icons::TempelKartuAtauTombolTiket(), audio::prompt::kTapCardOrPressTicket}
            : Reaction{"Silahkan tempelkan kartu atau scan tiket\n" + lp,
                       icons::TempelKartuAtauScanTiket(), audio::prompt::kTapEmoneyOrScanTicket};
  Reaction r;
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
  if (!r.prompt.empty()) play(r.prompt);
  if (code == "311") flag.SetLPRCheckedStatus(false);
  if (code != "214") flag.SetCheckLprState(after);
}

}  // namespace control
