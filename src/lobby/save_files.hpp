#pragma once
/// What the live lobby poller asks of the save-file code while a match is live: the recent
/// `.StormSave` files under the replay folder, and the enrichment of the shown lobby from one of
/// them. The folder watcher provides both; the poller only decides when to ask.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "state/used_save_files.hpp"

namespace tarvix_uploader_lib::lobby {

/// One save file as found, with its stamp in the form the shared state's map of used save files
/// keeps: (size in bytes, raw last-write time).
struct RecentSaveFile {
    std::filesystem::path path;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;

    [[nodiscard]] state::SaveStamp stamp() const { return {size, modified}; }
    friend bool operator==(const RecentSaveFile&, const RecentSaveFile&) = default;
};

/// The key of a save file in the shared state's map of used save files.
[[nodiscard]] inline std::string save_stamp_key(const std::filesystem::path& path) { return path.string(); }

/// Whether the save file was used already in the state `stamp` describes.
[[nodiscard]] inline bool save_file_used(const state::UsedSaveFiles& used, const std::filesystem::path& path,
                                         const state::SaveStamp& stamp) {
    const std::string key = save_stamp_key(path);
    return used.with([&](const auto& seen) {
        const auto it = seen.find(key);
        return it != seen.end() && it->second == stamp;
    });
}

class SaveFileEnrichment {
public:
    virtual ~SaveFileEnrichment() = default;

    /// The save files under `root`, newest first; with `max_age`, none older than it. Blocking.
    [[nodiscard]] virtual std::vector<RecentSaveFile> find_recent(const std::filesystem::path& root,
                                                                  std::optional<std::chrono::seconds> max_age) = 0;
    /// Waits for the file to settle, reads it and enriches the shown lobby from it (publishing the
    /// change itself); true when the lobby changed. The caller holds the file's claim. A requested
    /// `cancel` ends the waits with false.
    [[nodiscard]] virtual bool enrich(const std::filesystem::path& save_file, std::stop_token cancel) = 0;
};

}  // namespace tarvix_uploader_lib::lobby
