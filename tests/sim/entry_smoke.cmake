# Runs `gate-sim entry` and checks that the passage completes and that its timeline shows the key
# moments of an entry, in order, ending on the standby screen. Also checks that an unknown
# scenario is refused with the usage text.
#
#   cmake -DGATE_SIM=<path of gate-sim> -P entry_smoke.cmake

include(${CMAKE_CURRENT_LIST_DIR}/timeline_checks.cmake)

run_scenario(entry out)

expect_in_order("${out}"
  "WORLD    car B 1234 XYZ pulls up"
  "BACKEND  plate check: POST /api/v2/gate/in/check-lpr"
  "DISPLAY  alert 111: "
  "WORLD    driver presses the ticket button"
  "BACKEND  gate in: POST /api/v2/gate/in  -> 200"
  "PRINTER  entry ticket printed"
  "TIKET MASUK"
  "Plat Nomor   : B 1234 XYZ"
  "[QR: TIK"
  "--- cut ---"
  "GPIO     open relay ON"
  "WORLD    barrier is open"
  "BACKEND  gate response: POST /api/v2/gate/in/response"
  "GPIO     close relay ON"
  "WORLD    barrier is closed"
  "DISPLAY  standby screen"
  "SIM      passage complete")
expect_standby_last("${out}")
expect_count("${out}" "entry ticket printed" 1)

execute_process(COMMAND ${GATE_SIM} no-such-scenario
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(status EQUAL 0 OR NOT err MATCHES "usage: gate-sim")
  message(FATAL_ERROR "an unknown scenario gave status ${status} and: ${out}${err}")
endif()
