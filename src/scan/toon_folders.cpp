#include "scan/toon_folders.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "model/toon.hpp"
#include "pipeline/replay_file.hpp"
#include "replay_parser/replay_parser.hpp"
#include "scan/parallel.hpp"
#include "scan/replay_files.hpp"
#include "state/account_folders.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::scan {

namespace fs = std::filesystem;

namespace {

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value();
}

/// The player name in the toon's newest replay, when it has any visible character. The file is
/// read under the same bound as any replay: a larger one leaves the name unknown.
std::optional<std::string> player_name_in(const fs::path& file, std::string_view toon_handle) {
    try {
        auto read = pipeline::read_replay_file(file);
        if (!read.ok() || !read.value().data) return std::nullopt;
        const auto summary = replay_parser::parse_replay_summary(read.value().data, file.string());
        for (const auto& player : summary.players) {
            if (!util::equals_ignore_ascii_case(player.toon_handle, toon_handle)) continue;
            if (util::trim_white_space(player.name).empty()) return std::nullopt;
            return player.name;
        }
    } catch (const std::exception&) {
        // An unreadable replay leaves the name unknown.
    }
    return std::nullopt;
}

}  // namespace

json::Value to_json(const LocalToonFolder& f) {
    return json::Object{
        {"toonHandle", f.toonHandle},
        {"region", static_cast<unsigned>(f.region)},
        {"replayCount", f.replayCount},
        {"latestReplayMs", f.latestReplayMs},
        {"playerName", optional_text(f.playerName)},
        {"battletag", optional_text(f.battletag)},
        {"claimedOnServer", f.claimedOnServer},
    };
}

std::uint8_t toon_region(std::string_view toon_handle) {
    std::string_view text = toon_handle.substr(0, toon_handle.find('-'));
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 0;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 255) return 0;
    return static_cast<std::uint8_t>(value);
}

LocalToonFolder build_local_toon_folder(const ToonTally& tally) {
    LocalToonFolder out;
    out.toonHandle = tally.toon_handle;
    out.replayCount = tally.replay_count;
    out.latestReplayMs = tally.latest_modified_ms;
    out.region = toon_region(tally.toon_handle);
    if (tally.newest_file) out.playerName = player_name_in(*tally.newest_file, tally.toon_handle);
    return out;
}

std::vector<LocalToonFolder> tally_toon_folders(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || is_filesystem_root(folder)) return {};
    std::vector<ToonTally> tallies;
    std::vector<std::string> keys;  // ASCII lower-case handle of each tally
    for (const ScanFile& file : collect_replay_files(folder)) {
        const auto toon = model::toon_from_path(file.path);
        if (!toon) continue;
        const std::string key = util::ascii_lower(*toon);
        auto it = std::find(keys.begin(), keys.end(), key);
        if (it == keys.end()) {
            keys.push_back(key);
            tallies.push_back(ToonTally{*toon, std::nullopt, 0, 0});
            it = keys.end() - 1;
        }
        ToonTally& tally = tallies[static_cast<std::size_t>(it - keys.begin())];
        ++tally.replay_count;
        if (file.modified_ms >= tally.latest_modified_ms) {
            tally.latest_modified_ms = file.modified_ms;
            tally.newest_file = file.path;
        }
    }
    // A toon folder without replays (the game makes it before the first match) still counts
    // against the account-folder limit, so it is listed too: the list shows every folder counted.
    for (std::string& toon : state::scan_toon_folders(folder)) {
        std::string key = util::ascii_lower(toon);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        tallies.push_back(ToonTally{std::move(toon), std::nullopt, 0, 0});
    }
    std::vector<LocalToonFolder> out = parallel_map(tallies, [](const ToonTally& t) {
        try {
            return build_local_toon_folder(t);
        } catch (const std::exception&) {
            // Out of memory for this toon: listed without its player name rather than not at all.
            ToonTally without_file = t;
            without_file.newest_file.reset();
            return build_local_toon_folder(without_file);
        }
    });
    std::sort(out.begin(), out.end(), [](const LocalToonFolder& a, const LocalToonFolder& b) {
        if (a.latestReplayMs != b.latestReplayMs) return a.latestReplayMs > b.latestReplayMs;
        if (a.replayCount != b.replayCount) return a.replayCount > b.replayCount;
        return a.toonHandle < b.toonHandle;
    });
    return out;
}

}  // namespace tarvix_uploader_lib::scan
