/*
 * Carries out an open order on the controller itself: it fills the transaction under its lock,
 * then sets the transaction status, opens the barrier on a controller task, shows the goodbye
 * screen, plays the goodbye prompt and resets the temporary transaction.
 */
#include "sim/remote_open.h"

#include <cstdint>

#include "api/ui.h"
#include "audio/audio.h"
#include "control/utils.h"

namespace sim {

void OpenForPaidExit(control::Controller& gate, const OpenOrder& order) {
  gate.transaction.Lock();
  gate.transaction.InDate = order.inDate;
  gate.transaction.OutDate = order.outDate;
  // An empty plate or reason keeps what the transaction already holds.
  if (!order.plate.empty()) gate.transaction.LicensePlate = order.plate;
  if (!order.reason.empty()) gate.transaction.PaymentMethod = order.reason;
  // Price and fine are read under the lock; total is price plus fine.
  const std::int64_t price = gate.transaction.Price;
  const std::int64_t total = price + gate.transaction.Fine;
  gate.transaction.Unlock();
  const std::string duration = control::getDuration(gate.log, order.inDate, order.outDate);

  gate.flag.SetTransactionStatus(true);
  gate.tasks.spawn([&gate] { gate.openGate(); });
  (void)gate.ui->GateOut("Selamat jalan", "", "", order.plate, order.inDate, order.outDate,
                         control::formatRupiah(price), control::formatRupiah(total), duration, "",
                         "", "");
  // The prompt plays only when the controller has a player.
  if (gate.player) (void)gate.player->Play("./media/v2/selamat_jalan.mp3");
  gate.tempTransaction.Reset();
}

}  // namespace sim
