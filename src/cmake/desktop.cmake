# Desktop integration (tarvix_desktop): the tray and its menu, the updater (status, wait reasons,
# check, minisign-verified download, install by rename, background tasks, leftover clean-up) and
# the launcher repair; with the Linux tray (AppIndicator) and notifications (GDBus) behind
# platform::Tray::create and platform::Notifications::create.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The update feed's endpoints (separated by spaces) and the release public key (base64 of a minisign
# public-key file). A release build sets the key of its own signing key.
set(TARVIX_UPDATER_ENDPOINTS
    "https://downloads.tarvix.gg/latest.json https://www.tarvix.gg/downloads/latest.json"
    CACHE STRING "Update feed endpoints, asked in order")
set(TARVIX_UPDATER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRTJFMTdFQ0YxQ0IzMDI0RApSV1JOQXJNY3ozN2g0cVNDcDdWYnBsZzhZWWVBYWhwMDh5RThDTTluK1NVcENxcmxxZm52cmJwTwo="
    CACHE STRING "Base64 of the minisign public-key file that update signatures must verify against")

# The icons, compiled in: the tray's 32 px one, and the program's largest for its notifications.
set(TARVIX_ICONS_CPP)
foreach(icon IN ITEMS "tray_icon_png 32x32" "program_icon_png 128x128")
  separate_arguments(icon)
  list(GET icon 0 function)
  list(GET icon 1 size)
  set(input ${CMAKE_SOURCE_DIR}/app/icons/${size}.png)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/generated/${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DNAMESPACE=tarvix_uploader_lib::desktop -DFUNCTION=${function}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/EmbedBytes.cmake
    COMMENT "Embedding the icon ${size}")
  list(APPEND TARVIX_ICONS_CPP ${output})
endforeach()

add_library(tarvix_desktop STATIC
  desktop/base64.cpp
  desktop/installer.cpp
  desktop/launcher_repair.cpp
  desktop/linux_updater.cpp
  desktop/minisign.cpp
  desktop/semver.cpp
  desktop/tray.cpp
  desktop/update_cleanup.cpp
  desktop/update_feed.cpp
  desktop/update_host.cpp
  desktop/update_manager.cpp
  desktop/update_tasks.cpp
  platform/linux/icon_file.cpp
  platform/linux/notifications.cpp
  platform/linux/session_bus.cpp
  platform/linux/status_notifier_host.cpp
  platform/linux/tray.cpp
  ${TARVIX_ICONS_CPP}
)
target_compile_definitions(tarvix_desktop PRIVATE
  TARVIX_UPDATER_ENDPOINTS="${TARVIX_UPDATER_ENDPOINTS}"
  TARVIX_UPDATER_PUBKEY="${TARVIX_UPDATER_PUBKEY}")
target_link_libraries(tarvix_desktop PUBLIC tarvix_state tarvix_api)
target_link_libraries(tarvix_desktop PRIVATE PkgConfig::APPINDICATOR PkgConfig::GTK3 PkgConfig::GIO
                      PkgConfig::X11 PkgConfig::GLIB PkgConfig::SODIUM)
target_compile_options(tarvix_desktop PRIVATE ${TARVIX_WARNINGS})

# The tests sign with the system's minisign tool as a peer of the format, and with libsodium.
find_program(MINISIGN_EXECUTABLE minisign)
if(TARVIX_BUILD_TESTS AND NOT MINISIGN_EXECUTABLE)
  message(FATAL_ERROR "minisign not found: the updater tests need it (scripts/setup.sh installs it)")
endif()
set(TARVIX_DESKTOP_TEST_LIBS tarvix_desktop PkgConfig::SODIUM PkgConfig::GLIB)
tarvix_test(tray SOURCES ${CMAKE_SOURCE_DIR}/tests/tray_test.cpp LIBS ${TARVIX_DESKTOP_TEST_LIBS})
tarvix_test(notifications SOURCES ${CMAKE_SOURCE_DIR}/tests/notifications_test.cpp LIBS ${TARVIX_DESKTOP_TEST_LIBS})
if(TARGET notifications_test)
  # The stand-in notification service that the tests' private session bus starts on demand.
  add_executable(tarvix_notification_service ${CMAKE_SOURCE_DIR}/tests/tools/notification_service.cpp)
  target_link_libraries(tarvix_notification_service PRIVATE PkgConfig::GIO)
  target_include_directories(tarvix_notification_service PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(tarvix_notification_service PRIVATE ${TARVIX_WARNINGS})
  add_dependencies(notifications_test tarvix_notification_service)
  target_compile_definitions(notifications_test PRIVATE
    TARVIX_NOTIFICATION_SERVICE="$<TARGET_FILE:tarvix_notification_service>")
endif()
tarvix_test(updater
  SOURCES ${CMAKE_SOURCE_DIR}/tests/updater_feed_test.cpp ${CMAKE_SOURCE_DIR}/tests/updater_manager_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/updater_install_test.cpp
  LIBS ${TARVIX_DESKTOP_TEST_LIBS} PkgConfig::HTTPLIB)
if(TARGET updater_test)
  target_compile_definitions(updater_test PRIVATE MINISIGN_EXECUTABLE="${MINISIGN_EXECUTABLE}")
endif()
tarvix_test(launcher SOURCES ${CMAKE_SOURCE_DIR}/tests/launcher_test.cpp LIBS ${TARVIX_DESKTOP_TEST_LIBS})
tarvix_fuzz(updater SOURCES ${CMAKE_SOURCE_DIR}/tests/updater_fuzz.cpp LIBS tarvix_desktop)
