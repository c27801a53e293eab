# Main window: application configuration, embedded web page, command permissions, and the GTK +
# WebKitGTK front end of the shell.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

set(TARVIX_UPDATER_PUBKEY "" CACHE STRING
    "Base64 text of the minisign public-key file that update signatures must verify against")

# The page compiled into the program: the web UI's build output when it has been built, else the
# small stand-in page of the tests (so that the window can be proven without Node).
set(TARVIX_UI_DIST "${CMAKE_SOURCE_DIR}/ui/dist")
set(TARVIX_FALLBACK_PAGE "${CMAKE_SOURCE_DIR}/tests/window_page")
file(GLOB_RECURSE TARVIX_UI_DIST_FILES CONFIGURE_DEPENDS "${TARVIX_UI_DIST}/*")
if(EXISTS "${TARVIX_UI_DIST}/index.html")
  set(TARVIX_PAGE_DIR "${TARVIX_UI_DIST}")
  set(TARVIX_PAGE_FILES ${TARVIX_UI_DIST_FILES})
else()
  message(STATUS "ui/dist is not built: the program embeds the stand-in page of tests/window_page")
  set(TARVIX_PAGE_DIR "${TARVIX_FALLBACK_PAGE}")
  file(GLOB_RECURSE TARVIX_PAGE_FILES CONFIGURE_DEPENDS "${TARVIX_FALLBACK_PAGE}/*")
endif()

add_executable(tarvix_embed_assets window/tools/embed_assets.cpp)
target_link_libraries(tarvix_embed_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
target_compile_options(tarvix_embed_assets PRIVATE ${TARVIX_WARNINGS})
set(TARVIX_EMBEDDED_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${TARVIX_EMBEDDED_ASSETS}
  COMMAND tarvix_embed_assets ${TARVIX_PAGE_DIR} ${TARVIX_EMBEDDED_ASSETS}
  DEPENDS tarvix_embed_assets ${TARVIX_PAGE_FILES}
  COMMENT "Embedding the web page of ${TARVIX_PAGE_DIR}"
  VERBATIM)

add_library(tarvix_window STATIC
  window/acl.cpp
  window/assets.cpp
  window/config.cpp
  window/main_window.cpp
  window/page_script.cpp
  window/services.cpp
  ${TARVIX_EMBEDDED_ASSETS}
)
target_link_libraries(tarvix_window PUBLIC tarvix_core PkgConfig::GTK3 PkgConfig::WEBKIT PRIVATE PkgConfig::BROTLI)
target_compile_definitions(tarvix_window PRIVATE TARVIX_UPDATER_PUBKEY="${TARVIX_UPDATER_PUBKEY}")
target_compile_options(tarvix_window PRIVATE ${TARVIX_WARNINGS})

tarvix_test(window SOURCES ${CMAKE_SOURCE_DIR}/tests/window_config_test.cpp LIBS tarvix_window)
tarvix_test(assets SOURCES ${CMAKE_SOURCE_DIR}/tests/assets_test.cpp LIBS tarvix_window)
tarvix_test(acl SOURCES ${CMAKE_SOURCE_DIR}/tests/acl_test.cpp LIBS tarvix_window)
