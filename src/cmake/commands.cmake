# UI commands: the dispatcher the shell hands every call of the page to, and the command bodies
# over the shared state, the settings, the ledger, the pipeline and the folder scan.
add_library(tarvix_commands STATIC
  commands/account_commands.cpp
  commands/arguments.cpp
  commands/context.cpp
  commands/dispatch.cpp
  commands/folder_commands.cpp
  commands/lobby_commands.cpp
  commands/scan_start.cpp
  commands/settings_commands.cpp
  commands/update_commands.cpp
  commands/upload_commands.cpp
)
target_link_libraries(tarvix_commands PUBLIC tarvix_shell tarvix_pipeline tarvix_lobby tarvix_desktop tarvix_state tarvix_settings
                      tarvix_core)
target_compile_options(tarvix_commands PRIVATE ${TARVIX_WARNINGS})

tarvix_test(commands SOURCES ${CMAKE_SOURCE_DIR}/tests/commands_test.cpp
            LIBS tarvix_commands tarvix_mock PkgConfig::HTTPLIB)
tarvix_bench(shell_bench SOURCES ${CMAKE_SOURCE_DIR}/bench/shell_bench.cpp LIBS tarvix_commands)
