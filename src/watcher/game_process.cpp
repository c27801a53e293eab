#include "watcher/game_process.hpp"

namespace tarvix_uploader_lib::watcher {

bool is_game_running() { return is_game_running(*platform::ProcessList::create()); }

bool is_game_running(const platform::ProcessList& processes) {
    return platform::any_process_named(processes, kGameExecutables);
}

}  // namespace tarvix_uploader_lib::watcher
