#pragma once
/// Save files of a running match: while the game plays, it keeps `.StormSave` files under the
/// replay root that name the game mode, the map and the players with their heroes, which the
/// lobby file read at the start of the match does not. This module reads a settled save file into
/// the lobby shown on the Live Scout screen, and finds the recent save files under a folder for
/// the live lobby poller.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lobby/save_files.hpp"
#include "model/lobby.hpp"
#include "replay_parser/save.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "watcher/file_kinds.hpp"

namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::watcher {

/// Save files shorter than this are never read.
inline constexpr std::uint64_t kMinSaveFileBytes = 512;
/// Nor longer than this: far above any real save file, and a file that size is read whole.
inline constexpr std::uint64_t kMaxSaveFileBytes = 64ull << 20;
/// Whether a save file of `size` bytes is one to read at all.
[[nodiscard]] constexpr bool is_readable_save_size(std::uint64_t size) {
    return size >= kMinSaveFileBytes && size <= kMaxSaveFileBytes;
}
/// Time between the two length readings that show a save file has settled.
inline constexpr std::chrono::milliseconds kSaveSettleTime{500};
/// Parse attempts of one settled save file, and the pause after a failed one.
inline constexpr int kSaveParseAttempts = 3;
inline constexpr std::chrono::milliseconds kSaveParseRetryWait{250};
/// The map of used save files is emptied before an insert once it holds this many.
inline constexpr std::size_t kSaveStampLimit = 256;
/// Bounds of the save-file search: depth below its root (the root is 0) and walk items.
inline constexpr int kSaveSearchMaxDepth = 6;
inline constexpr std::uint64_t kSaveSearchMaxItems = 50'000;

/// A save file's stamp, as the shared state's map of used save files keeps it, from its length and
/// last-write time.
using state::SaveStamp;
[[nodiscard]] SaveStamp save_stamp(std::uint64_t size, std::filesystem::file_time_type modified);

/// The state of the regular file behind `path` when its length is within kMinSaveFileBytes and
/// kMaxSaveFileBytes; none for any other length or anything else. Blocking.
[[nodiscard]] std::optional<RegularFile> save_file_state(const std::filesystem::path& path);

/// One save file found by `find_recent_storm_save`.
struct StormSaveFile {
    /// The search root joined with the file's path below it.
    std::filesystem::path path;
    std::filesystem::file_time_type modified{};
    std::uint64_t size = 0;

    friend bool operator==(const StormSaveFile&, const StormSaveFile&) = default;
};

/// Changes the lobby in place from a save file's summary (detected mode, map, matched players'
/// data); true when it changed anything.
using MatchLobbyPlayers = std::function<bool(model::ActiveLobby&, const replay_parser::SaveSummary&)>;

/// What enriching the shown lobby works with. Built once at start-up; the folder watcher and the
/// live lobby poller share it. The runtime outlives every enrichment.
struct LobbyEnrichment {
    std::shared_ptr<state::AppHandle> app;
    runtime::Runtime* runtime = nullptr;
    /// Empty: the lobby scout's `lobby::match_lobby_players`.
    MatchLobbyPlayers match_lobby_players;
};

/// Waits until the save file has settled (two equal lengths of at least 512 bytes, 500 ms apart),
/// reads it (up to three attempts, 250 ms apart), matches it to the active lobby, remembers its
/// stamp and publishes the lobby with "lobby-updated" when it changed. True only when the lobby
/// changed; false at once when `cancel` is requested during a wait. The caller holds the file's
/// claim in the shared state's save-file claims for the whole call.
[[nodiscard]] bool enrich_lobby_from_storm_save(const LobbyEnrichment& env, const std::filesystem::path& path,
                                                runtime::CancellationToken cancel = {});

/// The watcher's task for one changed save file: runs the enrichment (its answer is not needed)
/// and then releases the claim. `stop` is the task's own token (the runtime's shutdown).
void storm_save_task(state::PathClaimGuard claim, const LobbyEnrichment& env, const std::filesystem::path& path,
                     runtime::CancellationToken stop = {});

/// The save files under `root` of a readable size (512 bytes to 64 MiB), newest first (equal times in walk order):
/// at most 6 levels deep, links below the root not followed, folders named "Replays" (any ASCII
/// case, the root included) not entered, at most 50,000 walk items examined. With `max_age`, files
/// last written more than that before the clock's now are left out. Empty when `root` is not a
/// folder or is a file-system root. Blocking.
[[nodiscard]] std::vector<StormSaveFile> find_recent_storm_save(const std::filesystem::path& root,
                                                                std::optional<std::chrono::seconds> max_age,
                                                                const runtime::Clock& clock);

/// The save-file side of the live lobby poller, served by the functions above: the search (each
/// file with its stamp) and the enrichment.
[[nodiscard]] std::shared_ptr<lobby::SaveFileEnrichment> make_save_file_enrichment(LobbyEnrichment env);

}  // namespace tarvix_uploader_lib::watcher
