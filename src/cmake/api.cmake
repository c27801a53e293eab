# Service client and account auth: the UploaderApi with its ApiClient (libcurl), the upload answer
# classification, the install token with its storage (Secret Service or a private file) and the
# install registration.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)

add_library(tarvix_api STATIC
  tarvix_api/tarvix_api.cpp
  tarvix_api/account.cpp
  tarvix_api/classify.cpp
  tarvix_api/http.cpp
  tarvix_api/lookups.cpp
  tarvix_api/preflight.cpp
  tarvix_api/upload.cpp
  auth.cpp
)
# ICU decodes answer bodies that declare a charset other than UTF-8.
target_link_libraries(tarvix_api PUBLIC tarvix_core tarvix_ledger tarvix_replay_parser PkgConfig::CURL PkgConfig::ICU)
target_compile_options(tarvix_api PRIVATE ${TARVIX_WARNINGS})

if(TARVIX_BUILD_TESTS)
  # The tests stand up a fake service on 127.0.0.1 (plain http, or https with a certificate they
  # make with OpenSSL).
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
# ZLIB builds a compressed answer for the answer-size cap.
tarvix_test(tarvix_api SOURCES ${CMAKE_SOURCE_DIR}/tests/tarvix_api_test.cpp LIBS tarvix_api PkgConfig::HTTPLIB ZLIB::ZLIB)
tarvix_test(auth SOURCES ${CMAKE_SOURCE_DIR}/tests/auth_test.cpp LIBS tarvix_api PkgConfig::HTTPLIB PkgConfig::GIO)
tarvix_fuzz(tarvix_api SOURCES ${CMAKE_SOURCE_DIR}/tests/tarvix_api_fuzz.cpp LIBS tarvix_api)
