# tq_package(NAME SOURCES ... [DEPS ...] [PROGRAM])
#   A static library tq_NAME with include root src/. DEPS are link targets
#   (tq_core, fmt::fmt, PkgConfig::X ...). PROGRAM links it into the program.
function(tq_package name)
  cmake_parse_arguments(P "PROGRAM" "" "SOURCES;DEPS" ${ARGN})
  add_library(tq_${name} STATIC ${P_SOURCES})
  target_include_directories(tq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tq_${name} PUBLIC ${P_DEPS})
  if(P_PROGRAM)
    set_property(GLOBAL APPEND PROPERTY TQ_PROGRAM_LIBS_PROP tq_${name})
  endif()
endfunction()

# tq_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
#   One GoogleTest binary test_NAME registered as one CTest test, run from its
#   own folder so fixtures under data/ resolve.
function(tq_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(test_${name} PRIVATE
    TQ_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/data"
    TQ_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND test_${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# tq_fuzz(NAME SOURCES ... [DEPS ...])
#   A fuzz target whose sources define LLVMFuzzerTestOneInput. In the fuzz build
#   (TQ_FUZZ, clang with libFuzzer) it becomes fuzz_NAME; in every other build it
#   becomes a replay binary, registered with CTest, that feeds it each file under
#   fuzz/NAME/corpus and fuzz/NAME/crashes, so every committed input is re-run.
function(tq_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
  if(TQ_FUZZ)
    add_executable(fuzz_${name} ${F_SOURCES})
    target_link_libraries(fuzz_${name} PRIVATE ${F_DEPS})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    add_executable(fuzzreplay_${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_link_libraries(fuzzreplay_${name} PRIVATE ${F_DEPS})
    add_test(NAME fuzzreplay_${name}
             COMMAND fuzzreplay_${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}/corpus ${CMAKE_SOURCE_DIR}/fuzz/${name}/crashes)
    set_tests_properties(fuzzreplay_${name} PROPERTIES TIMEOUT 300 LABELS fuzzreplay)
  endif()
endfunction()
