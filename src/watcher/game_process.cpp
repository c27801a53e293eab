/*
 * Looks for the game's executable names in a process list, created anew for each is_game_running
 * call.
 */
#include "watcher/game_process.hpp"

namespace tarvix_uploader_lib::watcher {

bool is_game_running() { return game_runs_in(*platform::ProcessList::create()); }

bool game_runs_in(const platform::ProcessList& processes) {
    return platform::any_process_named(processes, kGameExecutables);
}

}  // namespace tarvix_uploader_lib::watcher
