#pragma once
/// Whether the game is running, from the executable names of this user's running processes. The
/// live lobby poller tells a live match from an old lobby file with it, the updater holds back an
/// install while the game runs, and the start-up decides how to show the window.

#include "platform/game_folders.hpp"
#include "platform/process_list.hpp"

namespace tarvix_uploader_lib::watcher {

/// The game's executables (kept with the game's folders, whose search finds the game's prefix).
using platform::kGameExecutables;

/// True when some process of this user runs one of the game's executables (another account's game
/// neither holds this user's update back nor changes how the window starts); false otherwise, and
/// when the process list cannot be read. Blocking (it reads the whole list); keeps no state,
/// logs nothing, safe on any thread.
[[nodiscard]] bool is_game_running();

/// The same test over the given process list. (A name of its own, so that `is_game_running` can be
/// passed as a plain function.)
[[nodiscard]] bool game_runs_in(const platform::ProcessList& processes);

}  // namespace tarvix_uploader_lib::watcher
