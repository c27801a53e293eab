#include "startup/loops.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <utility>

#include "auth.hpp"
#include "json/debug_text.hpp"
#include "logging.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "pipeline/policy_cache.hpp"
#include "pipeline/retry.hpp"
#include "pipeline/worker.hpp"
#include "platform/game_folders.hpp"
#include "runtime/blocking.hpp"
#include "scan/replay_files.hpp"
#include "settings/default_replay_folder.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "startup/common.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "state/account_folders.hpp"
#include "state/app_state.hpp"
#include "state/watcher_status.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

namespace fs = std::filesystem;

std::chrono::sys_seconds now_secs(const runtime::Clock& clock) {
    return std::chrono::floor<std::chrono::seconds>(clock.now());
}

bool installation_blocked(const state::AppState& app) {
    const auto& auth = app.auth();
    return auth && (auth->blocked_message().has_value() || auth->upgrade_required());
}

/// Runs `test` on the blocking pool; false when it failed or the task was stopped.
bool blocking_test(runtime::Runtime& rt, const std::function<bool()>& test, std::stop_token stop) {
    if (!test) return false;
    return runtime::run_blocking(rt, [test] { return test(); }, stop).value_or(false);
}

/// True when a downloaded update waits and the game is not running (or cannot be tested): the
/// loops then leave the program idle so that the update can install.
bool update_waits_for_idle(runtime::Runtime& rt, const LoopServices& services, std::stop_token stop) {
    if (!services.install_due || !services.install_due()) return false;
    return !blocking_test(rt, services.game_running, stop);
}

/// The periodic timer: its immediate first firing is consumed, so the first pass runs one period
/// after the start; passes that overrun are caught up one after the other.
void run_every(runtime::Clock& clock, std::chrono::milliseconds period, std::stop_token stop,
               const std::function<void()>& pass) {
    auto next = clock.steady_now() + period;
    while (clock.sleep_until(next, stop)) {
        try {
            pass();
        } catch (const std::exception& e) {
            logging::debug(kTarget, "A background pass failed: {}", e.what());
        }
        next += period;
    }
}

void scan(const LoopServices& services, std::optional<std::string> folder) {
    if (services.start_folder_scan) services.start_folder_scan(std::move(folder));
}

void jittered_rescan(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app, const LoopServices& services,
                     std::stop_token stop) {
    const auto delay = services.rescan_delay ? services.rescan_delay() : random_rescan_delay();
    if (!rt.clock().sleep_for(delay, stop)) return;
    state::AppState& st = app->app_state();
    if (st.busy() != 0) return;
    if (pipeline::daily_quota_active(*st.pipeline(), rt.clock().now_ms())) return;
    scan(services, std::nullopt);
}

void retry_pass(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app, const LoopServices& services,
                std::stop_token stop) {
    state::AppState& st = app->app_state();
    const auto& ctx = st.pipeline();
    const auto expired = pipeline::daily_quota_expire(*ctx, rt.clock().now_ms());
    if (installation_blocked(st)) return;
    if (expired && expired->rescan_on_reset && st.busy() == 0) {
        rt.spawn("jittered-rescan", [&rt, app, services](std::stop_token task_stop) {
            jittered_rescan(rt, app, services, task_stop);
        });
    }
    if (pipeline::daily_quota_active(*ctx, rt.clock().now_ms())) return;
    if (update_waits_for_idle(rt, services, stop)) return;
    // Decisions made under the built-in policy alone stay open: once the service answers, its
    // policy releases them and they are judged again at once (not at the next scan).
    (void)pipeline::fetch_policy_if_provisional(*ctx, stop);
    (void)pipeline::requeue_due_retries(ctx, *st.upload_worker(), now_secs(rt.clock()));
}

void maintenance_pass(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app,
                      const LoopServices& services, std::stop_token stop) {
    state::AppState& st = app->app_state();
    const auto& ctx = st.pipeline();
    (void)pipeline::daily_quota_expire(*ctx, rt.clock().now_ms());
    if (st.busy() != 0) return;
    if (pipeline::daily_quota_active(*ctx, rt.clock().now_ms())) return;
    if (installation_blocked(st)) return;
    if (update_waits_for_idle(rt, services, stop)) return;
    const auto root = settings::default_replay_root(app->settings().get(), app->default_replay_folder());
    if (!root || !util::is_existing_dir(*root)) return;
    const state::AccountFolderSelection selection = state::refresh_account_folders(*app, *root);
    const auto ledger = ctx->ledger;
    const auto now = now_secs(rt.clock());
    const bool unhandled = blocking_test(
        rt,
        [root = *root, selection, ledger, now] {
            return scan::has_unhandled_replay_files(root, selection, *ledger, now);
        },
        stop);
    if (!unhandled) return;
    scan(services, root->string());
}

/// Equal when both are absent, or both name the same path as written: "Accounts/" is "Accounts".
bool same_root(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
    if (!a || !b) return !a && !b;
    return util::same_path(*a, *b);
}

/// Brings the account-folder state in line with a new replay root: walked when it exists,
/// cleared when it does not.
void follow_root_account_folders(state::AppHandle& app, const std::optional<fs::path>& root) {
    if (root && util::is_existing_dir(*root)) {
        (void)state::refresh_account_folders(app, *root);
    } else {
        app.app_state().set_toon_limit_exceeded(std::nullopt);
        app.app_state().set_unselected_folders(std::nullopt);
    }
}

void settings_watch_loop(const std::shared_ptr<state::AppHandle>& app, const LoopServices& services,
                         settings::SettingsSubscription subscription, const settings::Settings& seen,
                         std::stop_token stop) {
    std::optional<fs::path> root = settings::default_replay_root(seen, app->default_replay_folder());
    bool default_folder = !settings::chosen_replay_folder(seen);
    std::optional<std::vector<std::string>> selection = seen.selected_owner_toons;
    while (subscription.changed(stop)) {
        const settings::Settings next = subscription.borrow_and_update();
        const bool next_default_folder = !settings::chosen_replay_folder(next);
        // Back to the default after a chosen folder: the default is looked for now, not taken
        // from a look made before the folder was chosen (none runs while one is set).
        if (next_default_folder && !default_folder) (void)app->default_replay_folder().look();
        std::optional<fs::path> next_root = settings::default_replay_root(next, app->default_replay_folder());
        // While the setting was the default, the default-folder loop may have moved the watch
        // since the last change: a folder chosen now is compared with where the watch is.
        if (default_folder && services.watched_root) root = services.watched_root();
        // While the setting stays the default, its moves are the default-folder loop's, which has
        // moved the watch already; a later change of another setting restarts nothing.
        const bool root_changed = !(default_folder && next_default_folder) && !same_root(next_root, root);
        const bool selection_changed = next.selected_owner_toons != selection;
        default_folder = next_default_folder;
        const std::optional<fs::path> previous_root = std::exchange(root, next_root);
        if (!root_changed && !selection_changed) continue;
        if (root_changed) {
            logging::info(kTarget, "Replay folder changed: {} -> {}", debug_path(previous_root), debug_path(root));
            follow_root_account_folders(*app, root);
            if (services.start_watching) services.start_watching(root);
            app->sync_lobby_poller();
        }
        if (selection_changed) {
            logging::info(kTarget, "Selected Qirn account folders updated: {}",
                          debug_selection(next.selected_owner_toons));
            selection = next.selected_owner_toons;
            // A new root was walked above, already with the current selection.
            if (!root_changed && root && util::is_existing_dir(*root)) (void)state::refresh_account_folders(*app, *root);
            app->emit(state::kWatcherStatusChanged, state::to_json(state::build_watcher_status(app->app_state())));
            app->refresh_tray_status();
        }
        if (root && util::is_existing_dir(*root)) scan(services, root->string());
    }
}

/// One look of the default-folder loop: when the watch moves to the folder found, what follows a
/// new replay root follows it too.
void default_folder_look(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app,
                         const LoopServices& services, std::stop_token stop) {
    const auto looked = runtime::run_blocking(rt, [app] { return app->default_replay_folder().look(); }, stop);
    if (!looked || !services.move_to_default || !services.move_to_default(*looked)) return;
    follow_root_account_folders(*app, looked->folder);
    app->sync_lobby_poller();
    if (looked->folder) scan(services, looked->folder->string());
}

void default_folder_loop(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app,
                         const LoopServices& services, std::stop_token stop) {
    runtime::Clock& clock = rt.clock();
    auto next_look = clock.steady_now() + kDefaultFolderLookPeriod;
    std::optional<fs::path> game_prefix;  // where the game ran at the last test
    while (clock.sleep_for(kGameStartCheckPeriod, stop)) {
        if (settings::chosen_replay_folder(app->settings().get())) {
            game_prefix.reset();
            next_look = clock.steady_now() + kDefaultFolderLookPeriod;
            continue;
        }
        const auto running =
            runtime::run_blocking(rt, [app] { return app->game_folders().running_game_prefix(); }, stop);
        if (!running) continue;  // stopped, or the test failed: the next one tells
        const bool game_started = running->has_value() && *running != game_prefix;
        game_prefix = *running;
        if (!game_started && clock.steady_now() < next_look) continue;
        next_look = clock.steady_now() + kDefaultFolderLookPeriod;
        try {
            default_folder_look(rt, app, services, stop);
        } catch (const std::exception& e) {
            logging::debug(kTarget, "A look for the default replay folder failed: {}", e.what());
        }
    }
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    json::append_debug_quoted(out, text);
    return out;
}

}  // namespace

std::chrono::milliseconds rescan_delay_for(const util::Uuid& uuid) {
    return std::chrono::milliseconds{5000 + static_cast<std::int64_t>(uuid.value() % 40001)};
}

std::chrono::milliseconds random_rescan_delay() { return rescan_delay_for(util::uuid_v4()); }

std::string debug_path(const std::optional<fs::path>& path) {
    if (!path) return "None";
    return fmt::format("Some({})", debug_quoted(path->string()));
}

std::string debug_selection(const std::optional<std::vector<std::string>>& selection) {
    if (!selection) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < selection->size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_quoted((*selection)[i]);
    }
    out += "])";
    return out;
}

runtime::TaskHandle spawn_account_folders_refresh(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                                  fs::path root) {
    return rt.spawn("account-folders", [&rt, app = std::move(app), root = std::move(root)](std::stop_token stop) {
        (void)runtime::run_blocking(
            rt, [app, root] { return state::refresh_account_folders(*app, root); }, stop);
    });
}

runtime::TaskHandle spawn_startup_scan(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                       LoopServices services, fs::path root) {
    return rt.spawn("startup-scan", [&rt, app = std::move(app), services = std::move(services),
                                     root = std::move(root)](std::stop_token stop) {
        if (!rt.clock().sleep_for(kStartupScanDelay, stop)) return;
        scan(services, root.string());
    });
}

runtime::TaskHandle spawn_settings_watch(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                         LoopServices services) {
    settings::SettingsSubscription subscription = app->settings().subscribe();
    // Taken here, not when the task first runs: a change made in between is then still acted on.
    settings::Settings seen = subscription.borrow_and_update();
    return rt.spawn("settings-watch", [app = std::move(app), services = std::move(services),
                                       subscription = std::move(subscription),
                                       seen = std::move(seen)](std::stop_token stop) mutable {
        settings_watch_loop(app, services, std::move(subscription), seen, stop);
    });
}

runtime::TaskHandle spawn_retry_loop(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                     LoopServices services) {
    return rt.spawn("retry-loop", [&rt, app = std::move(app), services = std::move(services)](std::stop_token stop) {
        run_every(rt.clock(), kRetryPeriod, stop, [&] { retry_pass(rt, app, services, stop); });
    });
}

runtime::TaskHandle spawn_default_folder_loop(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                              LoopServices services) {
    return rt.spawn("default-folder-loop",
                    [&rt, app = std::move(app), services = std::move(services)](std::stop_token stop) {
                        default_folder_loop(rt, app, services, stop);
                    });
}

runtime::TaskHandle spawn_maintenance_loop(runtime::Runtime& rt, std::shared_ptr<state::AppHandle> app,
                                           LoopServices services) {
    return rt.spawn("maintenance-loop",
                    [&rt, app = std::move(app), services = std::move(services)](std::stop_token stop) {
                        run_every(rt.clock(), kMaintenancePeriod, stop,
                                  [&] { maintenance_pass(rt, app, services, stop); });
                    });
}

}  // namespace tarvix_uploader_lib::startup
