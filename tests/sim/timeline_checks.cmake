# Checks on a gate-sim timeline, shared by the smoke tests.

# Runs `gate-sim <scenario>`, prints its timeline and fails unless the passage completed. The
# timeline is left in `out_var`.
function(run_scenario scenario out_var)
  execute_process(COMMAND ${GATE_SIM} ${scenario}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
  message("${out}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gate-sim ${scenario} ended with ${status}: ${err}")
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# Fails unless every moment appears in `text`, each after the one before it. The moments are
# read one argument at a time: as a list, one holding "[" would swallow the ones after it.
function(expect_in_order text)
  set(rest "${text}")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 1 ${last})
    set(moment "${ARGV${i}}")
    string(FIND "${rest}" "${moment}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the timeline lacks \"${moment}\" (or has it out of order)")
    endif()
    string(LENGTH "${moment}" length)
    math(EXPR next "${at} + ${length}")
    string(SUBSTRING "${rest}" ${next} -1 rest)
  endforeach()
endfunction()

# Fails unless `needle` appears exactly `expected` times in `text`.
function(expect_count text needle expected)
  set(rest "${text}")
  set(count 0)
  string(LENGTH "${needle}" length)
  string(FIND "${rest}" "${needle}" at)
  while(NOT at EQUAL -1)
    math(EXPR count "${count} + 1")
    math(EXPR next "${at} + ${length}")
    string(SUBSTRING "${rest}" ${next} -1 rest)
    string(FIND "${rest}" "${needle}" at)
  endwhile()
  if(NOT count EQUAL expected)
    message(FATAL_ERROR "\"${needle}\" appears ${count} times, not ${expected}")
  endif()
endfunction()

# Fails unless the last screen the driver sees is the standby screen.
function(expect_standby_last text)
  string(FIND "${text}" "DISPLAY  standby screen" lastStandby REVERSE)
  string(FIND "${text}" "DISPLAY  " lastScreen REVERSE)
  if(NOT lastStandby EQUAL lastScreen)
    message(FATAL_ERROR "the display does not end on the standby screen")
  endif()
endfunction()
