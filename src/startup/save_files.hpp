#pragma once
/// The lobby poller's save-file side, served by the folder watcher's save-file code: the search
/// for recent save files and the enrichment of the shown lobby from one of them.

#include <memory>

#include "lobby/save_files.hpp"
#include "runtime/clock.hpp"
#include "watcher/save_enrichment.hpp"

namespace tarvix_uploader_lib::startup {

class SaveFileSearch final : public lobby::SaveFileEnrichment {
public:
    SaveFileSearch(watcher::LobbyEnrichment env, std::shared_ptr<runtime::Clock> clock)
        : env_(std::move(env)), clock_(std::move(clock)) {}

    [[nodiscard]] std::vector<lobby::RecentSaveFile> find_recent(const std::filesystem::path& root,
                                                                 std::optional<std::chrono::seconds> max_age) override {
        std::vector<lobby::RecentSaveFile> out;
        for (const watcher::StormSaveFile& f : watcher::find_recent_storm_save(root, max_age, *clock_)) {
            const watcher::SaveStamp stamp = watcher::save_stamp(f.size, f.modified);
            out.push_back(lobby::RecentSaveFile{f.path, stamp.first, stamp.second});
        }
        return out;
    }
    [[nodiscard]] bool enrich(const std::filesystem::path& save_file, std::stop_token cancel) override {
        return watcher::enrich_lobby_from_storm_save(env_, save_file, cancel);
    }

private:
    watcher::LobbyEnrichment env_;
    std::shared_ptr<runtime::Clock> clock_;
};

}  // namespace tarvix_uploader_lib::startup
