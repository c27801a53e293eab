/*
 * Builds the ordered list of candidate lobby folders, then lets callers filter it to those that
 * exist or search it for the newest file. Order carries meaning: position marks the native folder
 * and settles ties.
 */
#include "lobby/lobby_folders.hpp"

namespace tarvix_uploader_lib::lobby {

namespace fs = std::filesystem;

namespace {

/// Folders of drive_c/users looked at per prefix, at most.
constexpr std::size_t kMaxPrefixUsers = 64;

}  // namespace

std::vector<LobbyFolder> lobby_folders(const std::vector<fs::path>& prefixes, const fs::path& native_watch_dir) {
    std::vector<LobbyFolder> folders;
    // Kept relative, because joining an absolute path would discard the prefix and open_watch_dir
    // refuses a "/" part.
    const fs::path users = fs::path("drive_c") / "users";
    for (const fs::path& prefix : prefixes) {
        // A prefix that is missing or owned by another user yields no names and so adds no
        // folders.
        for (const std::string& user : owned_subfolders(LobbyFolder(prefix, users), kMaxPrefixUsers)) {
            folders.emplace_back(prefix, users / user / "AppData" / "Local" / "Temp" / kLobbyFolderName);
            folders.emplace_back(prefix, users / user / "Temp" / kLobbyFolderName);
        }
    }
    // Must stay last: existing_lobby_folders recognises this entry by its index alone and lists it
    // without opening it.
    folders.emplace_back(native_watch_dir);
    return folders;
}

std::vector<fs::path> existing_lobby_folders(const std::vector<LobbyFolder>& folders) {
    std::vector<fs::path> existing;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (i + 1 == folders.size() || lobby_folder_exists(folders[i])) existing.push_back(folders[i].path());
    }
    return existing;
}

std::string join_folders(const std::vector<fs::path>& folders) {
    std::string text;
    for (const fs::path& folder : folders) {
        if (!text.empty()) text += ", ";
        text += folder.string();
    }
    return text;
}

std::optional<FoundLobby> find_newest_battlelobby(const std::vector<LobbyFolder>& folders, std::chrono::seconds max_age,
                                                  std::chrono::system_clock::time_point now,
                                                  LobbySearchRefusals* refusals) {
    std::optional<FoundLobby> newest;
    for (const LobbyFolder& folder : folders) {
        auto file = find_live_battlelobby(folder, max_age, now, refusals);
        // Strictly newer, so with times 10:00, 10:05, 10:05 the second folder's file is kept.
        if (file && (!newest || file->modified > newest->file.modified)) newest = FoundLobby{folder, std::move(*file)};
    }
    return newest;
}

}  // namespace tarvix_uploader_lib::lobby
