/*
 * Gives command bodies their surroundings: the registered handle and state, a runtime to work on,
 * and the replay root in force. Lookups that can come up empty return a failure text or null, so a
 * call arriving during start-up is refused and not run on missing parts.
 */
#include "commands/context.hpp"

#include <fmt/format.h>

#include <future>

#include "logging.hpp"
#include "pipeline/context.hpp"
#include "settings/default_replay_folder.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::commands {

Result<AppParts> app_parts(const CommandContext& ctx) {
    AppParts parts{ctx.shell->try_state<state::AppHandle>(), ctx.shell->try_state<state::AppState>()};
    if (!parts.app || !parts.state) return Failure{std::string(kNotReady)};
    return parts;
}

// The result is a plain pointer that keeps nothing alive; the shell or the state's pipeline must
// outlast its use.
runtime::Runtime* command_runtime(const shell::Shell& shell) {
    if (auto held = shell.try_state<runtime::Runtime>()) return held.get();
    if (auto state = shell.try_state<state::AppState>(); state && state->pipeline()) {
        return &state->pipeline()->runtime;
    }
    return nullptr;
}

std::string blocking_failure_text(const std::exception_ptr& error) {
    try {
        // Rethrowing is the way to sort a stored exception by type, so `error` must not be null.
        std::rethrow_exception(error);
    } catch (const std::future_error&) {
        // Must stand before std::exception, its base class, or a dropped job would be reported as
        // failed instead of cancelled.
        return std::string(kBlockingCancelled);
    } catch (const std::exception& e) {
        return fmt::format("Background task failed: {}", e.what());
    } catch (...) {
        return "Background task failed";
    }
}

std::optional<std::filesystem::path> current_replay_root(state::AppHandle& app) {
    // A chosen folder is returned even if it is gone from the disk; existing_replay_root does that
    // check.
    if (auto chosen = settings::chosen_replay_folder(app.settings().get())) return chosen;
    // A command answers for where the game writes now: the look is cheap over unchanged folders,
    // and the default-folder loop moves the watch to the same folder at its next look.
    return app.default_replay_folder().look().folder;
}

Result<std::filesystem::path> existing_replay_root(state::AppHandle& app, FileAsRoot file_as_root) {
    std::optional<std::filesystem::path> root = current_replay_root(app);
    if (!root) return Failure{"No replay directory configured"};
    if (!util::is_existing_dir(*root)) {
        // With a file at the root, NotAFolder gives "Not a folder: ..." and the default gives
        // "Replay folder does not exist: ...".
        const bool not_a_folder = util::is_existing(*root) && file_as_root == FileAsRoot::NotAFolder;
        return Failure{fmt::format("{}: {}", not_a_folder ? "Not a folder" : "Replay folder does not exist",
                                   util::utf8_lossy(root->string()))};
    }
    return std::move(*root);
}

void spawn_detached(runtime::Runtime& runtime, std::string name, std::function<void(runtime::CancellationToken)> body) {
    try {
        (void)runtime.spawn(std::move(name), std::move(body));
    } catch (const std::exception& e) {
        // The failure ends here in the log; the caller gets no sign that the body will not run.
        logging::error(kLogTarget, "Could not start a background task: {}", e.what());
    }
}

}  // namespace tarvix_uploader_lib::commands
