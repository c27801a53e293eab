#pragma once
/// The program's commands: the 27 named calls the user interface makes, and `invoke_handler`, the
/// one entry point the desktop shell hands every such call to (see shell/shell.hpp). Start-up
/// registers it with `Shell::set_command_handler(commands::invoke_handler)`.
///
/// What the command bodies look up in the shell's held values (registered by start-up):
/// `state::AppHandle` and `state::AppState` (every body but get_config), `settings::SettingsService`
/// (get_config, set_config), `platform::Opener` (the two folder openers), `runtime::Runtime` (the
/// tasks of the asynchronous commands and the pool of the ordered ones; without one, the runtime of
/// the state's pipeline is used).
/// A call that needs a value not registered yet fails with a text saying so; nothing runs.

#include <span>
#include <string_view>

#include "shell/invocation.hpp"

namespace tarvix_uploader_lib::commands {

/// Runs the call when its name is exactly one of the program's commands (letter case and every
/// byte counting) and answers true, whatever the call's outcome; answers false for any other name
/// without replying. No body runs on the calling thread (the window's): the twelve ordered
/// commands (settings, counters, history, folder openers, clearing...) run one at a time on the
/// blocking pool in the order their calls came, so their replies keep that order; the others
/// start a task on the runtime each and reply from it in any order. Before start-up registered a
/// runtime, the ordered commands answer at once (without the shared state they only refuse).
bool invoke_handler(shell::Invocation invocation);

/// True when `name` is one of the program's commands.
[[nodiscard]] bool is_command_name(std::string_view name);

/// The command names, in the dispatcher's table order.
[[nodiscard]] std::span<const std::string_view> command_names();

}  // namespace tarvix_uploader_lib::commands
