# The runner's own test: runs ctest over the probe executable's suites (runner_probe.cpp), discovered by
# tests/discover_suites.cmake as the real ones are, and checks how each ends. A suite with a failed case
# must fail ctest, whatever else its cases did; only a suite whose cases all skipped is reported skipped.
# Expects CTEST (the ctest program) and TREE (the folder whose CTestTestfile.cmake discovers the probe).

execute_process(COMMAND "${CTEST}" --test-dir "${TREE}" --timeout 60
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
message("${output}")

set(problems "")
if(status EQUAL 0)
  string(APPEND problems "ctest answered 0 for a run with failing suites\n")
endif()
foreach(expected IN ITEMS RunnerProbePasses:Passed RunnerProbeSkipsAndPasses:Passed
                          RunnerProbeFails:Failed RunnerProbeAllFail:Failed RunnerProbeSkipsAndFails:Failed
                          RunnerProbeSkips:Skipped)
  string(REPLACE ":" ";" pair "${expected}")
  list(GET pair 0 suite)
  list(GET pair 1 result)
  if(NOT output MATCHES "Test +#[0-9]+: ${suite} \\.+ *(\\*\\*\\*)?([A-Za-z]+)")
    string(APPEND problems "${suite}: not run\n")
  elseif(NOT CMAKE_MATCH_2 STREQUAL result)
    string(APPEND problems "${suite}: ${CMAKE_MATCH_2}, expected ${result}\n")
  endif()
endforeach()
if(NOT output MATCHES "3 tests failed out of 6")
  string(APPEND problems "the run was not six suites, three of them failed\n")
endif()
if(problems)
  message(FATAL_ERROR "The runner misreports suites:\n${problems}")
endif()
