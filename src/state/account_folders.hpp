#pragma once
/// Which account folders may upload. The game keeps replays per toon (player account) in a folder
/// named by the toon handle; the rules here find those folders under the replay root (at most four
/// levels deep, so the root may be the "Accounts" folder, one account folder or the game's own
/// folder), apply the user's allowlist or, in automatic mode, the service's limit on claimed
/// toons, publish a breach of that limit, filter or refuse the files of an upload request, and find
/// the owner's player in a parsed replay. Paths are compared as Linux paths; a toon folder is
/// recognised by its name alone, wherever the root lies (a Wine or Proton prefix included).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "model/account.hpp"
#include "model/scan_file.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::replay_parser {
struct ReplaySummary;
struct SummaryPlayer;
}  // namespace tarvix_uploader_lib::replay_parser

namespace tarvix_uploader_lib::state {

class AppHandle;

/// The walk for toon folders stops at these bounds, so a root set to a large folder cannot stall
/// its caller.
inline constexpr std::size_t kToonWalkMaxDepth = 4;
inline constexpr std::size_t kToonWalkMaxEntries = 5000;
inline constexpr std::size_t kToonWalkMaxToons = 200;
/// The account-folder limit when neither the account status nor the policy names one.
inline constexpr std::uint32_t kDefaultAccountFolderLimit = 10;

/// The outcome of the selection rules.
struct AccountFolderSelection {
    /// Present only while the limit on claimed toons is breached.
    std::optional<model::ToonLimitExceeded> toon_limit_exceeded;
    /// Lower-case toon handles whose folders may upload (files outside any toon folder always
    /// may); none means every folder.
    std::optional<std::unordered_set<std::string>> allowed_toons;
    /// The number of local account folders when the user's allowlist selects none of them (a
    /// list saved for another replay folder): nothing there uploads until one is ticked.
    std::optional<std::uint64_t> unselected_folders;
};

/// The toon handles found under `root`, as written on disk: the root's own toon first (when its
/// path names one), then the toon folders of a walk of at most kToonWalkMaxDepth levels below it
/// (links other than the root itself not followed; kToonWalkMaxEntries entries examined at most,
/// unreadable ones included; stops at kToonWalkMaxToons handles), without case-insensitive
/// repeats, in listing order. A file-system root is never walked. Never fails.
[[nodiscard]] std::vector<std::string> scan_toon_folders(const std::filesystem::path& root);

/// The user's selection when present (with the count of local folders when it selects none of
/// them); otherwise every folder, or only the claimed toons' folders once the local and claimed
/// toons together exceed `limit` (0 counts as 1), a breach being reported when that pauses a
/// local folder. Handles are trimmed and compared in lower case.
[[nodiscard]] AccountFolderSelection compute_folder_selection(const std::optional<std::vector<std::string>>& selected,
                                                              const std::vector<std::string>& local,
                                                              const std::vector<std::string>& claimed,
                                                              std::uint64_t limit);

/// maxClaimedToons of the cached account status when above 0, else the policy's when above 0,
/// else kDefaultAccountFolderLimit.
[[nodiscard]] std::uint32_t account_folder_limit(const std::optional<model::AccountStatus>& status,
                                                 std::optional<std::uint32_t> policy_max_claimed_toons);

/// The handles of the claimed toons, in order.
[[nodiscard]] std::vector<std::string> claimed_toon_handles(const std::vector<model::ClaimedToonSummary>& claimed);

/// Recomputes the selection for the folders under `root` from the current settings, the cached
/// account status and the policy; stores the breach and the unselected folders in the shared
/// state and, when either changed, publishes the watcher status. Walks the disk: call it on a
/// blocking thread where it can be slow.
[[nodiscard]] AccountFolderSelection refresh_account_folders(AppHandle& app, const std::filesystem::path& root);

/// The files of an upload request that may upload, in order, or the text that refuses them: the
/// request's own toons counted against the limit, then the allowed folders kept.
[[nodiscard]] Result<std::vector<model::ScanFile>> check_folder_selection(AppHandle& app,
                                                                          std::vector<model::ScanFile> files);

/// True when the selection allows a replay at `path`.
[[nodiscard]] bool is_selected_toon(const AccountFolderSelection& selection, const std::filesystem::path& path);

/// The allowed files, in their order.
[[nodiscard]] std::vector<model::ScanFile> retain_selected_toon_files(std::vector<model::ScanFile> files,
                                                                      const AccountFolderSelection& selection);

/// Adds the ASCII lower-case form of each text to `out`.
void lowercase_all(const std::vector<std::string>& texts, std::unordered_set<std::string>& out);

/// The handles whose lower-case form is in `lower_case_set`, in their order.
[[nodiscard]] std::vector<std::string> filter_selected_toons(const std::vector<std::string>& handles,
                                                             const std::unordered_set<std::string>& lower_case_set);

/// The owner's player of a replay: the player of the replay folder's toon when there is one, else
/// the first player matching an owner handle in the order given (handles compared exactly).
/// Points into `summary`; null when nothing matches.
[[nodiscard]] const replay_parser::SummaryPlayer* find_owner_player(const replay_parser::ReplaySummary& summary,
                                                                    const std::optional<std::string>& path_toon,
                                                                    const std::vector<std::string>& owner_handles);

/// What a history entry shows of the owner's own player.
struct OwnerPlayerFields {
    std::optional<std::string> player_hero;
    /// Absent when the replay's length is 0.
    std::optional<std::uint32_t> game_length_secs;
    /// Present only when the replay has a winner.
    std::optional<bool> player_winner;

    friend bool operator==(const OwnerPlayerFields&, const OwnerPlayerFields&) = default;
};

/// The owner's fields of a replay at `path` (null summary: an unreadable replay, all absent).
[[nodiscard]] OwnerPlayerFields owner_player_fields(const replay_parser::ReplaySummary* summary,
                                                    const std::filesystem::path& path,
                                                    const std::vector<std::string>& owner_handles);

}  // namespace tarvix_uploader_lib::state
