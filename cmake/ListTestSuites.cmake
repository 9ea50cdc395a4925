# Writes OUTPUT, the ctest file of one GoogleTest binary: a test per test suite (see cmake/TestSuites.cmake).
# cmake -D BINARY=... -D WORKING_DIRECTORY=... -D OUTPUT=... -D LABEL=... [-D INTEGRATION_SUITES=regex]
#       [-D TIMEOUT=seconds] [-D COSTS=Suite=seconds,...] [-D ENVIRONMENT=NAME=value] -P ListTestSuites.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${BINARY} --gtest_list_tests
  WORKING_DIRECTORY ${WORKING_DIRECTORY}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${BINARY} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
endif()

string(REPLACE "," ";" costs "${COSTS}")

# The listing names each suite on a line of its own ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), followed
# by its tests, indented.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    set(labels ${LABEL})
    if(INTEGRATION_SUITES AND suite MATCHES "${INTEGRATION_SUITES}")
      list(APPEND labels integration)
    endif()
    string(APPEND script "add_test([==[${suite}]==] [==[${BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${labels}]==]"
                         " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
    if(ENVIRONMENT)
      string(APPEND script " ENVIRONMENT [==[${ENVIRONMENT}]==]")
    endif()
    if(TIMEOUT)
      string(APPEND script " TIMEOUT ${TIMEOUT}")
    endif()
    foreach(cost IN LISTS costs)
      if(cost MATCHES "^(.+)=([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
        string(APPEND script " COST ${CMAKE_MATCH_2}")
      endif()
    endforeach()
    string(APPEND script ")\n")
    math(EXPR count "${count} + 1")
    list(APPEND suites ${suite})
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${BINARY} lists no test suite:\n${listing}")
endif()
foreach(cost IN LISTS costs)
  string(REGEX REPLACE "=.*" "" suite "${cost}")
  if(NOT suite IN_LIST suites)
    message(FATAL_ERROR "${BINARY} has no test suite ${suite} (COSTS of stow_add_test_suites)")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${script}")
