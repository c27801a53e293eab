#include "lobby/poller.hpp"

#include <set>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "lobby/lobby_folders.hpp"
#include "lobby/scout.hpp"
#include "logging.hpp"
#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "runtime/blocking.hpp"
#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "tarvix_api/tarvix_api.hpp"

namespace tarvix_uploader_lib::lobby {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::lobby";

std::optional<fs::path> existing_replay_root(state::AppHandle& app) {
    auto root = settings::default_replay_root(app.settings().get(), app.default_replay_folder());
    std::error_code ec;
    if (!root || !fs::is_directory(*root, ec)) return std::nullopt;
    return root;
}

void emit_lobby(state::AppHandle& app, const model::ActiveLobby& lobby) {
    app.emit(kLobbyUpdated, model::to_json(lobby));
}

/// One poller task: the state it keeps between cycles and the steps of a cycle.
class PollTask {
public:
    PollTask(LobbyPollerParts parts, fs::path watch_dir, std::stop_token cancel)
        : parts_(std::move(parts)), rt_(*parts_.runtime), clock_(rt_.clock()), watch_dir_(std::move(watch_dir)),
          cancel_(std::move(cancel)) {}

    void run() {
        if (!start()) return;
        while (cycle()) {
        }
    }

private:
    [[nodiscard]] bool cancelled() const { return cancel_.stop_requested(); }

    /// The game-process test on the blocking pool; a failed test says no.
    bool game_running() {
        if (!parts_.game_running) return false;
        return runtime::run_blocking(rt_, parts_.game_running, cancel_).value_or(false);
    }

    /// The newest lobby file no older than `max_age` in any lobby folder, warning once per task
    /// about each refused path, and naming the folders watched whenever they change.
    std::optional<FoundLobby> find_lobby(std::chrono::seconds max_age) {
        auto app = parts_.app.lock();
        if (!app) return std::nullopt;
        const std::optional<fs::path> chosen_replay_folder = settings::chosen_replay_folder(app->settings().get());
        struct Lookup {
            std::optional<FoundLobby> found;
            LobbySearchRefusals refusals;
            std::vector<fs::path> watched;
        };
        auto lookup = runtime::run_blocking(rt_, [app, chosen_replay_folder, dir = watch_dir_, max_age, now = clock_.now()] {
            Lookup out;
            const std::vector<LobbyFolder> folders = lobby_folders(app->game_folders().prefixes(chosen_replay_folder), dir);
            out.watched = existing_lobby_folders(folders);
            out.found = find_newest_battlelobby(folders, max_age, now, &out.refusals);
            return out;
        }, cancel_);
        if (!lookup) return std::nullopt;
        if (lookup->watched != watched_) {
            logging::info(kTarget, "Watching for live battlelobby in {}{}", join_folders(lookup->watched),
                          watched_.empty() ? " (opt-in enabled)" : "");
            watched_ = std::move(lookup->watched);
        }
        for (const fs::path& refused : lookup->refusals.paths) {
            if (warned_.insert(refused).second) {
                logging::warn(kTarget, "Ignoring {} in the lobby folder: it is a symbolic link or belongs to another user",
                              refused.string());
            }
        }
        return std::move(lookup->found);
    }

    /// The save files under the replay folder, newest first, none older than `max_age` when given;
    /// none without a replay folder on disk or without a save-file side.
    std::vector<RecentSaveFile> recent_saves(state::AppHandle& app, std::optional<std::chrono::seconds> max_age) {
        if (!parts_.save_files) return {};
        const auto root = existing_replay_root(app);
        if (!root) return {};
        return runtime::run_blocking(rt_, [save_files = parts_.save_files, root = *root, max_age] {
                   return save_files->find_recent(root, max_age);
               }, cancel_).value_or(std::vector<RecentSaveFile>{});
    }

    /// Lets the save files that exist now count as used, so that only files written during the
    /// coming match enrich its lobby.
    void seed_save_stamps(state::AppHandle& app) {
        const std::vector<RecentSaveFile> saves = recent_saves(app, std::nullopt);
        app.app_state().storm_saves_seen.with([&](auto& seen) {
            seen.clear();
            for (const RecentSaveFile& save : saves) seen[save_stamp_key(save.path)] = save.stamp();
        });
    }

    /// Refuses a file that names more players than a lobby holds: it is remembered as seen, so it
    /// is neither read again nor scouted until it changes, and said once in the log.
    bool refused_as_overfull(const BattlelobbyFile& file, const replay_parser::BattlelobbySnapshot& snapshot) {
        if (!replay_parser::names_too_many_players(snapshot)) return false;
        last_seen_ = file;
        logging::warn(kTarget, "Ignoring lobby file {}: it names more than {} players, more than a match holds",
                      file.path.string(), replay_parser::kMaxLobbyPlayers);
        return true;
    }

    /// The first lookup: a lobby file up to 15 minutes old is taken up and scouted as "replay".
    bool start() {
        {
            auto app = parts_.app.lock();
            if (!app) return false;
            seed_save_stamps(*app);
        }
        if (cancelled()) return false;
        save_check_start_ = clock_.steady_now();

        auto found = find_lobby(kFirstLookupMaxAge);
        if (!found) return true;
        if (cancelled()) return false;
        auto snapshot = parse_battlelobby_with_retry(rt_, found->folder, found->file.path, cancel_);
        if (!snapshot) return true;
        if (cancelled()) return false;
        if (refused_as_overfull(found->file, *snapshot)) return true;

        last_seen_ = found->file;
        auto app = parts_.app.lock();
        if (!app) return false;
        state::AppState& shared = app->app_state();
        shared.last_lobby_hash.set(snapshot->lobby_hash);
        if (game_running()) shared.mark_live_match();
        (void)scout_lobby(*app, *parts_.api, std::move(*snapshot), kSourceReplay, cancel_);
        return true;
    }

    /// One poll cycle; false when the task is to end.
    bool cycle() {
        const bool running_before = game_running();
        if (!clock_.sleep_for(running_before ? kGameRunningPause : kIdlePause, cancel_)) return false;
        const bool running = game_running();

        auto app = parts_.app.lock();
        if (!app) return false;
        state::AppState& shared = app->app_state();

        if (const std::uint64_t mark = shared.live_match_ms(); mark != 0) {
            if (!state::live_match_active(mark, shared.now_ms()) || !running) {
                if (auto lobby = shared.end_live_match(false)) emit_lobby(*app, *lobby);
            }
        }

        if (shared.live_match_active() && clock_.steady_now() - save_check_start_ >= kSaveCheckSpacing) {
            save_file_step(*app);
            if (cancelled()) return false;
        }

        auto found = find_lobby(kLookupMaxAge);
        if (!found) return true;
        if (last_seen_ == found->file) return true;
        if (!clock_.sleep_for(kLobbySettle, cancel_)) return false;

        auto metadata = runtime::run_blocking(rt_, [folder = found->folder, path = found->file.path] {
            return read_lobby_file_metadata(folder, path);
        }, cancel_);
        if (!metadata || !*metadata || (*metadata)->size < kMinLobbyFileBytes || (*metadata)->size != found->file.size) {
            return true;  // still being written, or gone: looked at again next cycle
        }
        auto snapshot = parse_battlelobby_with_retry(rt_, found->folder, found->file.path, cancel_);
        if (!snapshot) return true;
        if (cancelled()) return false;
        const BattlelobbyFile seen{found->file.path, (*metadata)->modified, (*metadata)->size};
        if (refused_as_overfull(seen, *snapshot)) return true;

        last_seen_ = seen;
        const bool is_new = shared.last_lobby_hash.with([&](std::optional<std::string>& hash) {
            if (hash == snapshot->lobby_hash) return false;
            hash = snapshot->lobby_hash;
            return true;
        });
        if (!is_new) return true;

        if (running || game_running()) shared.mark_live_match();
        logging::info(kTarget, "Detected live Heroes of the Storm lobby ({} players, region {})",
                      snapshot->players.size(), snapshot->region);
        (void)scout_lobby(*app, *parts_.api, std::move(*snapshot), kSourceLive, cancel_);
        save_check_start_ = clock_.steady_now();
        return true;
    }

    /// During a live match: enrich the lobby from the newest save file not used yet, at most one
    /// per step.
    void save_file_step(state::AppHandle& app) {
        save_check_start_ = clock_.steady_now();
        state::AppState& shared = app.app_state();
        for (const RecentSaveFile& save : recent_saves(app, kSaveFileMaxAge)) {
            if (cancelled()) return;
            if (save_file_used(shared.storm_saves_seen, save.path, save.stamp())) continue;
            auto claim = shared.claim_storm_save(save.path);
            if (!claim) continue;  // another task works on this file
            const bool enriched = parts_.save_files->enrich(save.path, cancel_);
            claim.reset();
            if (enriched) return;
        }
    }

    LobbyPollerParts parts_;
    runtime::Runtime& rt_;
    runtime::Clock& clock_;
    fs::path watch_dir_;
    std::stop_token cancel_;
    std::optional<BattlelobbyFile> last_seen_;
    /// The lobby folders that existed at the last lookup, as last logged.
    std::vector<fs::path> watched_;
    std::chrono::steady_clock::time_point save_check_start_{};
    std::set<fs::path> warned_;
};

/// Passes the runtime's cancellation of the task on to the poller's own token.
struct StopPoller {
    std::stop_source source;
    void operator()() { source.request_stop(); }
};

}  // namespace

std::optional<replay_parser::BattlelobbySnapshot> parse_battlelobby_with_retry(runtime::Runtime& runtime,
                                                                               const LobbyFolder& watch_dir,
                                                                               const fs::path& file,
                                                                               std::stop_token cancel) {
    for (int attempt = 1; attempt <= kLobbyReadAttempts; ++attempt) {
        auto snapshot = runtime::run_blocking(runtime, [dir = watch_dir, path = file] {
            return read_battlelobby_file(dir, path);
        }, cancel);
        if (snapshot && *snapshot) return std::move(*snapshot);
        if (attempt < kLobbyReadAttempts && !runtime.clock().sleep_for(kLobbyRetryPause, cancel)) return std::nullopt;
    }
    return std::nullopt;
}

LobbyPoller::LobbyPoller(LobbyPollerParts parts) : parts_(std::move(parts)) {}

LobbyPoller::~LobbyPoller() {
    std::lock_guard lock(mutex_);
    if (token_) token_->request_stop();
}

void LobbyPoller::sync() {
    auto app = parts_.app.lock();
    if (!app) return;
    const settings::Settings current = app->settings().get();
    std::optional<fs::path> dir;
    if (current.lobby_scout_enabled) dir = lobby_watch_dir(app->known_folders().temp());
    state::AppState& shared = app->app_state();

    std::unique_lock lock(mutex_);
    // Takes the running poller's token out of its slot, logs the reason and cancels it.
    auto stop_running = [&](auto&& log_line) {
        if (auto old = std::exchange(token_, std::nullopt)) {
            log_line();
            old->request_stop();
        }
        if (current_task_.valid()) stopped_tasks_.push_back(std::exchange(current_task_, runtime::TaskHandle{}));
    };
    std::erase_if(stopped_tasks_, [](const runtime::TaskHandle& task) { return task.finished(); });

    if (!dir) {
        shared.lobby_poller_dir.with([&](std::optional<fs::path>& stored) {
            stop_running([] { logging::info(kTarget, "Stopping live battlelobby poller (lobby_scout_enabled = false)"); });
            stored.reset();
        });
        lock.unlock();
        if (auto lobby = shared.end_live_match(false)) emit_lobby(*app, *lobby);
        return;
    }

    const bool keep = shared.lobby_poller_dir.with([&](std::optional<fs::path>& stored) {
        if (token_ && !token_->stop_requested() && stored == dir) return true;
        stop_running([&] {
            logging::info(kTarget, "Restarting live battlelobby poller for new watch directory {}", dir->string());
        });
        token_.emplace();
        stored = dir;
        return false;
    });
    if (keep) return;

    // The task names the folders it watches once it has looked for them.
    current_task_ = parts_.runtime->spawn(
        "live lobby poller", [parts = parts_, watch_dir = *dir, source = *token_](runtime::CancellationToken task_token) {
            std::stop_callback forward(task_token, StopPoller{source});
            PollTask(parts, watch_dir, source.get_token()).run();
        });
}

void LobbyPoller::wait_stopped() {
    std::vector<runtime::TaskHandle> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks = stopped_tasks_;
    }
    for (const runtime::TaskHandle& task : tasks) (void)task.wait();
}

}  // namespace tarvix_uploader_lib::lobby
