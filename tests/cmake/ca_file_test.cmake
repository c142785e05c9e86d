# Configures scratch trees of the source to show who may build in an extra certificate authority for
# the update client: refused for builds that could be shipped, accepted for test packages (as the
# update tests configure theirs) and Debug builds.
# cmake -DSOURCE=<source dir> -DSCRATCH=<scratch dir> -P ca_file_test.cmake
cmake_minimum_required(VERSION 3.25)  # empty list elements (no build type) count
foreach(var SOURCE SCRATCH)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

set(refusal "QV_UPDATER_CA_FILE is for test builds only")
# Configuring only records the path; nothing reads the file before the shell runs.
set(CA "${SCRATCH}-ca.pem")
file(WRITE "${CA}" "")
# name | build type | QV_TEST_FAULTS | accepted
set(cases
  "release|Release|OFF|NO"
  "release with debug info|RelWithDebInfo|OFF|NO"
  "no build type||OFF|NO"
  "test package|Release|ON|YES"
  "debug|Debug|OFF|YES")

set(failures 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 type)
  list(GET f 2 faults)
  list(GET f 3 accepted)
  file(REMOVE_RECURSE "${SCRATCH}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${SCRATCH}" -G Ninja "-DCMAKE_BUILD_TYPE=${type}" -DQV_FUZZ=OFF
            "-DQV_UPDATER_CA_FILE=${CA}" "-DQV_TEST_FAULTS=${faults}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "${refusal}" at)
  if(accepted AND (NOT rc EQUAL 0 OR NOT at EQUAL -1))
    message(SEND_ERROR "${name}: refused, expected accepted (exit ${rc}):\n${err}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT accepted AND (rc EQUAL 0 OR at EQUAL -1))
    message(SEND_ERROR "${name}: expected the refusal, got exit ${rc}:\n${err}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: ${accepted}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}" "${CA}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) failed")
endif()
