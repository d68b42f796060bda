# Host build: the board emulator library, its CLI, the tests and the benchmarks.

find_package(PkgConfig REQUIRED)
pkg_check_modules(UNICORN REQUIRED IMPORTED_TARGET unicorn)
pkg_check_modules(LIBELF REQUIRED IMPORTED_TARGET libelf)
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw)
find_package(CLI11 CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Register declarations use designated initializers that leave the optional fields at
# their defaults; that is intended, so the warning about omitted fields is off.
set(HOST_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# The emulator's layers (cmake/sim_layers.cmake), each a library of its own that sees only the
# layers below it, and libboardsim.a made of them all, whose users see only sim/include/.
include(${CMAKE_SOURCE_DIR}/cmake/sim_layers.cmake)

file(GLOB SIM_CLI_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sim/cli/*.cpp)
add_executable(board-sim ${SIM_CLI_SOURCES})
target_compile_options(board-sim PRIVATE ${HOST_WARNINGS})
target_link_libraries(board-sim PRIVATE boardsim CLI11::CLI11)
# The command-line parser's header makes options.cpp the longest file to compile (12 s at -O2,
# 8 s at -O1); parsing the command line once needs no more than -O1.
set_source_files_properties(${CMAKE_SOURCE_DIR}/sim/cli/options.cpp PROPERTIES COMPILE_OPTIONS -O1)
# The version board-sim --version prints (the fuzz build of the option parser takes it too).
set(BOARD_SIM_VERSION 0.1.0)
target_compile_definitions(board-sim PRIVATE BOARD_SIM_VERSION="${BOARD_SIM_VERSION}")

enable_testing()
include(GoogleTest)
file(GLOB_RECURSE TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/*.cpp)
list(FILTER TEST_SOURCES EXCLUDE REGEX "/tests/(images|layering)/")
add_executable(board_tests ${TEST_SOURCES})
# The tests' own code, not the emulator it runs, at this optimisation level (after the build
# type's). Building the test binary and running the suite on two cores took 240 s at -O2, 190 s
# at -O1, 159 s at -Og, 164 s at -O0 (its checks run twice as long) and 140 s at -O1 without
# debug information, which a failing test's file and line do not need.
set(BOARD_TESTS_OPTIMISATION "-O1;-g0" CACHE STRING "optimisation flags of the tests' own code")
target_compile_options(board_tests PRIVATE ${HOST_WARNINGS} ${BOARD_TESTS_OPTIMISATION})
target_include_directories(board_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
# The test framework's header, which every test file includes, compiled once: the test binary
# built in 2 min 36 s on two cores instead of 3 min 39 s (measured on a shared machine). With
# it GCC 12 reports a string joined to a literal as out of bounds (its known false array-bounds
# and string-overflow warnings on inlined string copies at -O1), so those are off for the
# tests' own code.
target_precompile_headers(board_tests PRIVATE <gtest/gtest.h>)
target_compile_options(board_tests PRIVATE -Wno-array-bounds -Wno-stringop-overflow
  -Wno-stringop-overread)
target_compile_definitions(board_tests PRIVATE
  FIRMWARE_ELF="${FIRMWARE_ELF}"
  FIRMWARE_DIR="${FIRMWARE_BINARY_DIR}"
  SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  BOARD_SIM="${CMAKE_BINARY_DIR}/bin/board-sim")
target_link_libraries(board_tests PRIVATE boardsim_internal GTest::gtest GTest::gtest_main GTest::gmock)
add_dependencies(board_tests firmware board-sim)
# Every test runs with the system temporary folder (TMPDIR, and GoogleTest's TEST_TMPDIR)
# pointed at build/test-tmp, made afresh before the first test; once the last has ended, a
# final step fails if any test left something there (each test removes the folder it wrote
# into). The two variables go in two properties: test discovery would split a list of two.
set(TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
add_test(NAME test_tmp_fresh COMMAND sh -c "rm -rf '${TEST_TMP}' && mkdir -p '${TEST_TMP}'")
add_test(NAME test_tmp_left_empty COMMAND sh -c
  "if [ -n \"$(ls -A '${TEST_TMP}')\" ]; then echo 'tests left files behind in ${TEST_TMP}:'; ls -lAR '${TEST_TMP}'; exit 1; fi")
set_tests_properties(test_tmp_fresh PROPERTIES FIXTURES_SETUP test_tmp)
set_tests_properties(test_tmp_left_empty PROPERTIES FIXTURES_CLEANUP test_tmp)
gtest_discover_tests(board_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600
  ENVIRONMENT "TMPDIR=${TEST_TMP}" ENVIRONMENT_MODIFICATION "TEST_TMPDIR=set:${TEST_TMP}"
  FIXTURES_REQUIRED test_tmp)

# The layers are enforced: a source compiled as a peripheral model may include a part, not the
# board (tests/layering/check builds the two probes, which nothing else builds).
foreach(probe allowed refused)
  if(probe STREQUAL allowed)
    set(source ${CMAKE_SOURCE_DIR}/tests/layering/device_uses_part.cpp)
  else()
    set(source ${CMAKE_SOURCE_DIR}/tests/layering/device_uses_board.cpp)
  endif()
  add_library(layering_probe_${probe} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(layering_probe_${probe} PRIVATE sim_devices)
  target_include_directories(layering_probe_${probe} PRIVATE ${CMAKE_SOURCE_DIR}/sim/src/devices)
endforeach()
add_test(NAME layering_enforced COMMAND ${CMAKE_SOURCE_DIR}/tests/layering/check ${CMAKE_BINARY_DIR})

# The emulator, the tests and the benchmarks follow .clang-format.
add_test(NAME source_format COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-format)

if(benchmark_FOUND)
  file(GLOB BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/*.cpp)
  if(BENCH_SOURCES)
    add_executable(board_bench ${BENCH_SOURCES})
    target_compile_options(board_bench PRIVATE ${HOST_WARNINGS})
    target_compile_definitions(board_bench PRIVATE FIRMWARE_ELF="${FIRMWARE_ELF}"
      SOURCE_DIR="${CMAKE_SOURCE_DIR}" BOARD_SIM="${CMAKE_BINARY_DIR}/bin/board-sim")
    target_link_libraries(board_bench PRIVATE boardsim_internal benchmark::benchmark)
    # board-sim itself runs in the case of its peak memory on a long bus 1 log.
    add_dependencies(board_bench firmware board-sim)
  endif()
endif()

# The long run under random bus 1 traffic with the routing checked (`make soak`): a benchmark,
# not a test.
add_executable(board_soak ${CMAKE_SOURCE_DIR}/bench/soak/soak.cpp)
target_compile_options(board_soak PRIVATE ${HOST_WARNINGS})
target_compile_definitions(board_soak PRIVATE FIRMWARE_ELF="${FIRMWARE_ELF}")
target_link_libraries(board_soak PRIVATE boardsim)
add_dependencies(board_soak firmware)

# Code sequences of the image run with the cycle-approximate timing, for scripts/cycle-table.
add_executable(board_cycle_sequences ${CMAKE_SOURCE_DIR}/bench/cycles/cycle_sequences.cpp)
target_compile_options(board_cycle_sequences PRIVATE ${HOST_WARNINGS})
target_compile_definitions(board_cycle_sequences PRIVATE FIRMWARE_ELF="${FIRMWARE_ELF}"
  SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(board_cycle_sequences PRIVATE boardsim_internal)
add_dependencies(board_cycle_sequences firmware)

# The Python module boardsim, in build/python/.
include(${CMAKE_SOURCE_DIR}/cmake/python.cmake)

# The picture of the board in the README, from its Graphviz source.
find_program(DOT_PROGRAM dot REQUIRED)
set(BOARD_PICTURE ${CMAKE_BINARY_DIR}/docs/board.svg)
add_custom_command(OUTPUT ${BOARD_PICTURE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/docs
  COMMAND ${DOT_PROGRAM} -Tsvg ${CMAKE_SOURCE_DIR}/docs/board.dot -o ${BOARD_PICTURE}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/board.dot
  COMMENT "Rendering docs/board.dot")
add_custom_target(board_picture ALL DEPENDS ${BOARD_PICTURE})
