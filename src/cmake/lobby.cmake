# Live lobby scout: the poller of the game's lobby file in the temporary folder, the safe reading
# of that file, and the scouting of its players on the service (tarvix_lobby_scout, which the
# save-file code of the folder watcher also uses, and tarvix_lobby with the poller).

add_library(tarvix_lobby_scout STATIC lobby/scout.cpp)
target_link_libraries(tarvix_lobby_scout PUBLIC tarvix_state)
target_compile_options(tarvix_lobby_scout PRIVATE ${TARVIX_WARNINGS})

add_library(tarvix_lobby STATIC
  lobby/lobby_files.cpp
  lobby/lobby_folders.cpp
  lobby/poller.cpp
)
target_link_libraries(tarvix_lobby PUBLIC tarvix_lobby_scout tarvix_state)
target_compile_options(tarvix_lobby PRIVATE ${TARVIX_WARNINGS})

tarvix_test(lobby_scout SOURCES ${CMAKE_SOURCE_DIR}/tests/lobby_scout_test.cpp
            LIBS tarvix_lobby_scout PkgConfig::HTTPLIB)
# The poller's tests run it with the folder watcher's game-process test and save-file side.
tarvix_test(lobby_poller
  SOURCES ${CMAKE_SOURCE_DIR}/tests/lobby_files_test.cpp ${CMAKE_SOURCE_DIR}/tests/lobby_poller_test.cpp
  LIBS tarvix_lobby tarvix_watcher PkgConfig::HTTPLIB)

tarvix_bench(scout_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/scout_bench.cpp LIBS tarvix_lobby_scout)
