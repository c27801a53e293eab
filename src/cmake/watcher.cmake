# Folder watcher: the debounced watch of the replay folder, the hand-off of settled replays to the
# upload worker, the save-file enrichment of the shown lobby and the game-process test.
add_library(tarvix_watcher STATIC
  watcher/file_kinds.cpp
  watcher/game_process.cpp
  watcher/handoff.cpp
  watcher/save_enrichment.cpp
  watcher/watcher.cpp
)
# The lobby scout's matching merges a save file into the shown lobby; the live lobby poller reaches
# the save-file code through the interface in lobby/save_files.hpp, so nothing links back here.
target_link_libraries(tarvix_watcher PUBLIC tarvix_core tarvix_ledger tarvix_replay_parser tarvix_settings tarvix_state
                      tarvix_pipeline tarvix_lobby_scout)
target_compile_options(tarvix_watcher PRIVATE ${TARVIX_WARNINGS})

tarvix_test(game_process SOURCES ${CMAKE_SOURCE_DIR}/tests/game_process_test.cpp LIBS tarvix_watcher)
tarvix_test(handoff SOURCES ${CMAKE_SOURCE_DIR}/tests/handoff_test.cpp LIBS tarvix_watcher)
# The save-file tests craft save files with the archive library's test writer.
tarvix_test(save_enrichment SOURCES ${CMAKE_SOURCE_DIR}/tests/save_enrichment_test.cpp
            LIBS tarvix_watcher ZLIB::ZLIB BZip2::BZip2)
if(TARGET save_enrichment_test)
  target_include_directories(save_enrichment_test PRIVATE ${CMAKE_SOURCE_DIR}/qirn-replay/tests)
endif()
tarvix_test(watcher SOURCES ${CMAKE_SOURCE_DIR}/tests/watcher_test.cpp LIBS tarvix_watcher)

tarvix_bench(watcher_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/watcher_bench.cpp LIBS tarvix_watcher)
