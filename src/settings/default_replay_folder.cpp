#include "settings/default_replay_folder.hpp"

#include <algorithm>
#include <system_error>

#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplayExtension = ".StormReplay";
/// Replays lie at Accounts/<account>/<toon>/Replays/Multiplayer: five levels down.
constexpr int kNewestReplayDepth = 5;
/// Entries one search for the newest replay looks at, at most.
constexpr std::size_t kNewestReplayBudget = 50'000;
/// Folders of drive_c/users looked at, at most.
constexpr std::size_t kMaxPrefixUsers = 64;

fs::path accounts_in(const fs::path& documents) { return documents / "Heroes of the Storm" / "Accounts"; }

bool is_replay_name(const fs::path& name) {
    const std::string text = name.string();
    return text.size() > kReplayExtension.size() &&
           util::equals_ignore_ascii_case(std::string_view(text).substr(text.size() - kReplayExtension.size()),
                                          kReplayExtension);
}

/// The last-write time of the newest replay under `root` (links below it not followed); none
/// when it holds none within the bounds.
std::optional<fs::file_time_type> newest_replay(const fs::path& root) {
    std::optional<fs::file_time_type> newest;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    std::size_t budget = kNewestReplayBudget;
    for (; !ec && it != fs::recursive_directory_iterator() && budget > 0; it.increment(ec), --budget) {
        std::error_code entry_ec;
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec) continue;
        if (fs::is_directory(status)) {
            if (it.depth() + 1 >= kNewestReplayDepth) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status) || !is_replay_name(it->path().filename())) continue;
        const fs::file_time_type written = it->last_write_time(entry_ec);
        if (!entry_ec && (!newest || written > *newest)) newest = written;
    }
    return newest;
}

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

}  // namespace

DefaultReplayFolder find_default_replay_folder(const platform::KnownFolders& folders,
                                               const platform::GameFolders& game_folders) {
    DefaultReplayFolder result;
    if (const auto documents = folders.documents()) result.documents_form = accounts_in(*documents);
    result.folder = result.documents_form;
    if (result.documents_form && util::is_existing_dir(*result.documents_form)) {
        result.found = true;
        return result;
    }

    // A prefix's Documents may link to the user's own (Wine does so): such a form is the same
    // folder as one looked at before and counts once.
    std::vector<fs::path> existing;
    std::vector<fs::path> seen;
    result.prefixes = game_folders.prefixes(std::nullopt);
    for (const fs::path& prefix : result.prefixes) {
        for (fs::path& form : prefix_replay_folders(prefix)) {
            if (!util::is_existing_dir(form)) continue;
            std::error_code ec;
            fs::path key = fs::canonical(form, ec);
            if (ec || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(std::move(key));
            existing.push_back(std::move(form));
        }
    }
    if (existing.empty()) return result;

    std::size_t best = 0;
    if (existing.size() > 1) {
        std::optional<fs::file_time_type> best_time;
        for (std::size_t i = 0; i < existing.size(); ++i) {
            const auto newest = newest_replay(existing[i]);
            if (newest && (!best_time || *newest > *best_time)) {
                best_time = newest;
                best = i;
            }
        }
    }
    result.folder = existing[best];
    result.found = true;
    return result;
}

}  // namespace tarvix_uploader_lib::settings
