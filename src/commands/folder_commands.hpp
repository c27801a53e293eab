#pragma once
/// The judgement of a folder the user is about to choose as the replay folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "json/json.hpp"

namespace tarvix_uploader_lib::commands {

/// The answer of validate_directory. `resolved_path` is never set by the validation itself.
struct FolderValidation {
    bool ok = false;
    std::optional<std::string> message;
    std::uint64_t replays_found = 0;
    std::optional<std::string> resolved_path;

    friend bool operator==(const FolderValidation&, const FolderValidation&) = default;
};

/// {ok, message (null when none), replays_found, resolved_path (only when set)}.
[[nodiscard]] json::Value to_json(const FolderValidation& validation);

/// Counting stops at this many replay files.
inline constexpr std::uint64_t kValidationCountCap = 100'000;

/// Judges `path`, first match wins: empty ("Enter a folder"), missing ("Folder does not exist"),
/// a file ("Not a folder"), a filesystem root ("Cannot use a filesystem root directory as the
/// replay folder"); otherwise usable, with the replay files counted by the bounded walk (12
/// levels, 200000 entries, at most kValidationCountCap) and, when there are none, the message "No
/// .StormReplay files found yet. New replays will still be picked up.". A folder in which none
/// would be picked up is refused instead, saying why: its tree is larger than the walk and the
/// watcher take, its replays all lie deeper than they look, or its replay folder is reached only
/// through a link, which they never follow (each of the last two naming the folder to choose).
/// Blocking.
[[nodiscard]] FolderValidation validate_replay_folder(const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::commands
