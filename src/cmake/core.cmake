# Application core: support modules, logging, environment switches, platform layer, records.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)  # credential store
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)            # opener

add_library(tarvix_core STATIC
  # task runtime
  runtime/clock.cpp
  runtime/runtime.cpp
  runtime/sync.cpp
  # support modules
  util/digest.cpp
  util/files.cpp
  util/paths.cpp
  util/random.cpp
  util/time.cpp
  util/unicode.cpp
  # shared records
  model/account.cpp
  model/history.cpp
  model/lobby.cpp
  model/toon.cpp
  model/update.cpp
  model/upload.cpp
  # logging and environment switches
  env.cpp
  logging.cpp
  # platform layer
  platform/credential_store.cpp
  platform/linux/autostart.cpp
  platform/linux/change_notifier.cpp
  platform/linux/folder_appearance.cpp
  platform/linux/credential_store.cpp
  platform/linux/game_folders.cpp
  platform/linux/inotify_channel.cpp
  platform/linux/known_folders.cpp
  platform/linux/opener.cpp
  platform/linux/process_list.cpp
  platform/linux/single_instance.cpp
  platform/linux/way_watch.cpp
  platform/headless/dialogs.cpp
  platform/headless/notifications.cpp
)
# The program's version, from the top CMakeLists.txt's project().
configure_file(program_version.hpp.in ${CMAKE_CURRENT_BINARY_DIR}/generated/program_version.hpp @ONLY)
target_include_directories(tarvix_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/generated)
target_link_libraries(tarvix_core PUBLIC tarvix_json PkgConfig::FMT PkgConfig::ICU OpenSSL::Crypto
                      Threads::Threads)
target_link_libraries(tarvix_core PRIVATE PkgConfig::LIBSECRET PkgConfig::GIO)
target_compile_options(tarvix_core PRIVATE ${TARVIX_WARNINGS})

tarvix_test(util SOURCES ${CMAKE_SOURCE_DIR}/tests/util_test.cpp LIBS tarvix_core)
tarvix_test(env SOURCES ${CMAKE_SOURCE_DIR}/tests/env_test.cpp LIBS tarvix_core)
tarvix_test(model SOURCES ${CMAKE_SOURCE_DIR}/tests/model_test.cpp LIBS tarvix_core)
tarvix_test(logging SOURCES ${CMAKE_SOURCE_DIR}/tests/logging_test.cpp LIBS tarvix_core)
tarvix_test(runtime SOURCES ${CMAKE_SOURCE_DIR}/tests/runtime_test.cpp LIBS tarvix_core)
tarvix_bench(runtime_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/runtime_bench.cpp LIBS tarvix_core)
tarvix_test(platform SOURCES ${CMAKE_SOURCE_DIR}/tests/platform_test.cpp LIBS tarvix_core)
