#pragma once
/// Whether the game is running, from the executable names of the running processes. The live
/// lobby poller tells a live match from an old lobby file with it, the updater holds back an
/// install while the game runs, and the start-up decides how to show the window.

#include <array>
#include <string_view>

#include "platform/process_list.hpp"

namespace tarvix_uploader_lib::watcher {

/// The game's executables, compared without ASCII letter case. Under Wine or Proton the process's
/// argv[0] is the Windows path of one of them.
inline constexpr std::array<std::string_view, 2> kGameExecutables = {"heroesofthestorm.exe",
                                                                     "heroesofthestorm_x64.exe"};

/// True when some process of this machine runs one of the game's executables; false otherwise,
/// and when the process list cannot be read. Blocking (it reads the whole list); keeps no state,
/// logs nothing, safe on any thread.
[[nodiscard]] bool is_game_running();

/// The same test over the given process list. (A name of its own, so that `is_game_running` can be
/// passed as a plain function.)
[[nodiscard]] bool game_runs_in(const platform::ProcessList& processes);

}  // namespace tarvix_uploader_lib::watcher
