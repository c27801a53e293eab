# Replay parser: replay summaries with their match fingerprint, save files, the lobby file, the
# full match record with its tracker analysis, the mode and map vocabulary and match validation.
add_library(tarvix_replay_parser STATIC
  replay_parser/text_repair.cpp
  replay_parser/maps.cpp
  replay_parser/validation.cpp
  replay_parser/file_bytes.cpp
  replay_parser/party_labels.cpp
  replay_parser/lobby.cpp
  replay_parser/replay_parser.cpp
  replay_parser/save.cpp
  replay_parser/tracker.cpp
  replay_parser/match_record.cpp
)
target_link_libraries(tarvix_replay_parser PUBLIC tarvix_core qirn_replay)
target_compile_options(tarvix_replay_parser PRIVATE ${TARVIX_WARNINGS})

find_package(ZLIB REQUIRED)   # the test archive writer compresses
find_package(BZip2 REQUIRED)
tarvix_test(replay_parser
  SOURCES ${CMAKE_SOURCE_DIR}/tests/replay_parser_test.cpp
  LIBS tarvix_replay_parser ZLIB::ZLIB BZip2::BZip2)
tarvix_test(maps SOURCES ${CMAKE_SOURCE_DIR}/tests/maps_test.cpp LIBS tarvix_replay_parser)
tarvix_test(validation SOURCES ${CMAKE_SOURCE_DIR}/tests/validation_test.cpp LIBS tarvix_replay_parser)
tarvix_test(lobby SOURCES ${CMAKE_SOURCE_DIR}/tests/lobby_test.cpp LIBS tarvix_replay_parser)
tarvix_test(tracker SOURCES ${CMAKE_SOURCE_DIR}/tests/tracker_test.cpp LIBS tarvix_replay_parser)
# The archive library's test helpers: its archive writer rebuilds sample replays with parts
# missing, and replay_samples.hpp finds and reads the real replays.
foreach(target replay_parser_test tracker_test)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/qirn-replay/tests)
  endif()
endforeach()

# Every replay of a folder through the summary and the match record; fails on an unexpected error.
if(TARVIX_BUILD_TESTS)
  add_executable(extra_replays ${CMAKE_SOURCE_DIR}/tests/extra_replays.cpp)
  target_link_libraries(extra_replays PRIVATE tarvix_replay_parser)
  target_compile_options(extra_replays PRIVATE ${TARVIX_WARNINGS})
  target_include_directories(extra_replays PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/qirn-replay/tests)
  target_compile_definitions(extra_replays PRIVATE TARVIX_REPLAY_DIR="${TARVIX_REPLAY_DIR}")
  add_test(NAME extra_replays COMMAND extra_replays)
  set_tests_properties(extra_replays PROPERTIES LABELS replay_parser)
endif()

tarvix_bench(parser_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/parser_bench.cpp LIBS tarvix_replay_parser)
if(TARGET parser_bench)
  target_include_directories(parser_bench PRIVATE ${CMAKE_SOURCE_DIR}/qirn-replay/tests)
endif()

tarvix_bench(lobby_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/lobby_bench.cpp LIBS tarvix_replay_parser)

tarvix_fuzz(lobby SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/lobby_fuzz.cpp LIBS tarvix_replay_parser)
tarvix_fuzz(summary SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/summary_fuzz.cpp
            LIBS tarvix_replay_parser ZLIB::ZLIB BZip2::BZip2)
if(TARGET fuzz_summary)
  target_include_directories(fuzz_summary PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/qirn-replay/tests)
endif()
