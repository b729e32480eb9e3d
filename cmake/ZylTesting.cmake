# Helpers shared by every area's tests, fuzz targets and benchmarks.

# GoogleTest is built from Debian's sources so that it carries the same
# sanitizer instrumentation as the code under test.
function(zyl_setup_gtest)
  if(TARGET gtest)
    return()
  endif()
  if(EXISTS /usr/src/googletest/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
    add_library(gtest ALIAS GTest::gtest)
    add_library(gmock ALIAS GTest::gmock)
  endif()
endfunction()

include(GoogleTest)

# A cross build runs its test programs under the emulator
# (CMAKE_CROSSCOMPILING_EMULATOR). The programs a test starts itself must go
# through it as well: a test program knows it as ZYL_TEST_EMULATOR, a compile
# definition (tests/support/built_program.hpp); a script or a command that
# starts a program through another one (cmake -E env, bash, python3) gets
# ZYL_TEST_EMULATOR as a command prefix, or ZYL_TEST_EMULATOR_ENVIRONMENT for
# its ENVIRONMENT. A native build sets none of them.
set(ZYL_TEST_EMULATOR "")
set(ZYL_TEST_EMULATOR_WORDS "")
set(ZYL_TEST_EMULATOR_ENVIRONMENT "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(ZYL_TEST_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  list(JOIN ZYL_TEST_EMULATOR " " ZYL_TEST_EMULATOR_WORDS)
  set(ZYL_TEST_EMULATOR_ENVIRONMENT "ZYL_TEST_EMULATOR=${ZYL_TEST_EMULATOR_WORDS}")
endif()
# An emulated program runs many times slower: a test's limit is wider.
if(ZYL_TEST_EMULATOR)
  set(ZYL_TEST_TIMEOUT 900)
else()
  set(ZYL_TEST_TIMEOUT 300)
endif()

# zyl_add_test(NAME SOURCES a.cpp b.cpp LIBS zyl_x [LABELS l])
# One test program; every TEST in it becomes its own CTest entry.
function(zyl_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  zyl_setup_gtest()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} gmock gtest_main gtest Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE ZYL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             ZYL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(ZYL_TEST_EMULATOR_WORDS)
    target_compile_definitions(${name} PRIVATE ZYL_TEST_EMULATOR="${ZYL_TEST_EMULATOR_WORDS}")
  endif()
  # The environment the tests need is set by the program itself
  # (test_environment.cpp): gtest_discover_tests flattens its properties into
  # one list of names and values, so a list value such as ENVIRONMENT or an
  # empty LABELS would shift every pair after it.
  target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/test_environment.cpp)
  set(properties TIMEOUT ${ZYL_TEST_TIMEOUT})
  if(ARG_LABELS)
    list(LENGTH ARG_LABELS label_count)
    if(label_count GREATER 1)
      message(FATAL_ERROR "zyl_add_test(${name}): one label at most")
    endif()
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()

# zyl_add_fuzzer(NAME SOURCES f.cpp LIBS zyl_x [CORPUS dir])
# The source defines LLVMFuzzerTestOneInput. With ZYL_FUZZ it links libFuzzer;
# in the normal build it links a replay driver and a CTest entry runs every
# file of the stored corpus through it.
function(zyl_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ZYL_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    if(ZYL_BUILD_TESTS AND ARG_CORPUS)
      add_test(NAME fuzz_corpus.${name} COMMAND ${name} ${ARG_CORPUS})
      set_tests_properties(fuzz_corpus.${name} PROPERTIES ENVIRONMENT "ZYL_LOOPBACK_ONLY=1")
    endif()
  endif()
endfunction()

# zyl_add_benchmark(NAME SOURCES b.cpp LIBS zyl_x): a program that prints its
# figures; never part of the test run.
function(zyl_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endfunction()
