// The updater's commands. They need the update manager of the desktop integration, which this
// build does not have yet: each answers that updates are unavailable.

#include "commands/bodies.hpp"

namespace tarvix_uploader_lib::commands {

namespace {
Answer updates_unavailable() { return Failure{"Updates are not available in this build"}; }
}  // namespace

Answer postpone_update(CommandContext& /*ctx*/, std::optional<std::uint32_t> /*hours*/) { return updates_unavailable(); }
Answer get_update_status(CommandContext& /*ctx*/) { return updates_unavailable(); }
Answer install_update_now(CommandContext& /*ctx*/) { return updates_unavailable(); }
Answer check_for_updates(CommandContext& /*ctx*/) { return updates_unavailable(); }

}  // namespace tarvix_uploader_lib::commands
