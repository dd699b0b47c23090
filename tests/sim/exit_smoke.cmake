# Runs an exit passage of gate-sim and checks that it completes and that its timeline shows the
# key moments of that exit, in order, ending on the standby screen. Moments of different causes
# (what the driver sees, the barrier, the record files) are checked as separate strands: each
# strand is ordered, the strands run side by side.
#
#   cmake -DGATE_SIM=<path of gate-sim> -DSCENARIO=exit-card|exit-qris -P exit_smoke.cmake

include(${CMAKE_CURRENT_LIST_DIR}/timeline_checks.cmake)

run_scenario(${SCENARIO} out)

# Both exits: the car park knows the car, whose plate check asks for a card or a ticket.
set(arrival
  "WORLD    car B 1234 XYZ pulls up"
  "BACKEND  plate check: POST /api/v2/gate/out/check-lpr  -> 411"
  "DISPLAY  alert 411: Silahkan tempelkan kartu atau scan tiket / B 1234 XYZ")
# ... and once it has paid, the car leaves.
set(departure
  "WORLD    car B 1234 XYZ moves under the barrier"
  "GPIO     close relay ON"
  "WORLD    barrier is closed"
  "DISPLAY  standby screen"
  "SIM      passage complete")
if(SCENARIO STREQUAL "exit-card")
  # The barrier opens for the car after the gate out, before the car moves.
  expect_in_order("${out}"
    "BACKEND  gate out: POST /api/v2/gate/out  -> 200"
    "GPIO     open relay ON"
    "WORLD    barrier is open"
    "WORLD    car B 1234 XYZ moves under the barrier")
  # The first tap asks for the rate, the second one pays it; the receipt shows the payment.
  expect_in_order("${out}" ${arrival}
    "WORLD    driver taps the card 6013500012345678"
    "READER   reads BCA FLAZZ Card 6013500012345678: balance Rp 50.000"
    "BACKEND  parking rate: POST /api/v2/check-parking-rates  -> 200"
    "card_balance=50000"
    "DISPLAY  payment screen: Tap Kartu atau Scan QRIS / untuk Melakukan Pembayaran | total Rp 7.000"
    "WORLD    driver taps the card 6013500012345678"
    "READER   deducts Rp 7.000 from BCA FLAZZ Card 6013500012345678: balance Rp 50.000 -> Rp 43.000"
    "BACKEND  gate out: POST /api/v2/gate/out  -> 200"
    "paymentcard_number=6013500012345678"
    "DISPLAY  goodbye screen: Selamat Jalan | plate B 1234 XYZ"
    "WORLD    driver presses the ticket button"
    "PRINTER  payment receipt printed"
    "BUKTI PEMBAYARAN PARKIR"
    "Biaya Parkir   : Rp 7.000"
    "Plat Nomor     : B 1234 XYZ"
    "Pembayaran     : Prepaid Card"
    "Sisa Saldo     : Rp 43.000"
    "No Kartu       : 6013500012345678"
    "--- cut ---"
    ${departure})
  # The settlement is written and the gate-out record kept until the backend confirms it.
  expect_in_order("${out}"
    "READER   deducts Rp 7.000"
    "settlement of TRX-000001 written: BCA FLAZZ Card 6013500012345678, total Rp 7.000"
    "FILES    log_failed_transaction.csv: gate-out record of TRX-000001 written"
    "BACKEND  gate out: POST /api/v2/gate/out  -> 200"
    "FILES    log_failed_transaction.csv: gate-out record of TRX-000001 removed, the backend has it (0 left)")
  # ... while the gate holds the companion service's turn on that file.
  expect_in_order("${out}"
    "FILES    companion service: the gate takes the turn on the file (busy)"
    "FILES    log_failed_transaction.csv: gate-out record of TRX-000001 written"
    "BACKEND  gate out: POST /api/v2/gate/out  -> 200"
    "FILES    companion service: the gate gives the turn back (idle)")
  expect_count("${out}" "READER   deducts" 1)
  expect_count("${out}" "PRINTER  " 1)
elseif(SCENARIO STREQUAL "exit-qris")
  # The scanned ticket asks for the rate; the QRIS code on the display is paid with an app, the
  # payment gateway reports it to the backend, and the backend tells the gate to let the car out.
  expect_in_order("${out}" ${arrival}
    "WORLD    driver holds the code TIK00000042 under the QR scanner"
    "BACKEND  parking rate: POST /api/v2/check-parking-rates  -> 200"
    "ticket_id=TIK00000042"
    "BACKEND  QRIS code: POST /api/v2/gate/generate-qris  -> 200"
    "DISPLAY  payment screen: Tap Kartu atau Scan QRIS / untuk Melakukan Pembayaran | total Rp 7.000 | QRIS shown"
    "WORLD    driver scans the QRIS code with a payment app and pays Rp 7.000 for TRX-000001"
    "BACKEND  payment gateway: QRIS payment of Rp 7.000 for TRX-000001 is in"
    "DISPLAY  goodbye screen: Selamat jalan | plate B 1234 XYZ"
    ${departure})
  # The scanner's line comes from the gate's log, read on its own thread: it follows the code
  # under the scanner but may land on either side of the rate request it started.
  expect_in_order("${out}"
    "WORLD    driver holds the code TIK00000042 under the QR scanner"
    "SCANNER  reads the code TIK00000042"
    "DISPLAY  goodbye screen: Selamat jalan | plate B 1234 XYZ")
  # The barrier opens for the car once the payment is in, before the car moves.
  expect_in_order("${out}"
    "BACKEND  payment gateway: QRIS payment of Rp 7.000 for TRX-000001 is in"
    "GPIO     open relay ON"
    "WORLD    barrier is open"
    "WORLD    car B 1234 XYZ moves under the barrier")
  # The backend closed the stay itself: the gate sends no gate out.
  # Nothing is charged on a card, nothing printed, nothing kept in the record files.
  expect_count("${out}" "BACKEND  gate out: " 0)
  expect_count("${out}" "paymentcard_" 0)
  expect_count("${out}" "READER   deducts" 0)
  expect_count("${out}" "PRINTER  " 0)
  expect_count("${out}" "FILES    log_" 0)
else()
  message(FATAL_ERROR "no checks for the scenario \"${SCENARIO}\"")
endif()
expect_standby_last("${out}")
