#pragma once
/// What a command body works with: the shell that received the call, the values start-up
/// registered there, the task's cancellation, and the helpers every body shares (blocking work on
/// the pool, the replay root of the current settings, detached tasks).

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::state {
class AppHandle;
class AppState;
}  // namespace tarvix_uploader_lib::state

namespace tarvix_uploader_lib::commands {

/// The log target of the commands.
inline constexpr std::string_view kLogTarget = "tarvix_uploader_lib::commands";

/// The reply of a call whose body needs a value start-up has not registered yet.
inline constexpr std::string_view kNotReady = "The uploader is still starting; try again in a moment";

/// One call's surroundings.
struct CommandContext {
    std::shared_ptr<shell::Shell> shell;
    std::string command;
    /// The task's token (asynchronous commands); never requested for the ordered ones.
    runtime::CancellationToken stop;
};

/// The application handle and the shared state, both registered by start-up.
struct AppParts {
    std::shared_ptr<state::AppHandle> app;
    std::shared_ptr<state::AppState> state;
};

/// The handle and state, or kNotReady.
[[nodiscard]] Result<AppParts> app_parts(const CommandContext& ctx);

/// The runtime the command tasks run on: the registered one, else the one under the state's
/// pipeline; null when neither is there yet.
[[nodiscard]] runtime::Runtime* command_runtime(const shell::Shell& shell);

/// The text of a blocking job that did not come back with a value.
[[nodiscard]] std::string blocking_failure_text(const std::exception_ptr& error);
inline constexpr std::string_view kBlockingCancelled = "Background task was cancelled";

/// Runs `job` on the blocking pool and waits for it (cut short by the task's token): its value,
/// or the failure text of a job that threw or was dropped.
template <class F>
[[nodiscard]] auto run_blocking(runtime::Runtime& runtime, runtime::CancellationToken stop, F&& job)
    -> Result<std::invoke_result_t<F>> {
    try {
        auto result = runtime.spawn_blocking(std::forward<F>(job));
        auto value = result.wait(stop);
        if (!value) return Failure{std::string(kBlockingCancelled)};
        return std::move(*value);
    } catch (...) {
        return Failure{blocking_failure_text(std::current_exception())};
    }
}

/// The replay root of the current settings: the chosen folder, else the default folder looked for
/// now (blocking, cheap); none when neither can be told.
[[nodiscard]] std::optional<std::filesystem::path> current_replay_root(state::AppHandle& app);

/// How a refusal names a replay root that is a file: as missing, or in the watcher's own words.
enum class FileAsRoot { DoesNotExist, NotAFolder };

/// The current replay root when it exists as a folder; else "No replay directory configured" or
/// "Replay folder does not exist: {path}" ("Not a folder: {path}" for a file in its place when
/// `file_as_root` asks for the watcher's words, so that a screen beside the status agrees with it).
[[nodiscard]] Result<std::filesystem::path> existing_replay_root(state::AppHandle& app,
                                                                 FileAsRoot file_as_root = FileAsRoot::DoesNotExist);

/// Starts `body` as a task nobody waits for; a runtime that is shutting down does not start it.
void spawn_detached(runtime::Runtime& runtime, std::string name, std::function<void(runtime::CancellationToken)> body);

}  // namespace tarvix_uploader_lib::commands
