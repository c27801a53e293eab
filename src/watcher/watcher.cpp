#include "watcher/watcher.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "ledger/path_key.hpp"
#include "lobby/save_files.hpp"
#include "logging.hpp"
#include "pipeline/context.hpp"
#include "pipeline/replay_file.hpp"
#include "scan/replay_files.hpp"
#include "settings/default_replay_folder.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "state/account_folders.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/watcher_status.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"
#include "watcher/file_kinds.hpp"

namespace tarvix_uploader_lib::watcher {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::watcher";
/// The scan after changes on the way waits at most this long after the first of them.
constexpr std::chrono::milliseconds kQuietMaxHold = 5 * kDebounce;
/// Starts in a row that found the folder gone while its watch was set, before the next try waits.
constexpr int kMissingStreakPause = 3;
/// How much longer each further try waits, and the longest wait.
constexpr std::chrono::milliseconds kMissingRetryPause{100};
constexpr std::chrono::milliseconds kMissingRetryPauseMax{5000};

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

/// A regular file itself: a link is never followed, whatever it points to.
bool is_regular(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

/// The watcher's error for a root that is no folder. Something that is no folder reads as the
/// folder field's validation says it ("Not a folder"), so that Settings, the top bar and the
/// Replays screen tell the same thing. Read with one look, so that a folder that went and came
/// back in between (a folder above renamed away and back) never reads as something else.
std::string missing_root_error(const fs::path& root) {
    std::error_code ec;
    const fs::file_status found = fs::status(root, ec);
    const bool other = !ec && fs::exists(found) && !fs::is_directory(found);
    return fmt::format("{}: {}", other ? "Not a folder" : "Replay folder not found", root.string());
}

/// Starts `body` as a task that owns `claim` while it runs: the claim is released when the body
/// returns, or with the task when the runtime never starts it.
template <class Claim, class Body>
void spawn_with_claim(runtime::Runtime& rt, std::string name, Claim claim, Body body) {
    auto held = std::make_shared<std::optional<Claim>>(std::move(claim));
    (void)rt.spawn(std::move(name), [held, body = std::move(body)](runtime::CancellationToken stop) {
        std::optional<Claim> mine = std::exchange(*held, std::nullopt);
        if (mine) body(std::move(*mine), std::move(stop));
    });
}

}  // namespace

WatcherServices WatcherServices::for_app(std::shared_ptr<state::AppHandle> app, StartFolderScan start_folder_scan) {
    state::AppState& app_state = app->app_state();
    const std::shared_ptr<pipeline::PipelineContext>& pipeline = app_state.pipeline();
    WatcherServices services;
    services.runtime = &pipeline->runtime;
    services.ledger = pipeline->ledger;
    services.submit_upload = submit_to_upload_worker(app_state.upload_worker());
    services.start_folder_scan = std::move(start_folder_scan);
    services.app = std::move(app);
    return services;
}

std::shared_ptr<ReplayWatcher> ReplayWatcher::create(WatcherServices services) {
    if (!services.create_notifier) services.create_notifier = &platform::ChangeNotifier::create;
    if (!services.watch_for_folder) services.watch_for_folder = &platform::FolderAppearance::create;
    return std::shared_ptr<ReplayWatcher>(new ReplayWatcher(std::move(services)));
}

ReplayWatcher::ReplayWatcher(WatcherServices services)
    : services_(std::move(services)), handoffs_(ReplayHandoffs::create(services_.handoff())) {}

void ReplayWatcher::start_watching(std::optional<fs::path> root) {
    std::lock_guard lock(start_mutex_);
    missing_streak_ = 0;  // a start from outside owes nothing to an earlier folder's troubles
    start_locked(std::move(root));
}

void ReplayWatcher::stop() {
    std::lock_guard lock(start_mutex_);
    services_.app->app_state().watcher.generation.fetch_add(1);
    end_watch_locked();
}

std::optional<fs::path> ReplayWatcher::root() {
    std::lock_guard lock(start_mutex_);
    return root_;
}

bool ReplayWatcher::move_to_default(const settings::DefaultReplayFolder& looked) {
    std::lock_guard lock(start_mutex_);
    // Read under the lock: a folder the user chooses now is started after this, or seen here.
    if (settings::chosen_replay_folder(services_.app->settings().get())) return false;
    if (!looked.found || !looked.folder || !is_folder(*looked.folder)) return false;
    if (root_ && util::same_path(*root_, *looked.folder)) return false;
    missing_streak_ = 0;
    logging::info(kLogTarget, "Default replay folder changed: {} -> {} ({})",
                  root_ ? root_->string() : std::string("none"), looked.folder->string(),
                  settings::describe_default_choice(looked));
    start_locked(looked.folder);
    return true;
}

void ReplayWatcher::start_locked(std::optional<fs::path> root) {
    root_ = root;
    state::AppState& app_state = services_.app->app_state();
    state::WatcherSlot& slot = app_state.watcher;
    const std::uint64_t generation = slot.generation.fetch_add(1) + 1;
    end_watch_locked();

    state::WatcherState next;
    std::string wait_line;  // stays empty unless a missing root is waited for
    bool missing = root && !is_folder(*root);
    if (!root) {
        next = state::WatcherState::error("No replay folder configured");
    } else if (!missing) {
        platform::WatchStartError error;
        std::unique_ptr<platform::ChangeNotifier> notifier;
        std::optional<scan::NearerReplayFolder> nearer;
        if (scan::is_filesystem_root(*root)) {
            // Watching a whole file system would walk and watch far more than replays.
            error.text = "refusing to watch a filesystem root";
        } else if ((nearer = scan::nearer_replay_folder(*root))) {
            // Watching would claim replays are picked up here while none ever would be.
            error.text =
                nearer->behind_link && nearer->missing
                    ? fmt::format("its replay folder is reached only through a link, which the watcher does not "
                                  "follow, to {0}, which does not exist yet; choose {0} once the game has made it",
                                  nearer->folder.string())
                : nearer->behind_link
                    ? fmt::format("its replay folder is reached only through a link, which the watcher does "
                                  "not follow; choose {} instead",
                                  nearer->folder.string())
                    : fmt::format("its replays lie more than {} folder levels down, deeper than the watcher "
                                  "looks; choose {} instead",
                                  scan::kWalkMaxDepth, nearer->folder.string());
        } else {
            platform::ChangeHandler handler = [weak = weak_from_this(), watched = *root,
                                               generation](const platform::ChangeDelivery& delivery) {
                const std::shared_ptr<ReplayWatcher> self = weak.lock();
                if (!self) return;
                self->handle_debounced_events(delivery, watched);
                if (delivery.root_lost) self->restart_after_root_lost(watched, generation);
                if (delivery.way_changed) self->scan_when_quiet();
            };
            notifier = services_.create_notifier(*root, kDebounce, std::move(handler),
                                                 services_.runtime->shared_clock(), error, services_.watch_limits);
        }
        if (notifier) {
            missing_streak_ = 0;
            logging::info(kLogTarget, "Watching replay folder {}", root->string());
            const std::unique_ptr<platform::ChangeNotifier> old = slot.debouncer.exchange(std::move(notifier));
            next = state::WatcherState::watching(*root);
        } else if (error.missing) {
            // It went while the watch was being set: waited for like any missing folder, which
            // also finds it at once should it be back already.
            const int streak = ++missing_streak_;
            logging::log(streak == 1 ? logging::Level::Info : logging::Level::Debug, kLogTarget,
                         "Replay folder {} went while its watch was being set: {}", root->string(), error.text);
            missing = true;
        } else {
            logging::error(kLogTarget, "Failed to watch {}: {}", root->string(), error.text);
            next = state::WatcherState::error(fmt::format("Could not watch {}: {}", root->string(), error.text), *root);
        }
    }
    if (missing) {
        try {
            wait_task_ = services_.runtime->spawn("replay-folder-wait", [self = shared_from_this(), missing = *root,
                                                                         generation](runtime::CancellationToken stop) {
                self->wait_for_replay_folder(missing, generation, stop);
            });
        } catch (const std::exception& e) {
            // The watch for the folder being made still finds it; the next start looks again.
            logging::error(kLogTarget, "Could not start the periodic look for {}: {}", root->string(), e.what());
        }
        watch_for_missing_root(*root, generation);
        const std::string why = missing_root_error(*root);
        next = state::WatcherState::error(why, *root);
        wait_line = waiting_line(why, looked_for_default());
    }
    log_wait_once(std::move(wait_line));

    slot.state.set(std::move(next));
    state::publish_watcher_status(*services_.app);
}

void ReplayWatcher::end_watch_locked() {
    // The previous watch stops before anything else happens (its destructor joins the notifier's
    // thread), so two notifiers never run at once; the wait for a missing folder ends with it, so
    // that no sleeping task outlives the start that made it.
    const std::unique_ptr<platform::ChangeNotifier> old =
        services_.app->app_state().watcher.debouncer.exchange(nullptr);
    appearance_.reset();
    wait_task_.cancel();
    wait_task_ = {};
}

bool ReplayWatcher::restart_if_current(const fs::path& root, std::uint64_t generation,
                                       const std::function<void()>& before) {
    std::lock_guard lock(start_mutex_);
    if (services_.app->app_state().watcher.generation.load() != generation) return false;
    if (before) before();
    start_locked(root);
    return true;
}

std::optional<settings::DefaultReplayFolder> ReplayWatcher::looked_for_default() const {
    state::AppHandle& app = *services_.app;
    if (settings::chosen_replay_folder(app.settings().get())) return std::nullopt;
    return app.default_replay_folder().look();
}

std::string ReplayWatcher::waiting_line(const std::string& why,
                                        const std::optional<settings::DefaultReplayFolder>& looked) {
    std::string line = fmt::format("{}; looking again every {} s", why, kFolderWaitInterval.count());
    if (!looked) return line;
    std::vector<std::string> places;
    if (looked->documents_form) places.push_back(looked->documents_form->string());
    for (const fs::path& prefix : looked->prefixes) {
        places.push_back(fmt::format("the Documents folders of the prefix {}", prefix.string()));
    }
    if (places.empty()) return line + " (no Documents folder and no Wine or Proton prefix to look in)";
    line += fmt::format(" (the default; looked in {}", fmt::join(places, ", "));
    if (looked->prefixes.empty()) line += "; no Wine or Proton prefix found";
    return line + ")";
}

void ReplayWatcher::log_wait_once(std::string line) {
    std::lock_guard lock(wait_log_mutex_);
    if (line == wait_logged_) return;
    if (!line.empty()) logging::info(kLogTarget, "{}", line);
    wait_logged_ = std::move(line);
}

void ReplayWatcher::wait_for_replay_folder(const fs::path& root, std::uint64_t generation,
                                           const runtime::CancellationToken& stop) {
    runtime::Clock& clock = services_.runtime->clock();
    const state::WatcherSlot& slot = services_.app->app_state().watcher;
    for (;;) {
        if (!clock.sleep_for(kFolderWaitInterval, stop)) return;
        if (slot.generation.load() != generation) return;
        if (look_for_replay_folder(root, generation, stop)) return;
    }
}

void ReplayWatcher::watch_for_missing_root(const fs::path& root, std::uint64_t generation) {
    // The handler runs on the watch's thread, which destroying the watch joins: it only starts
    // the look, which may restart the watcher and so destroy the watch.
    runtime::Runtime* rt = services_.runtime;
    platform::FolderAppearedHandler appeared = [rt, weak = weak_from_this(), root, generation] {
        try {
            (void)rt->spawn("replay-folder-made", [weak, root, generation](const runtime::CancellationToken& stop) {
                if (const std::shared_ptr<ReplayWatcher> self = weak.lock()) {
                    (void)self->look_for_replay_folder(root, generation, stop);
                }
            });
        } catch (const std::exception& e) {
            // Nothing may escape the watch's thread; the periodic look still finds the folder.
            logging::error(kLogTarget, "Could not look for {}: {}", root.string(), e.what());
        }
    };
    std::string error;
    appearance_ = services_.watch_for_folder(root, std::move(appeared), error);
    if (!appearance_) {
        logging::debug(kLogTarget, "Not watching for {} being made ({}); it is looked for every {} s",
                       root.string(), error, kFolderWaitInterval.count());
    }
}

bool ReplayWatcher::look_for_replay_folder(const fs::path& root, std::uint64_t generation,
                                           const runtime::CancellationToken& stop) {
    const state::WatcherSlot& slot = services_.app->app_state().watcher;
    if (slot.generation.load() != generation) return true;
    // While the setting is the default, the default is looked for afresh: the game may have
    // made its folder in a prefix since (a first game in a new Proton prefix), or a game
    // running in a prefix of its own may have made it there.
    std::optional<fs::path> found;
    const std::optional<settings::DefaultReplayFolder> looked = looked_for_default();
    if (looked && looked->found) found = looked->folder;
    if (!found && is_folder(root)) found = root;
    if (!found) {
        // The places looked in may have changed (a game started in a prefix of its own).
        if (looked && slot.generation.load() == generation) {
            log_wait_once(waiting_line(missing_root_error(root), looked));
        }
        return false;
    }
    // A folder that keeps going while its watch is set (or a file system whose folders never
    // look the same twice) is tried again at once a few times, then less and less often.
    if (const int streak = missing_streak_.load(); streak >= kMissingStreakPause) {
        const auto pause = std::min<std::chrono::milliseconds>(kMissingRetryPause * (streak - kMissingStreakPause + 1),
                                                                kMissingRetryPauseMax);
        if (!services_.runtime->clock().sleep_for(pause, stop)) return true;
    }
    const bool started = restart_if_current(*found, generation, [&] {
        logging::info(kLogTarget, "Replay folder appeared: {}", found->string());
    });
    if (started && services_.start_folder_scan) {
        services_.start_folder_scan(util::utf8_lossy(found->native()), stop);
    }
    return true;
}

void ReplayWatcher::restart_after_root_lost(const fs::path& root, std::uint64_t generation) {
    // Not from the notifier's own thread: restarting destroys the notifier, which joins it.
    try {
        (void)services_.runtime->spawn("replay-folder-restart",
                                       [self = shared_from_this(), root, generation](const runtime::CancellationToken&) {
                                           // What came while no watch stood is found by a scan
                                           // once the way has settled.
                                           if (self->restart_if_current(root, generation, nullptr)) {
                                               self->scan_when_quiet();
                                           }
                                       });
    } catch (const std::exception& e) {
        // On the notifier's thread nothing may escape; the next start of the watch sets it right.
        logging::error(kLogTarget, "Could not restart the watch of {}: {}", root.string(), e.what());
    }
}

void ReplayWatcher::scan_when_quiet() {
    runtime::Clock& clock = services_.runtime->clock();
    {
        std::lock_guard lock(quiet_mutex_);
        const auto now = clock.steady_now();
        if (!quiet_waiting_) quiet_first_ = now;
        // A way that never rests (something touching a folder on it without pause) still gets
        // its scan.
        quiet_due_ = std::min(now + kDebounce, quiet_first_ + kQuietMaxHold);
        if (quiet_waiting_) return;  // the task already waiting takes the new time
        quiet_waiting_ = true;
    }
    try {
        (void)services_.runtime->spawn("replay-folder-settle", [self = shared_from_this()](runtime::CancellationToken stop) {
            self->scan_once_quiet(stop);
        });
    } catch (const std::exception& e) {
        std::lock_guard lock(quiet_mutex_);
        quiet_waiting_ = false;
        logging::error(kLogTarget, "Could not plan a scan of the replay folder: {}", e.what());
    }
}

void ReplayWatcher::scan_once_quiet(const runtime::CancellationToken& stop) {
    runtime::Clock& clock = services_.runtime->clock();
    for (;;) {
        std::chrono::steady_clock::time_point due;
        {
            std::lock_guard lock(quiet_mutex_);
            due = quiet_due_;
            if (stop.stop_requested() || clock.steady_now() >= due) {
                // A request from now on starts a task of its own.
                quiet_waiting_ = false;
                break;
            }
        }
        (void)clock.sleep_until(due, stop);
    }
    if (stop.stop_requested() || !services_.start_folder_scan) return;
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(start_mutex_);
        const bool watching =
            services_.app->app_state().watcher.debouncer.with([](const auto& notifier) { return notifier != nullptr; });
        if (watching) folder = root_;
    }
    // Not watching: the look that finds the folder again scans it.
    if (folder) services_.start_folder_scan(util::utf8_lossy(folder->native()), stop);
}

void ReplayWatcher::handle_debounced_events(const platform::ChangeDelivery& result, const fs::path& root) {
    if (result.error) {
        logging::error(kLogTarget, "Watcher error: {}", *result.error);
        return;
    }
    for (const platform::DebouncedChange& change : result.changes) {
        const fs::path& path = change.path;
        // Memory or threads can run out in a large burst. Such a failure stays with its path (its
        // claim is released, and the next folder scan finds the file); it must neither end the
        // notifier's thread, which would end the program, nor cost the rest of the batch.
        try {
            if (is_storm_replay(path) && is_regular(path)) {
                on_replay_change(path, root);
            } else if (is_storm_save(path)) {
                on_save_change(path);  // which takes a regular file only, from its own reading
            }
        } catch (const std::exception& e) {
            logging::error(kLogTarget, "Could not handle the change of {}: {}", path.string(), e.what());
        }
    }
}

void ReplayWatcher::on_replay_change(const fs::path& path, const fs::path& root) {
    state::AppHandle& app = *services_.app;

    // A file the ledger already knows unchanged needs no work. Without a length and a time there
    // is nothing to compare, and the file goes on.
    if (const auto meta = pipeline::file_meta(path); meta && meta->size != 0 && meta->modified_ms != 0) {
        if (services_.ledger->known_file_state(ledger::path_key(path), meta->size, meta->modified_ms) !=
            ledger::KnownFileState::Unknown) {
            return;
        }
    }

    // The folder this watch was started on: looking the replay root up again for every file
    // could list Wine prefixes and read the process list each time.
    const state::AccountFolderSelection selection = state::refresh_account_folders(app, root);
    if (!state::is_selected_toon(selection, path)) {
        logging::info(kLogTarget,
                      "Skipping live replay {} (account folder unchecked or paused pending folder selection)",
                      path.string());
        return;
    }

    std::optional<state::InFlightGuard> claim = app.app_state().claim_in_flight(path);
    if (!claim) return;  // its hand-off is still running
    logging::info(kLogTarget, "Detected new replay: {}", path.string());
    handoffs_->hand_off(std::move(*claim), path);
}

void ReplayWatcher::on_save_change(const fs::path& path) {
    state::AppHandle& app = *services_.app;
    state::AppState& app_state = app.app_state();
    if (!app.settings().get().lobby_scout_enabled) return;

    if (!app_state.live_match_active()) return;

    const std::optional<RegularFile> file = save_file_state(path);
    if (!file) return;
    const SaveStamp stamp = save_stamp(file->size, file->modified);
    if (lobby::save_file_used(app_state.storm_saves_seen, path, stamp)) return;

    std::optional<state::PathClaimGuard> claim = app_state.claim_storm_save(path);
    if (!claim) return;
    spawn_with_claim(*services_.runtime, "storm-save-enrichment", std::move(*claim),
                     [env = services_.lobby(), path](state::PathClaimGuard held, runtime::CancellationToken stop) {
                         storm_save_task(std::move(held), env, path, std::move(stop));
                     });
}

}  // namespace tarvix_uploader_lib::watcher
