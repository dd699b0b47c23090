// Entry: the gate-in request with a credential, storing its answer, and its refusals.
#include <string>

#include "audio/audio.h"
#include "backend/client.h"
#include "control/controller.h"
#include "display/ui.h"
#include "icons/icons.h"

namespace control {
namespace {

using config::State;

}  // namespace

// Sends the gate-in with the vehicle's stored plate data and a credential. If the passage is still
// served, it stores the answer and finishes the entry. sentLine is logged after the request
// returns, whether it succeeded or not.
void Controller::gateInWithCredential(Passage& p, const std::string& credentialsType,
                                      const std::string& credential, std::string_view sentLine) {
  // The fields are copied under one lock, so the request carries one consistent set and the lock
  // is not held across the network call.
  transaction.Lock();
  const std::string lprData = transaction.LprData, trxId = transaction.TransactionId,
                    plate = transaction.LicensePlate, inDate = transaction.InDateLocal;
  transaction.Unlock();
  const config::Gate g = gate.Snapshot();
  const api::GateInResult in = apiClient->GateIn(g.GateID, credentialsType, credential,
                                                 g.VehicleType, lprData, trxId, plate, inDate);
  if (!sentLine.empty()) log.Info(sentLine);
  // The answer is this vehicle's: one that has gone meanwhile (the gate reset) leaves nothing for
  // the next.
  if (in.err) {
    // On failure, the gate-in step goes back to Ready so another credential can be tried; the
    // alert is shown only when passages.with ran the step.
    if (passages.with(p, [&] { flag.SetGateInState(config::State::Ready); }))
      gateInErrorHandler(in.err);
    return;
  }
  // storeGateIn runs inside passages.with; a false result means nothing was stored.
  if (!passages.with(p, [&] { storeGateIn(in); })) {
    log.Errorf("the vehicle went while its gate in was sent; ticket %s is not let in", in.ticketId);
    return;
  }
  finishGateIn(p);
}

// Gate-in reaches Done only after a successful transaction and the settle pause; a failed
// transactionSuccess or an interrupted sleep leaves it unchanged.
void Controller::finishGateIn(Passage& p) {
  if (!transactionSuccess(p)) return;
  if (!sleep(platform.timings.gateInSettle)) return;
  passages.with(p, [this] { flag.SetGateInState(config::State::Done); });
}

// Overwrites the plate and member name taken from the plate check with the gate-in answer; all six
// fields change under one lock.
void Controller::storeGateIn(const api::GateInResult& in) {
  transaction.Lock();
  transaction.TicketId = in.ticketId;
  transaction.LicensePlateImage = in.lpImage;
  transaction.VehicleImage = in.vhImage;
  transaction.FaceImage = in.fcImage;
  transaction.LicensePlate = in.plateNumber;
  transaction.MemberName = in.nameMember;
  transaction.Unlock();
}

// Every code gets an alert, and unknown codes show the generic failure with an empty code; 418
// also plays the quota prompt before its alert.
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
