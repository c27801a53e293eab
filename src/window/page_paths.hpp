#pragma once
/// Paths from the desktop (files dropped on the window, files chosen in the file dialog) on their
/// way to the page. The page holds text only, so a path whose bytes are not UTF-8 (a Latin-1 name
/// from an old archive or a network share) can neither reach it nor come back in a command: such
/// a path is held back and named to the user instead, so that it is never lost without a word.

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvix_uploader_lib::window {

/// The event that names the paths held back; its payload is {"names": [text, ...]}, each path
/// with U+FFFD in place of the bytes that are not UTF-8.
inline constexpr std::string_view kUnusablePathsEvent = "tarvix://unusable-paths";

/// One list of desktop paths, split by whether the page can take them.
struct PagePaths {
    /// The paths the page can take, in their order.
    std::vector<std::string> usable;
    /// The others, as the user may read them.
    std::vector<std::string> unusable_names;
};

[[nodiscard]] PagePaths split_page_paths(std::vector<std::string> paths);

/// The payload of kUnusablePathsEvent.
[[nodiscard]] json::Value unusable_paths_payload(const std::vector<std::string>& names);

/// The file dialog's answer for the files chosen: the usable paths for a dialog of several, else
/// the first usable path or null (as for a cancel); and the names to announce.
struct DialogAnswer {
    json::Value answer;
    std::vector<std::string> unusable_names;
};

[[nodiscard]] DialogAnswer dialog_answer(std::vector<std::string> chosen, bool multiple);

}  // namespace tarvix_uploader_lib::window
