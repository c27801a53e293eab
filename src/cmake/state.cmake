# Application core, shared state: the settings file's key-value store, the user's settings and the
# settings service (tarvix_settings); the shared application state with its guards, the event
# sink and watcher status, the account-folder rules and the main window's geometry (tarvix_state).
# The state reaches the pipeline only through the small link in state/pipeline_link.hpp, so it
# never links against it.

add_library(tarvix_settings STATIC
  settings/key_value_store.cpp
  settings/settings.cpp
  settings/default_replay_folder.cpp
  settings/newest_replay_index.cpp
  settings/settings_service.cpp
)
target_link_libraries(tarvix_settings PUBLIC tarvix_core)
target_compile_options(tarvix_settings PRIVATE ${TARVIX_WARNINGS})

add_library(tarvix_state STATIC
  state/app_state.cpp
  state/event_sink.cpp
  state/watcher_status.cpp
  state/account_folders.cpp
  state/window_bounds.cpp
  state/settings_update.cpp
)
# The auth state (blocked message) comes with the service client's library; the lobby snapshot
# and the replay summary with the parser's.
target_link_libraries(tarvix_state PUBLIC tarvix_settings tarvix_api tarvix_replay_parser)
target_compile_options(tarvix_state PRIVATE ${TARVIX_WARNINGS})

tarvix_test(settings
  SOURCES ${CMAKE_SOURCE_DIR}/tests/settings_store_test.cpp ${CMAKE_SOURCE_DIR}/tests/settings_test.cpp
  LIBS tarvix_settings)
tarvix_test(state
  SOURCES ${CMAKE_SOURCE_DIR}/tests/state_test.cpp ${CMAKE_SOURCE_DIR}/tests/account_folders_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/window_bounds_test.cpp
  LIBS tarvix_state)
tarvix_bench(state_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/state_bench.cpp LIBS tarvix_state)
tarvix_bench(default_folder_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/default_folder_bench.cpp LIBS tarvix_settings)
tarvix_fuzz(settings SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/settings_fuzz.cpp LIBS tarvix_state)
