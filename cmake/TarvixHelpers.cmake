# Helpers every fragment uses to declare its tests, benchmarks and fuzz targets.

# tarvix_test(<module> SOURCES <files...> LIBS <libraries...>)
# One GoogleTest executable <module>_test; its CTest tests carry the label <module>. Tests,
# benchmarks and fuzz targets reach the shared helpers as "support/test_support.hpp".
function(tarvix_test module)
  if(NOT TARVIX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${module}_test ${T_SOURCES})
  target_link_libraries(${module}_test PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_options(${module}_test PRIVATE ${TARVIX_WARNINGS})
  target_include_directories(${module}_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${module}_test PRIVATE
    TARVIX_REPLAY_DIR="${TARVIX_REPLAY_DIR}" TARVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${module}_test PROPERTIES LABELS ${module} DISCOVERY_TIMEOUT 60)
endfunction()

# tarvix_bench(<name> SOURCES <files...> LIBS <libraries...>): a Google Benchmark program in
# build/bench/, run by hand.
function(tarvix_bench name)
  if(NOT TARVIX_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE TARVIX_REPLAY_DIR="${TARVIX_REPLAY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# tarvix_fuzz(<name> SOURCES <files...> LIBS <libraries...> [SEEDS <folder>]): a libFuzzer target
# named fuzz_<name> in build/fuzz/, built only with -DTARVIX_BUILD_FUZZ=ON and clang. SEEDS names a
# folder of inputs kept in the source tree (the shapes of past faults); it is linked as
# build/fuzz/fuzz_<name>-seeds, which scripts/test.sh hands to the target beside its own corpus
# when it runs each one briefly.
function(tarvix_fuzz name)
  if(NOT TARVIX_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  if(F_SEEDS)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    cmake_path(ABSOLUTE_PATH F_SEEDS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    file(CREATE_LINK ${F_SEEDS} ${CMAKE_BINARY_DIR}/fuzz/fuzz_${name}-seeds SYMBOLIC)
  endif()
  add_executable(fuzz_${name} ${F_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(fuzz_${name} PRIVATE TARVIX_REPLAY_DIR="${TARVIX_REPLAY_DIR}")
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()
