# Desktop shell core: the values held for the program, the setup hook, the command entry point,
# event emission, the main loop, and the headless front end. The GTK front end builds on it.
add_library(tarvix_shell STATIC
  shell/held_values.cpp
  shell/invocation.cpp
  shell/main_loop.cpp
  shell/shell.cpp
  shell/headless.cpp
)
target_link_libraries(tarvix_shell PUBLIC tarvix_core)
target_compile_options(tarvix_shell PRIVATE ${TARVIX_WARNINGS})

tarvix_test(shell SOURCES ${CMAKE_SOURCE_DIR}/tests/shell_test.cpp LIBS tarvix_shell)
