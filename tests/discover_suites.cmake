# Run by ctest before the tests (see tests/CMakeLists.txt): lists the suites of the test executable and adds
# one test per suite, which runs all of that suite's cases in one process. Starting a sanitizer build of the
# executable costs about half a second of processor time, so a process per case made starts a large share
# of the suite's time. Each suite gets the label that chooses its sanitizer pass:
#   tsan             runs under ThreadSanitizer too (every suite not listed otherwise, and the suites
#                    of VELMORA_ALWAYS_TSAN_SUITES whatever the other lists say);
#   death            death tests (they fork, which ThreadSanitizer does not support);
#   single_threaded  suites whose work all runs on the test's own thread.
# A suite counts as skipped only when every case skipped and none failed; any failed case fails the run
# (tests/runner checks this on an executable made for it).
# Expects VELMORA_TEST_EXECUTABLE and the three suite lists (VELMORA_*_SUITES, names with * wildcards).

# The exit status of a suite that only skipped: 77, the usual "skipped" of test drivers.
set(VELMORA_SKIPPED_EXIT_CODE 77)

function(velmora_matches out name)
  foreach(pattern IN LISTS ARGN)
    string(REPLACE "*" ".*" regex "${pattern}")
    if(name MATCHES "^${regex}$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${VELMORA_TEST_EXECUTABLE}")
  add_test(velmora_tests_missing "${VELMORA_TEST_EXECUTABLE}")
  return()
endif()
execute_process(COMMAND "${VELMORA_TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  # A test that fails with the listing's own complaint, rather than a silently empty run.
  add_test(velmora_tests_listing "${VELMORA_TEST_EXECUTABLE}" --gtest_list_tests)
  return()
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(cases 0)
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    if(suite)
      list(APPEND suites "${suite}:${cases}")
    endif()
    set(suite "${CMAKE_MATCH_1}")
    set(cases 0)
  elseif(line MATCHES "^  [^ ]")
    math(EXPR cases "${cases} + 1")
  endif()
endforeach()
if(suite)
  list(APPEND suites "${suite}:${cases}")
endif()

foreach(entry IN LISTS suites)
  string(REGEX REPLACE ":[0-9]+$" "" name "${entry}")
  string(REGEX REPLACE "^.*:" "" count "${entry}")
  # Parameterised suites are named "Prefix/Suite" and typed ones "Suite/N": the lists name the Suite.
  string(REGEX REPLACE "^[^/]*/([^/]+)$" "\\1" base "${name}")
  string(REGEX REPLACE "/[0-9]+$" "" base "${base}")
  velmora_matches(always "${base}" ${VELMORA_ALWAYS_TSAN_SUITES})
  velmora_matches(death "${base}" ${VELMORA_DEATH_SUITES})
  velmora_matches(single "${base}" ${VELMORA_SINGLE_THREADED_SUITES})
  if(always)
    set(label tsan)
  elseif(death)
    set(label death)
  elseif(single)
    set(label single_threaded)
  else()
    set(label tsan)
  endif()
  # A suite in which nothing failed and no case passed (every case skipped) answers the skipped code
  # (tests/support/test_main.cpp). gtest's "[  PASSED  ] 0 tests." cannot tell that: it is printed as
  # well when every case failed.
  add_test("${name}" "${VELMORA_TEST_EXECUTABLE}" "--gtest_filter=${name}.*"
           "--velmora_skipped_exit_code=${VELMORA_SKIPPED_EXIT_CODE}")
  # Larger suites start first, so that a long one does not run alone at the end.
  set_tests_properties("${name}" PROPERTIES LABELS "${label}" TIMEOUT 600 COST "${count}"
                       SKIP_RETURN_CODE "${VELMORA_SKIPPED_EXIT_CODE}")
endforeach()
