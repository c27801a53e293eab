# Dry-run mock service: the in-process stand-in for the web service behind the client's mock
# interface (pairing, account status, hash preflight, the upload endpoint with its checks).
add_library(tarvix_mock STATIC
  mock/mock_server.cpp
  mock/upload.cpp
  mock/checks.cpp
)
target_link_libraries(tarvix_mock PUBLIC tarvix_api tarvix_replay_parser tarvix_ledger tarvix_core)
target_compile_options(tarvix_mock PRIVATE ${TARVIX_WARNINGS})

tarvix_test(mock SOURCES ${CMAKE_SOURCE_DIR}/tests/mock_test.cpp LIBS tarvix_mock)
tarvix_fuzz(mock_upload SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/mock_upload_fuzz.cpp LIBS tarvix_mock)
tarvix_bench(mock_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/mock_bench.cpp LIBS tarvix_mock)
