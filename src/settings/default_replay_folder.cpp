#include "settings/default_replay_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <system_error>

#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "util/files.hpp"
#include "util/time.hpp"

namespace tarvix_uploader_lib::settings {

namespace fs = std::filesystem;

namespace {

/// Folders of drive_c/users looked at, at most.
constexpr std::size_t kMaxPrefixUsers = 64;

fs::path accounts_in(const fs::path& documents) { return documents / "Heroes of the Storm" / "Accounts"; }

/// The replay folder forms inside one prefix, in order: for each folder of drive_c/users (by
/// name), its "Documents" and then its "My Documents" joined with "Heroes of the Storm/Accounts".
std::vector<fs::path> prefix_replay_folders(const fs::path& prefix) {
    std::vector<fs::path> users;
    std::error_code ec;
    fs::directory_iterator it(prefix / "drive_c" / "users", ec);
    for (; !ec && it != fs::directory_iterator() && users.size() < kMaxPrefixUsers; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) users.push_back(it->path());
    }
    std::sort(users.begin(), users.end());
    std::vector<fs::path> forms;
    for (const fs::path& user : users) {
        forms.push_back(accounts_in(user / "Documents"));
        forms.push_back(accounts_in(user / "My Documents"));
    }
    return forms;
}

/// What an existing folder resolves to; none when it does not exist as a folder.
std::optional<fs::path> existing_folder_key(const fs::path& form) {
    if (!util::is_existing_dir(form)) return std::nullopt;
    std::error_code ec;
    fs::path key = fs::canonical(form, ec);
    if (ec) return std::nullopt;
    return key;
}

/// The folders found, each once: a prefix's Documents may link to the user's own (plain Wine does
/// so), and such a form is the folder looked at before.
class CandidateList {
public:
    void add(const fs::path& form) {
        auto key = existing_folder_key(form);
        if (!key || std::find(keys_.begin(), keys_.end(), *key) != keys_.end()) return;
        keys_.push_back(std::move(*key));
        candidates_.push_back(ReplayFolderCandidate{form, std::nullopt, false});
    }
    /// Marks the folders that are one of `prefix`'s forms.
    void mark_running_game_prefix(const fs::path& prefix) {
        for (const fs::path& form : prefix_replay_folders(prefix)) {
            const auto key = existing_folder_key(form);
            if (!key) continue;
            const auto at = std::find(keys_.begin(), keys_.end(), *key);
            if (at != keys_.end()) candidates_[static_cast<std::size_t>(at - keys_.begin())].in_running_game_prefix = true;
        }
    }
    [[nodiscard]] std::vector<ReplayFolderCandidate> take() && { return std::move(candidates_); }

private:
    std::vector<fs::path> keys_;
    std::vector<ReplayFolderCandidate> candidates_;
};

/// The candidate with the newest replay among those `eligible` admits; the first admitted when
/// none holds a replay; none when none is admitted.
template <class Eligible>
std::optional<std::size_t> newest_of(const std::vector<ReplayFolderCandidate>& candidates, Eligible eligible) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!eligible(candidates[i])) continue;
        if (!best) {
            best = i;
            continue;
        }
        const auto& newest = candidates[i].newest_replay;
        const auto& best_newest = candidates[*best].newest_replay;
        if (newest && (!best_newest || *newest > *best_newest)) best = i;
    }
    return best;
}

std::string newest_text(const std::optional<NewestReplayIndex::Time>& newest) {
    if (!newest) return "no replay";
    return "newest replay written " + util::format_rfc3339(std::chrono::floor<std::chrono::seconds>(*newest));
}

}  // namespace

DefaultReplayFolder find_default_replay_folder(const platform::KnownFolders& folders,
                                               const platform::GameFolders& game_folders) {
    NewestReplayIndex index;
    return find_default_replay_folder(folders, game_folders, index);
}

DefaultReplayFolder find_default_replay_folder(const platform::KnownFolders& folders,
                                               const platform::GameFolders& game_folders, NewestReplayIndex& index) {
    DefaultReplayFolder result;
    if (const auto documents = folders.documents()) result.documents_form = accounts_in(*documents);
    result.folder = result.documents_form;
    result.running_game_prefix = game_folders.running_game_prefix();
    result.prefixes = game_folders.prefixes(std::nullopt);

    // The user's own Documents form is one candidate among the prefixes' forms, not a winner by
    // rank: an old plain-Wine install's folder there must not hide the prefix the game writes in.
    CandidateList list;
    if (result.documents_form) list.add(*result.documents_form);
    for (const fs::path& prefix : result.prefixes) {
        for (const fs::path& form : prefix_replay_folders(prefix)) list.add(form);
    }
    if (result.running_game_prefix) list.mark_running_game_prefix(*result.running_game_prefix);
    result.candidates = std::move(list).take();
    for (ReplayFolderCandidate& candidate : result.candidates) candidate.newest_replay = index.newest(candidate.folder);
    index.end_look();

    std::optional<std::size_t> chosen =
        newest_of(result.candidates, [](const ReplayFolderCandidate& c) { return c.in_running_game_prefix; });
    if (chosen) {
        result.reason = DefaultFolderReason::RunningGame;
    } else if ((chosen = newest_of(result.candidates, [](const ReplayFolderCandidate&) { return true; }))) {
        result.reason = result.candidates[*chosen].newest_replay ? DefaultFolderReason::NewestReplay
                                                                 : DefaultFolderReason::FirstFound;
    }
    if (!chosen) return result;
    result.folder = result.candidates[*chosen].folder;
    result.found = true;
    return result;
}

std::string describe_default_choice(const DefaultReplayFolder& looked) {
    std::string why;
    const ReplayFolderCandidate* chosen = nullptr;
    for (const ReplayFolderCandidate& c : looked.candidates) {
        if (looked.folder && c.folder == *looked.folder) chosen = &c;
    }
    switch (looked.reason) {
        case DefaultFolderReason::NoneFound:
            why = "no replay folder found";
            break;
        case DefaultFolderReason::RunningGame:
            why = fmt::format("the game runs in the prefix {}", looked.running_game_prefix.value_or("").string());
            break;
        case DefaultFolderReason::NewestReplay:
            why = fmt::format("it holds the {}", newest_text(chosen ? chosen->newest_replay : std::nullopt));
            break;
        case DefaultFolderReason::FirstFound:
            why = "no folder found holds a replay; it comes first";
            break;
    }
    std::vector<std::string> others;
    for (const ReplayFolderCandidate& c : looked.candidates) {
        if (&c == chosen) continue;
        others.push_back(fmt::format("{} ({})", c.folder.string(), newest_text(c.newest_replay)));
    }
    if (others.empty()) return why + "; no other replay folder found";
    return fmt::format("{}; also found {}", why, fmt::join(others, ", "));
}

DefaultReplayFolderTracker::DefaultReplayFolderTracker(const platform::KnownFolders& folders,
                                                       const platform::GameFolders& game_folders)
    : folders_(folders), game_folders_(game_folders) {}

DefaultReplayFolder DefaultReplayFolderTracker::current() {
    {
        std::lock_guard lock(value_mutex_);
        if (last_) return *last_;
    }
    return look();
}

DefaultReplayFolder DefaultReplayFolderTracker::look() {
    std::lock_guard serial(look_mutex_);
    DefaultReplayFolder looked = find_default_replay_folder(folders_, game_folders_, index_);
    std::lock_guard lock(value_mutex_);
    last_ = looked;
    return looked;
}

}  // namespace tarvix_uploader_lib::settings
