# Local ledger and cut-off policy: the SQLite database of replays and known files with its schema
# migrations, retry schedule, history and legacy import; the policy record and its decision.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

add_library(tarvix_ledger STATIC
  ledger/sqlite.cpp
  ledger/schema.cpp
  ledger/path_key.cpp
  ledger/ledger.cpp
  ledger/legacy_import.cpp
  policy.cpp
)
target_link_libraries(tarvix_ledger PUBLIC tarvix_core tarvix_replay_parser PkgConfig::SQLITE3)
target_compile_options(tarvix_ledger PRIVATE ${TARVIX_WARNINGS})

tarvix_test(ledger
  SOURCES ${CMAKE_SOURCE_DIR}/tests/ledger_test.cpp ${CMAKE_SOURCE_DIR}/tests/ledger_retry_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/ledger_history_test.cpp ${CMAKE_SOURCE_DIR}/tests/ledger_import_test.cpp
  LIBS tarvix_ledger)
tarvix_test(policy SOURCES ${CMAKE_SOURCE_DIR}/tests/policy_test.cpp LIBS tarvix_ledger)
tarvix_bench(ledger_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/ledger_bench.cpp LIBS tarvix_ledger)
