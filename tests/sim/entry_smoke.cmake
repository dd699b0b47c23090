# Runs `gate-sim entry` and checks that the passage completes and that its timeline shows the key
# moments of an entry, in order, ending on the standby screen. Also checks that an unknown
# scenario is refused with the usage text.
#
#   cmake -DGATE_SIM=<path of gate-sim> -P entry_smoke.cmake

execute_process(COMMAND ${GATE_SIM} entry
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gate-sim entry ended with ${status}: ${err}")
endif()

# Each moment must come after the one before it.
set(rest "${out}")
foreach(moment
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
  string(FIND "${rest}" "${moment}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the timeline lacks \"${moment}\" (or has it out of order)")
  endif()
  string(SUBSTRING "${rest}" ${at} -1 rest)
endforeach()

# Standby is the last thing the driver sees.
string(FIND "${out}" "DISPLAY  standby screen" lastStandby REVERSE)
string(FIND "${out}" "DISPLAY  " lastScreen REVERSE)
if(NOT lastStandby EQUAL lastScreen)
  message(FATAL_ERROR "the display does not end on the standby screen")
endif()

# Exactly one ticket.
string(REGEX MATCHALL "entry ticket printed" tickets "${out}")
list(LENGTH tickets count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${count} tickets printed")
endif()

execute_process(COMMAND ${GATE_SIM} no-such-scenario
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
if(status EQUAL 0 OR NOT err MATCHES "usage: gate-sim")
  message(FATAL_ERROR "an unknown scenario gave status ${status} and: ${out}${err}")
endif()
