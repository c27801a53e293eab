/*
 * Decides which account folders' replays may upload. Two paths lead into one rule:
 * refresh_account_folders takes its handles from a walk of the disk, check_folder_selection from
 * the paths of the requested files, and both pass them to compute_folder_selection with freshly
 * read settings, claimed handles and limit. The resulting selection then filters files one by one.
 * The refresh path alone writes to the shared state; a request check leaves it untouched. The last
 * functions choose the owner's player in a parsed replay and copy its fields out.
 */
#include "state/account_folders.hpp"

#include <algorithm>
#include <fmt/format.h>

#include <system_error>

#include "model/toon.hpp"
#include "replay_parser/replay_parser.hpp"
#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/watcher_status.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::state {

namespace fs = std::filesystem;

namespace {

/// Trimmed, lower-cased handles; empty ones skipped.
std::unordered_set<std::string> handle_set(const std::vector<std::string>& handles) {
    std::unordered_set<std::string> out;
    out.reserve(handles.size());
    for (const auto& handle : handles) {
        const std::string_view trimmed = util::trim_white_space(handle);
        // Handles differing only in case or outer spaces collapse into one, so the size of the set
        // is a count of distinct accounts, which the limit arithmetic relies on.
        if (!trimmed.empty()) out.insert(util::ascii_lower(trimmed));
    }
    return out;
}

/// The settings, the claimed handles and the limit the selection rules read afresh on each call.
struct SelectionInputs {
    std::optional<std::vector<std::string>> selected;
    std::vector<std::string> claimed;
    std::uint32_t limit = kDefaultAccountFolderLimit;
};

SelectionInputs selection_inputs(AppHandle& app) {
    AppState& state = app.app_state();
    SelectionInputs in;
    in.selected = app.settings().get().selected_owner_toons;
    // One copy of the status feeds both the claimed handles and the limit, so the two belong
    // together. Without a status `claimed` stays empty and every local folder counts as a new
    // account.
    const auto status = state.cached_account_status();
    if (status) in.claimed = claimed_toon_handles(status->claimedToons);
    in.limit = account_folder_limit(status, state.pipeline_link().policy_max_claimed_toons());
    return in;
}

}  // namespace

std::vector<std::string> scan_toon_folders(const fs::path& root) {
    std::vector<std::string> found;
    std::unordered_set<std::string> seen;
    // The lower-case form decides whether a handle is new, while the spelling met first is the one
    // kept.
    const auto add = [&](std::string handle) {
        if (seen.insert(util::ascii_lower(handle)).second) found.push_back(std::move(handle));
    };
    // Added before the folder is checked, so a root whose path names a toon yields that handle
    // even when the folder does not exist.
    if (auto own = model::toon_from_path(root)) add(std::move(*own));

    std::error_code ec;
    if (!fs::is_directory(root, ec)) return found;  // the root's own link is followed
    // Resolved so that a link or a path with ".." that ends at "/" is caught by the next test; "/"
    // has an empty relative path. If resolving fails, the root is tested as given.
    fs::path canonical = fs::canonical(root, ec);
    if (ec) canonical = root;
    if (canonical.relative_path().empty()) return found;  // never the whole file system

    // One open directory of the depth-first walk. The entries of the root have depth 1 and folders
    // at kToonWalkMaxDepth are not entered, so at most four are open at once.
    struct Level {
        fs::directory_iterator it;
        std::size_t depth;  // of the entries it lists
    };
    std::vector<Level> stack;
    std::size_t examined = 1;  // the root itself
    const auto enter = [&](const fs::path& dir, std::size_t depth) {
        std::error_code open_error;
        fs::directory_iterator it(dir, open_error);
        if (open_error) {
            ++examined;  // an unreadable folder counts as an entry of its own
            return;
        }
        stack.push_back(Level{std::move(it), depth});
    };
    enter(root, 1);
    // The bounds are tested before each entry, and the root's own handle counts towards
    // kToonWalkMaxToons.
    while (!stack.empty() && examined < kToonWalkMaxEntries && found.size() < kToonWalkMaxToons) {
        Level& level = stack.back();
        if (level.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        // The entry and the depth are copied before the iterator moves on and before `enter` can
        // grow the stack, which may reallocate it and leave `level` dangling.
        const fs::directory_entry entry = *level.it;
        const std::size_t depth = level.depth;
        std::error_code next_error;
        level.it.increment(next_error);
        if (next_error) {
            ++examined;
            // A listing that breaks off is set to its end, so a later round pops it; the entry
            // already copied is still handled below.
            level.it = fs::directory_iterator();
        }
        ++examined;
        std::error_code type_error;
        const fs::file_status type = entry.symlink_status(type_error);
        if (type_error || !fs::is_directory(type)) continue;  // links are not followed
        const std::string name = entry.path().filename().native();
        // Linux file names are arbitrary bytes, so the name is checked as UTF-8 before it is
        // matched and stored as text.
        if (util::is_valid_utf8(name) && model::is_toon_folder_name(name)) add(name);
        // A toon folder is entered like any other. At depth 4 a folder's name is still recorded,
        // but its contents are not listed.
        if (depth < kToonWalkMaxDepth) enter(entry.path(), depth + 1);
    }
    return found;
}

AccountFolderSelection compute_folder_selection(const std::optional<std::vector<std::string>>& selected,
                                                const std::vector<std::string>& local,
                                                const std::vector<std::string>& claimed, std::uint64_t limit) {
    const auto local_set = handle_set(local);
    // An allowlist replaces the limit altogether. A present but empty list allows no toon folder,
    // unlike an absent one, which selects automatic mode.
    if (selected) {
        AccountFolderSelection chosen{std::nullopt, handle_set(*selected), std::nullopt};
        const bool any = std::any_of(local_set.begin(), local_set.end(),
                                     [&](const std::string& h) { return chosen.allowed_toons->count(h) != 0; });
        // With local folders A and B and only C selected, this reports 2; with A selected too,
        // nothing is reported although B stays paused.
        if (!local_set.empty() && !any) chosen.unselected_folders = local_set.size();
        return chosen;
    }
    auto claimed_set = handle_set(claimed);
    // Becomes the size of the union of claimed and local handles. With 8 claimed and 5 local, 2 of
    // them claimed, projected is 11 and paused is 3: a limit of 11 allows every folder, a limit of
    // 10 leaves the 8 claimed ones and reports a breach.
    std::uint64_t projected = claimed_set.size();
    std::uint64_t paused = 0;
    for (const auto& handle : local_set) {
        if (claimed_set.count(handle) == 0) {
            ++projected;
            ++paused;
        }
    }
    const std::uint64_t max = limit == 0 ? 1 : limit;
    if (projected <= max) return AccountFolderSelection{};
    std::optional<model::ToonLimitExceeded> breach;
    // Claimed toons alone can exceed the limit; when every local folder is claimed, nothing is
    // paused and no breach is reported. Built before claimed_set is moved from, as it reads its
    // size.
    if (paused > 0) breach = model::ToonLimitExceeded{local_set.size(), claimed_set.size(), projected, max, paused};
    return AccountFolderSelection{breach, std::move(claimed_set), std::nullopt};
}

std::uint32_t account_folder_limit(const std::optional<model::AccountStatus>& status,
                                   std::optional<std::uint32_t> policy_max_claimed_toons) {
    if (status && status->maxClaimedToons.value_or(0) > 0) return *status->maxClaimedToons;
    if (policy_max_claimed_toons.value_or(0) > 0) return *policy_max_claimed_toons;
    return kDefaultAccountFolderLimit;
}

std::vector<std::string> claimed_toon_handles(const std::vector<model::ClaimedToonSummary>& claimed) {
    std::vector<std::string> handles;
    handles.reserve(claimed.size());
    for (const auto& toon : claimed) handles.push_back(toon.handle);
    return handles;
}

AccountFolderSelection refresh_account_folders(AppHandle& app, const fs::path& root) {
    const SelectionInputs in = selection_inputs(app);
    const std::vector<std::string> local = scan_toon_folders(root);
    AccountFolderSelection selection = compute_folder_selection(in.selected, local, in.claimed, in.limit);
    // Both setters run before the test: joined directly by ||, a changed breach would skip storing
    // the unselected count.
    const bool breach_changed = app.app_state().set_toon_limit_exceeded(selection.toon_limit_exceeded);
    const bool unselected_changed = app.app_state().set_unselected_folders(selection.unselected_folders);
    if (breach_changed || unselected_changed) publish_watcher_status(app);
    return selection;
}

Result<std::vector<model::ScanFile>> check_folder_selection(AppHandle& app, std::vector<model::ScanFile> files) {
    const SelectionInputs in = selection_inputs(app);
    std::vector<std::string> toons;
    std::unordered_set<std::string> seen;
    for (const auto& file : files) {
        if (auto toon = model::toon_from_path(file.path); toon && seen.insert(util::ascii_lower(*toon)).second) {
            toons.push_back(std::move(*toon));
        }
    }
    // Files outside any toon folder are not subject to the rules.
    if (toons.empty()) return files;
    const AccountFolderSelection selection = compute_folder_selection(in.selected, toons, in.claimed, in.limit);
    // A breach refuses the whole request, including files of claimed toons. It arises in automatic
    // mode alone; an allowlist drops the unselected files instead.
    if (const auto& breach = selection.toon_limit_exceeded) {
        return Failure{fmt::format(
            "Selected folder spans {} Qirn account folders ({} total with your uploader), which exceeds the "
            "{}-account limit. Choose which folders to upload in Settings \u2192 Replay Folder.",
            breach->localCount, breach->projectedCount, breach->maxAllowed)};
    }
    std::vector<model::ScanFile> kept = retain_selected_toon_files(std::move(files), selection);
    if (kept.empty()) {
        return Failure{
            "All replays in this folder belong to unchecked Qirn account folders. Update your folder selection in "
            "Settings \u2192 Replay Folder."};
    }
    return kept;
}

bool is_selected_toon(const AccountFolderSelection& selection, const fs::path& path) {
    if (!selection.allowed_toons) return true;
    const auto toon = model::toon_from_path(path);
    // The allowed set is already in lower case, so just the path's handle is converted.
    return !toon || selection.allowed_toons->count(util::ascii_lower(*toon)) != 0;
}

std::vector<model::ScanFile> retain_selected_toon_files(std::vector<model::ScanFile> files,
                                                        const AccountFolderSelection& selection) {
    if (!selection.allowed_toons) return files;
    std::vector<model::ScanFile> kept;
    kept.reserve(files.size());
    for (auto& file : files) {
        if (is_selected_toon(selection, file.path)) kept.push_back(std::move(file));
    }
    return kept;
}

void lowercase_all(const std::vector<std::string>& texts, std::unordered_set<std::string>& out) {
    // Unlike handle_set, this neither trims nor skips empty texts.
    for (const auto& text : texts) out.insert(util::ascii_lower(text));
}

std::vector<std::string> filter_selected_toons(const std::vector<std::string>& handles,
                                               const std::unordered_set<std::string>& lower_case_set) {
    std::vector<std::string> kept;
    for (const auto& handle : handles) {
        if (lower_case_set.count(util::ascii_lower(handle)) != 0) kept.push_back(handle);
    }
    return kept;
}

const replay_parser::SummaryPlayer* find_owner_player(const replay_parser::ReplaySummary& summary,
                                                      const std::optional<std::string>& path_toon,
                                                      const std::vector<std::string>& owner_handles) {
    const auto player_of = [&](std::string_view handle) -> const replay_parser::SummaryPlayer* {
        for (const auto& player : summary.players) {
            if (player.toon_handle == handle) return &player;
        }
        return nullptr;
    };
    // The folder's toon wins over the owner list, but when it is not among the players the search
    // goes on with the owner handles.
    if (path_toon) {
        const std::string_view trimmed = util::trim_white_space(*path_toon);
        if (!trimmed.empty()) {
            if (const auto* player = player_of(trimmed)) return player;
        }
    }
    for (const auto& owner : owner_handles) {
        const std::string_view trimmed = util::trim_white_space(owner);
        // An empty handle would otherwise match a player whose own handle is empty.
        if (trimmed.empty()) continue;
        if (const auto* player = player_of(trimmed)) return player;
    }
    return nullptr;
}

OwnerPlayerFields owner_player_fields(const replay_parser::ReplaySummary* summary, const fs::path& path,
                                      const std::vector<std::string>& owner_handles) {
    OwnerPlayerFields fields;
    if (summary == nullptr) return fields;
    if (summary->game_length_secs != 0) fields.game_length_secs = summary->game_length_secs;
    if (const auto* player = find_owner_player(*summary, model::toon_from_path(path), owner_handles)) {
        fields.player_hero = player->hero;
        // Without a winner the field stays absent, so an undecided replay is not shown as a loss.
        if (summary->has_winner) fields.player_winner = player->is_winner;
    }
    return fields;
}

}  // namespace tarvix_uploader_lib::state
