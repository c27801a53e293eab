// The account commands: thin calls of the service client's pairing operations; the account status
// is also kept in the shared state, where the account-folder rules read the claimed toons.

#include "commands/bodies.hpp"
#include "model/account.hpp"
#include "pipeline/context.hpp"
#include "state/account_folders.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "util/files.hpp"

namespace tarvix_uploader_lib::commands {

Answer unpair_account(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    // The task's token goes along, so the wait on the service ends with the task.
    auto done = parts.value().state->pipeline()->api->unpair(ctx.stop);
    if (!done.ok()) return Failure{done.error()};
    return json::Value();
}

Answer start_account_pairing(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    auto challenge = parts.value().state->pipeline()->api->start_pairing(ctx.stop);
    if (!challenge.ok()) return Failure{challenge.error()};
    return model::to_json(challenge.value());
}

Answer get_account_status(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    auto status = state->pipeline()->api->account_status(ctx.stop);
    if (!status.ok()) return Failure{status.error()};
    // Stored before the folder refresh below, which then works from the claims just fetched; a
    // failed fetch has already returned and leaves the stored status as it was.
    state->set_cached_account_status(status.value());
    // Without an existing replay folder the refresh is skipped and the status is still answered.
    // The job owns copies of the handle and the folder, since a cancelled wait can return while it
    // still runs.
    if (const auto root = current_replay_root(*app); root && util::is_existing_dir(*root)) {
        (void)run_blocking(state->pipeline()->runtime, ctx.stop, [app = app, folder = *root] {
            (void)state::refresh_account_folders(*app, folder);
            // run_blocking moves a value out of its job, so a void job would not do.
            return Done{};
        });
    }
    return model::to_json(status.value());
}

}  // namespace tarvix_uploader_lib::commands
