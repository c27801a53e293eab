// The lobby commands. They need the lobby scout, which this build does not have yet: each answers
// that scouting is unavailable.

#include "commands/bodies.hpp"

namespace tarvix_uploader_lib::commands {

Answer retry_active_lobby(CommandContext& /*ctx*/) { return Failure{"Lobby scouting is not available in this build"}; }
Answer scout_recent_replay(CommandContext& /*ctx*/, const std::optional<std::string>& /*file_path*/) {
    return Failure{"Lobby scouting is not available in this build"};
}

}  // namespace tarvix_uploader_lib::commands
