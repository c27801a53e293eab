#include "watcher/save_enrichment.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

#include "json/debug_text.hpp"
#include "lobby/scout.hpp"
#include "logging.hpp"
#include "pipeline/replay_file.hpp"
#include "runtime/blocking.hpp"
#include "scan/replay_files.hpp"
#include "state/app_handle.hpp"
#include "util/file_time.hpp"
#include "util/unicode.hpp"
#include "watcher/file_kinds.hpp"

namespace tarvix_uploader_lib::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::watcher";

/// An optional text as the enrichment line shows it: None, or Some("…") with the text quoted and
/// its quotes, backslashes and control characters escaped (a NUL as \0, other controls as \u{…}).
std::string optional_text(const std::optional<std::string>& text) {
    if (!text) return "None";
    std::string out = "Some(";
    json::append_debug_quoted(out, *text);
    out.push_back(')');
    return out;
}

/// One parse attempt: the whole file through the save-file reader; nothing on any failure.
std::optional<replay_parser::SaveSummary> read_save_summary(const fs::path& path) {
    auto read = pipeline::read_replay_file(path, kMaxSaveFileBytes);
    if (!read.ok() || !read.value().data) return std::nullopt;
    try {
        return replay_parser::parse_save_summary(*read.value().data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// The entry's own type (a link stays a link); from the listing's cache when it has one.
fs::file_type entry_type(const fs::directory_entry& entry, std::error_code& ec) {
    if (entry.is_symlink(ec)) return fs::file_type::symlink;
    if (ec) return fs::file_type::none;
    if (entry.is_directory(ec)) return fs::file_type::directory;
    if (ec) return fs::file_type::none;
    return entry.is_regular_file(ec) ? fs::file_type::regular : fs::file_type::unknown;
}

bool is_replays_folder(const fs::path& path) {
    return util::equals_ignore_ascii_case(path.filename().native(), "Replays");
}

/// The bounded walk of the save-file search.
class SaveSearch {
public:
    SaveSearch(std::optional<std::chrono::seconds> max_age, std::chrono::system_clock::time_point now)
        : max_age_(max_age), now_(now) {}

    /// Looks at `dir`'s entries (they lie at `depth` + 1) and below.
    void walk(const fs::path& dir, int depth) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end;; it.increment(ec)) {
            if (ec) {
                (void)spend();  // a folder that cannot be listed (further) is one walk error
                return;
            }
            if (it == end || budget_ == 0) return;
            visit(*it, depth + 1);
        }
    }

    /// Whether the walk may look at one more item, using it up.
    [[nodiscard]] bool spend() {
        if (budget_ == 0) return false;
        --budget_;
        return true;
    }

    [[nodiscard]] std::vector<StormSaveFile> take() { return std::move(found_); }

private:
    void visit(const fs::directory_entry& entry, int depth) {
        const fs::path& path = entry.path();
        // The type comes from the listing where the file system gives it (no extra system call);
        // a link is never followed.
        std::error_code ec;
        const fs::file_type type = entry_type(entry, ec);
        if (!ec && type == fs::file_type::directory && is_replays_folder(path)) return;  // costs nothing
        if (!spend()) return;
        if (ec) return;  // a walk error
        if (type == fs::file_type::directory) {
            if (depth < kSaveSearchMaxDepth) walk(path, depth);
            return;
        }
        if (type != fs::file_type::regular || !is_storm_save(path)) return;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        if (!is_readable_save_size(size)) return;
        const std::chrono::system_clock::time_point written = util::modified_time(st);
        if (max_age_ && now_ > written && now_ - written > *max_age_) return;
        found_.push_back(StormSaveFile{path, std::chrono::file_clock::from_sys(written), size});
    }

    std::optional<std::chrono::seconds> max_age_;
    std::chrono::system_clock::time_point now_;
    std::uint64_t budget_ = kSaveSearchMaxItems;
    std::vector<StormSaveFile> found_;
};

}  // namespace

SaveStamp save_stamp(std::uint64_t size, fs::file_time_type modified) {
    return {size, static_cast<std::uint64_t>(modified.time_since_epoch().count())};
}

std::optional<RegularFile> save_file_state(const fs::path& path) {
    auto state = regular_file_state(path);
    if (!state || !is_readable_save_size(state->size)) return std::nullopt;
    return state;
}

bool enrich_lobby_from_storm_save(const LobbyEnrichment& env, const fs::path& path, runtime::CancellationToken cancel) {
    runtime::Runtime& rt = *env.runtime;
    state::AppState& app = env.app->app_state();

    const auto first = runtime::run_blocking(rt, [path] { return save_file_state(path); }, cancel);
    if (!first || !*first) return false;
    if (!rt.clock().sleep_for(kSaveSettleTime, cancel)) return false;
    const auto second = runtime::run_blocking(rt, [path] { return save_file_state(path); }, cancel);
    if (!second || !*second || (*second)->size != (*first)->size) return false;

    const SaveStamp stamp = save_stamp((*second)->size, (*second)->modified);
    if (lobby::save_file_used(app.storm_saves_seen, path, stamp)) return false;

    std::optional<replay_parser::SaveSummary> summary;
    for (int attempt = 1; attempt <= kSaveParseAttempts; ++attempt) {
        if (auto parsed = runtime::run_blocking(rt, [path] { return read_save_summary(path); }, cancel)) {
            summary = std::move(*parsed);
        }
        if (cancel.stop_requested()) return false;
        if (summary) break;
        if (attempt < kSaveParseAttempts && !rt.clock().sleep_for(kSaveParseRetryWait, cancel)) return false;
    }
    if (!summary) return false;

    bool lobby_present = false;
    std::optional<model::ActiveLobby> changed;
    app.active_lobby.with([&](std::optional<model::ActiveLobby>& lobby) {
        if (!lobby) return;
        lobby_present = true;
        const bool matched = env.match_lobby_players ? env.match_lobby_players(*lobby, *summary)
                                                     : lobby::match_lobby_players(*lobby, *summary);
        if (matched) changed = *lobby;
    });
    // Without a lobby nothing is remembered, so the same file state is tried again once one exists.
    if (!lobby_present) return false;

    std::string key = lobby::save_stamp_key(path);
    app.storm_saves_seen.with([&](auto& seen) {
        if (seen.size() >= kSaveStampLimit) seen.clear();
        seen.insert_or_assign(std::move(key), stamp);
    });
    if (!changed) return false;

    logging::info(kLogTarget, "Enriched active lobby from .StormSave (mode={}, map={})",
                  optional_text(changed->detectedMode), optional_text(changed->gameMap));
    env.app->emit(lobby::kLobbyUpdated, model::to_json(*changed));
    return true;
}

void storm_save_task(state::PathClaimGuard claim, const LobbyEnrichment& env, const fs::path& path,
                     runtime::CancellationToken stop) {
    (void)enrich_lobby_from_storm_save(env, path, std::move(stop));
    // `claim` is released as the task returns.
    (void)claim;
}

std::vector<StormSaveFile> find_recent_storm_save(const fs::path& root, std::optional<std::chrono::seconds> max_age,
                                                  const runtime::Clock& clock) {
    std::error_code ec;
    if (!fs::is_directory(root, ec) || scan::is_filesystem_root(root)) return {};
    SaveSearch search(max_age, clock.now());
    // The root is the walk's first item (depth 0).
    if (!is_replays_folder(root) && search.spend()) search.walk(root, 0);
    std::vector<StormSaveFile> found = search.take();
    std::stable_sort(found.begin(), found.end(),
                     [](const StormSaveFile& a, const StormSaveFile& b) { return a.modified > b.modified; });
    return found;
}

namespace {

/// The poller's save-file side over one set of services.
class SaveFiles final : public lobby::SaveFileEnrichment {
public:
    explicit SaveFiles(LobbyEnrichment env) : env_(std::move(env)) {}

    std::vector<lobby::RecentSaveFile> find_recent(const fs::path& root,
                                                   std::optional<std::chrono::seconds> max_age) override {
        std::vector<lobby::RecentSaveFile> out;
        for (const StormSaveFile& f : find_recent_storm_save(root, max_age, env_.runtime->clock())) {
            const SaveStamp stamp = save_stamp(f.size, f.modified);
            out.push_back(lobby::RecentSaveFile{f.path, stamp.first, stamp.second});
        }
        return out;
    }
    bool enrich(const fs::path& save_file, std::stop_token cancel) override {
        return enrich_lobby_from_storm_save(env_, save_file, std::move(cancel));
    }

private:
    LobbyEnrichment env_;
};

}  // namespace

std::shared_ptr<lobby::SaveFileEnrichment> make_save_file_enrichment(LobbyEnrichment env) {
    return std::make_shared<SaveFiles>(std::move(env));
}

}  // namespace tarvix_uploader_lib::watcher
