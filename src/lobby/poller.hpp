#pragma once
/// The live lobby poller: while the lobby scout is switched on, one background task watches the
/// game's temporary folders (in every Wine or Proton prefix in play, and the system's) for the
/// lobby file of the match being loaded, takes up
/// each new lobby once, marks the live match while the game runs, hands the lobby to the scout,
/// enriches it from fresh save files during the match, and ends the live match when the game is
/// gone or the match is older than 35 minutes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "lobby/lobby_files.hpp"
#include "lobby/save_files.hpp"
#include "replay_parser/lobby.hpp"
#include "runtime/runtime.hpp"

namespace tarvix_uploader_lib::tarvix_api {
class UploaderApi;
}

namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::lobby {

/// Whether the game's process runs now. Blocking; answers false when it cannot tell.
using GameProcessTest = std::function<bool()>;

/// Largest age of a lobby file at a poller's first lookup.
inline constexpr std::chrono::seconds kFirstLookupMaxAge{900};
/// Largest age of a lobby file at every later lookup.
inline constexpr std::chrono::seconds kLookupMaxAge{90};
/// Pause between cycles while the game runs, and while it does not (or the test failed).
inline constexpr std::chrono::seconds kGameRunningPause{2};
inline constexpr std::chrono::seconds kIdlePause{10};
/// Least spacing of the save-file step, and the largest age of a save file it looks at.
inline constexpr std::chrono::seconds kSaveCheckSpacing{10};
inline constexpr std::chrono::seconds kSaveFileMaxAge{2100};
/// Lets the game finish writing a new lobby file before it is read.
inline constexpr std::chrono::milliseconds kLobbySettle{400};
/// Reading one lobby file: attempts and the pause after a failed one.
inline constexpr int kLobbyReadAttempts = 3;
inline constexpr std::chrono::milliseconds kLobbyRetryPause{250};

/// What the poller works with besides the settings and the shared state.
struct LobbyPollerParts {
    /// The shell; held weakly, so the poller never keeps it alive.
    std::weak_ptr<state::AppHandle> app;
    /// Runs the poller task and its blocking steps; its clock times every pause.
    runtime::Runtime* runtime = nullptr;
    /// The service the scout asks.
    std::shared_ptr<tarvix_api::UploaderApi> api;
    /// The game-process test (the folder watcher's is_game_running in the program).
    GameProcessTest game_running;
    /// The save-file side; without it the save-file step is left out.
    std::shared_ptr<SaveFileEnrichment> save_files;
};

/// Owns the slot of the running poller (its cancellation) and brings it in line with the
/// settings. The shell holds one and calls `sync` from its `sync_lobby_poller`.
class LobbyPoller {
public:
    explicit LobbyPoller(LobbyPollerParts parts);
    /// Stops a running poller; does not wait for its task.
    ~LobbyPoller();
    LobbyPoller(const LobbyPoller&) = delete;
    LobbyPoller& operator=(const LobbyPoller&) = delete;

    /// Starts, keeps or stops the poller so that it runs exactly while lobby_scout_enabled is on,
    /// watching the lobby folders (lobby_folders.hpp), the system temporary folder's "Heroes of
    /// the Storm" last; a changed temporary folder restarts it. Stopping also ends a live match.
    /// Never fails; callable from any thread.
    void sync();

    /// Waits until the tasks of every poller this object has stopped or replaced have ended.
    void wait_stopped();

private:
    LobbyPollerParts parts_;
    std::mutex mutex_;  // the token slot; taken before the shared state's poller folder
    std::optional<std::stop_source> token_;
    runtime::TaskHandle current_task_;
    /// Tasks of pollers stopped or replaced that may still be finishing a step.
    std::vector<runtime::TaskHandle> stopped_tasks_;
};

/// Reads and parses one lobby file, up to kLobbyReadAttempts times with kLobbyRetryPause between
/// them (cut short by `cancel`); none when no attempt gave a usable snapshot. Logs nothing.
[[nodiscard]] std::optional<replay_parser::BattlelobbySnapshot> parse_battlelobby_with_retry(
    runtime::Runtime& runtime, const LobbyFolder& watch_dir, const std::filesystem::path& file,
    std::stop_token cancel);

}  // namespace tarvix_uploader_lib::lobby
