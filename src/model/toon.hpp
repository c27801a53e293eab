#pragma once
/// Toon handles: the text "{region}-Hero-{realm}-{account id}" that names one player account of
/// the game and the folder that holds its replays. The settings keep the chosen account folders
/// as toon handles and the account-folder rules find toons on disk and in replay paths. Pure
/// functions, safe on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::model {

/// True when `name` is a toon handle as the game names folders: at most 32 bytes, four parts
/// joined by "-", the region one digit "1" to "5", then exactly "Hero", then two non-empty runs
/// of ASCII digits.
[[nodiscard]] bool is_toon_folder_name(std::string_view name);

/// The first component of `path` (split at "/" and "\", empty components skipped) that is a toon
/// folder name; nullopt when none is.
[[nodiscard]] std::optional<std::string> toon_from_path(const std::filesystem::path& path);

}  // namespace tarvix_uploader_lib::model
