# stow_add_test_suites(TARGET LABEL [INTEGRATION_SUITES REGEX] [TIMEOUT SECONDS] [COSTS SUITE=SECONDS...])
#
# Registers the GoogleTest binary TARGET with ctest, one ctest test per test suite: "Suite" runs
# TARGET --gtest_filter=Suite.* in the binary's folder, with the label LABEL (and "integration" too when the suite's
# name matches REGEX) and the test environment (STOW_TEST_ENVIRONMENT). The suites are listed from the binary once
# it is built (cmake/ListTestSuites.cmake).
#
# COSTS names the few suites that take far longer than the others, with their seconds under the sanitizers on two
# processors: ctest starts the costliest tests first (a tree that ran its tests before has their measured times
# instead), so that a long suite defined late does not run alone at the end of a pass.
#
# A test binary starts in a few tenths of a second under the sanitizers (most of it registering the globals and, at
# the end, the leak check); one process per suite instead of one per test saves most of that, and the tests of a
# suite still run one after another as GoogleTest runs them. `scripts/test -R Suite` runs one suite; a single test
# runs as TARGET --gtest_filter=Suite.Test.
function(stow_add_test_suites target label)
  cmake_parse_arguments(ARG "" "INTEGRATION_SUITES;TIMEOUT" "COSTS" ${ARGN})
  # (a list within a command line: joined with commas)
  string(REPLACE ";" "," costs "${ARG_COSTS}")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BINARY=$<TARGET_FILE:${target}> -D WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}
            -D OUTPUT=${list_file} -D LABEL=${label} -D INTEGRATION_SUITES=${ARG_INTEGRATION_SUITES}
            -D TIMEOUT=${ARG_TIMEOUT} -D COSTS=${costs} -D ENVIRONMENT=${STOW_TEST_ENVIRONMENT}
            -P ${PROJECT_SOURCE_DIR}/cmake/ListTestSuites.cmake
    BYPRODUCTS ${list_file}
    VERBATIM)
  # A binary that was not built (a tree that builds only some of them) shows as a test that fails.
  file(WRITE ${include_file}
       "if(EXISTS \"${list_file}\")\n"
       "  include(\"${list_file}\")\n"
       "else()\n"
       "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
