#include "startup/setup.hpp"

#include <algorithm>
#include <functional>
#include <system_error>
#include <utility>

#include "auth.hpp"
#include "commands/scan_start.hpp"
#include "desktop/launcher_repair.hpp"
#include "desktop/installer.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_manager.hpp"
#include "desktop/update_tasks.hpp"
#include "env.hpp"
#include "lobby/poller.hpp"
#include "lobby/scout.hpp"
#include "logging.hpp"
#include "pipeline/context.hpp"
#include "platform/known_folders.hpp"
#include "platform/window.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "shell/shell.hpp"
#include "startup/app_state_builder.hpp"
#include "startup/common.hpp"
#include "util/files.hpp"
#include "watcher/save_enrichment.hpp"
#include "state/app_state.hpp"
#include "state/watcher_status.hpp"
#include "state/window_bounds.hpp"
#include "watcher/game_process.hpp"
#include "watcher/watcher.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

namespace fs = std::filesystem;

/// How deep the data folder's own files are made private at start: its files, and those of its
/// log folder.
constexpr int kDataFolderLevels = 2;

/// What starts one update check and download as a task nobody waits for; nothing without an
/// updater. With `notice` (the user asked from the tray) its outcome is shown as a notice; the
/// check the service's upgrade demand starts stays quiet.
std::function<void()> update_check_starter(runtime::Runtime& rt, std::shared_ptr<desktop::UpdateManager> updates,
                                           std::shared_ptr<desktop::UpdateHost> host, bool notice) {
    if (!updates || !host) return {};
    return [&rt, updates = std::move(updates), host = std::move(host), notice] {
        try {
            rt.spawn("update-check", [updates, host, notice](std::stop_token stop) {
                if (notice) {
                    desktop::tray_check_for_updates(*updates, *host, stop);
                } else {
                    (void)updates->check_and_download(*host, stop);
                }
            });
        } catch (const std::system_error& e) {
            logging::warn(kTarget, "Update check could not start: {}", e.what());
        }
    };
}

/// What the tray's menu asks of the shell.
class TrayShellActions final : public desktop::TrayActions {
public:
    TrayShellActions(std::weak_ptr<shell::Shell> shell, std::weak_ptr<ProgramHandle> app,
                     std::function<void()> start_update_check)
        : shell_(std::move(shell)), app_(std::move(app)), start_update_check_(std::move(start_update_check)) {}
    void show_main_window() override {
        if (auto app = app_.lock()) desktop::show_main_window(app->main_window());
    }
    void emit(std::string_view event, const json::Value& payload) override {
        if (auto app = app_.lock()) app->emit(event, payload);
    }
    void start_update_check() override {
        if (start_update_check_) start_update_check_();
    }
    void exit_app(int code) override {
        if (auto s = shell_.lock()) s->exit(code);
    }

private:
    std::weak_ptr<shell::Shell> shell_;
    std::weak_ptr<ProgramHandle> app_;
    std::function<void()> start_update_check_;
};

/// Builds the tray and, once it exists, registers it, its refresh and the question whether the
/// desktop's tray shows it; the error text otherwise.
std::string build_tray(shell::Shell& shell, SetupContext& ctx) {
    if (ctx.headless) return "the headless shell has no tray";
    auto built = desktop::TrayIcon::build(
        std::make_shared<TrayShellActions>(shell.weak_from_this(), ctx.app,
                                           update_check_starter(ctx.app->runtime(), ctx.updates, ctx.update_host, true)));
    if (!built.ok()) return built.error();
    std::shared_ptr<desktop::TrayIcon> tray = std::move(built).value();
    shell.manage(tray);
    ctx.app->set_tray([weak_app = std::weak_ptr<ProgramHandle>(ctx.app), weak_tray = std::weak_ptr(tray)] {
        auto app = weak_app.lock();
        auto icon = weak_tray.lock();
        if (!app || !icon) return;
        icon->refresh([&app] {
            const state::AppState& st = app->app_state();
            desktop::TrayReading reading{state::build_watcher_status(st), std::nullopt};
            if (auto stats = st.pipeline()->ledger->stats(); stats.ok()) reading.uploaded_today = stats.value().today;
            return reading;
        });
    }, [weak_tray = std::weak_ptr(tray)] {
        auto icon = weak_tray.lock();
        return icon && icon->shown();
    });
    ctx.app->refresh_tray_status();
    return {};
}

LoopServices loop_services(SetupContext& ctx, const std::shared_ptr<watcher::ReplayWatcher>& replay_watcher) {
    runtime::Runtime& rt = ctx.app->runtime();
    LoopServices services;
    services.start_folder_scan = [&rt, weak = std::weak_ptr<ProgramHandle>(ctx.app)](std::optional<std::string> folder) {
        auto app = weak.lock();
        if (app) (void)commands::start_folder_scan(app, folder, rt.shutdown_token());
    };
    services.start_watching = [weak = std::weak_ptr(replay_watcher)](const std::optional<fs::path>& root) {
        if (auto w = weak.lock()) w->start_watching(root);
    };
    services.watched_root = [weak = std::weak_ptr(replay_watcher)]() -> std::optional<fs::path> {
        if (auto w = weak.lock()) return w->root();
        return std::nullopt;
    };
    services.move_to_default = [weak = std::weak_ptr(replay_watcher)](const settings::DefaultReplayFolder& looked) {
        auto w = weak.lock();
        return w && w->move_to_default(looked);
    };
    // A dry run installs nothing, so a download made there must not hold the rescans back.
    if (!env::dry_run_enabled()) {
        services.install_due = [updates = ctx.updates] { return updates && updates->install_due(); };
    }
    services.game_running = [] { return watcher::is_game_running(); };
    services.rescan_delay = random_rescan_delay;
    return services;
}

}  // namespace

bool started_at_login(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), kAutostartArg) != args.end();
}

WindowAction decide_main_window(bool login_start, bool run_in_background, bool tray_built, bool tray_shown,
                                const std::function<bool()>& game_running) {
    if (login_start && run_in_background && tray_built) {
        return tray_shown ? WindowAction::KeepHidden : WindowAction::AwaitTray;
    }
    if (!tray_built || !tray_shown) return WindowAction::Show;
    const bool running = game_running && game_running();
    if (!running) return WindowAction::Show;
    return run_in_background ? WindowAction::KeepHidden : WindowAction::ShowUnfocused;
}

runtime::TaskHandle spawn_login_tray_wait(runtime::Runtime& rt, std::chrono::milliseconds wait,
                                          std::function<void()> decide) {
    return rt.spawn("login-tray-wait", [&rt, wait, decide = std::move(decide)](runtime::CancellationToken stop) {
        if (rt.clock().sleep_for(wait, stop)) decide();
    });
}

void finish_login_tray_wait(state::AppHandle& app) {
    if (app.tray_available()) {
        logging::info(kTarget, "Started via OS autostart; keeping main window in system tray");
        return;
    }
    logging::warn(kTarget, "No system tray appeared within {} s of the start at login; showing the main window",
                  std::chrono::duration_cast<std::chrono::seconds>(kLoginTrayWait).count());
    desktop::show_main_window(app.main_window());
}

bool startup_scan_allowed(const std::optional<std::string>& origin_key, const std::optional<fs::path>& root) {
    if (origin_key && !env::startup_scan_requested()) return false;
    return root && util::is_existing_dir(*root);
}

void setup_app(shell::Shell& shell, SetupContext& ctx) {
    ProgramHandle& app = *ctx.app;
    runtime::Runtime& rt = app.runtime();
    const bool dry_run = env::dry_run_enabled();

    // 1-3: data folder, log file, banner. The folder holds the ledger, the log and the settings,
    // which tell what the user plays: only the user may enter it, also when an older version
    // made it (and its log folder) open to everyone.
    const fs::path data_dir = platform::resolve_app_data_dir(app.known_folders());
    const std::optional<std::string> data_dir_failure = util::make_private_dir(data_dir, kDataFolderLevels);
    app.set_data_dir(data_dir);
    logging::init_logging(data_dir);
    logging::log_startup_banner(auth::kClientVersion, dry_run, ctx.origin_key);
    if (data_dir_failure) logging::warn(kTarget, "Could not create {}: {}", data_dir.string(), *data_dir_failure);

    // 4-5: settings and the start-at-login entry.
    if (dry_run && ctx.autostart) {
        logging::info(kTarget,
                      "DRY-RUN: the start-at-login entry is kept in {}; the desktop's autostart entry, the "
                      "launchers and the Desktop are left as they are",
                      ctx.autostart->location().string());
    }
    auto settings_service = settings::SettingsService::load(settings::settings_store_opener(data_dir), ctx.autostart);
    shell.manage(settings_service);
    (void)settings_service->apply_launch_on_startup();

    // 6: the shared state.
    AssemblyOptions options;
    options.dry_run = dry_run;
    options.origin_key = ctx.origin_key;
    options.data_dir = data_dir;
    options.history_dir = platform::app_data_dir_without_fallback(app.known_folders());
    options.runtime = &rt;
    shell.manage(build_app_state(ctx.app, options));

    // The subsystems the later steps start: the lobby poller, the folder watcher, the updater's
    // one-off check (also started by "upgrade-required" and the tray).
    auto enrichment =
        watcher::make_save_file_enrichment(watcher::LobbyEnrichment{ctx.app, &rt, lobby::match_lobby_players});
    auto poller = std::make_shared<lobby::LobbyPoller>(lobby::LobbyPollerParts{
        ctx.app, &rt, app.app_state().pipeline()->api, [] { return watcher::is_game_running(); }, enrichment});
    shell.manage(poller);
    app.set_lobby_poller([weak = std::weak_ptr(poller)] {
        if (auto p = weak.lock()) p->sync();
    });
    auto replay_watcher = watcher::ReplayWatcher::create(watcher::WatcherServices::for_app(
        ctx.app,
        [weak = std::weak_ptr<ProgramHandle>(ctx.app)](const std::string& folder, runtime::CancellationToken stop) {
            if (auto a = weak.lock()) (void)commands::start_folder_scan(a, folder, stop);
        }));
    shell.manage(replay_watcher);
    app.set_update_check(update_check_starter(rt, ctx.updates, ctx.update_host, false));
    const LoopServices loops = loop_services(ctx, replay_watcher);

    // 7: the tray. Built whenever there is a display; the desktop's tray may come later.
    const std::string tray_error = build_tray(shell, ctx);
    if (!tray_error.empty()) {
        logging::warn(kTarget, "System tray unavailable ({}); window close will exit instead of hiding to tray",
                      tray_error);
    }

    // 8-9: the main window.
    state::restore_window_bounds(app);
    const bool login_start = started_at_login(ctx.args);
    switch (decide_main_window(login_start, app.settings().get().run_in_background, tray_error.empty(),
                               app.tray_available(), loops.game_running)) {
        case WindowAction::KeepHidden:
            if (login_start) logging::info(kTarget, "Started via OS autostart; keeping main window in system tray");
            break;
        case WindowAction::AwaitTray:
            logging::info(kTarget, "Started via OS autostart; waiting up to {} s for the system tray",
                          std::chrono::duration_cast<std::chrono::seconds>(kLoginTrayWait).count());
            try {
                ctx.tasks.push_back(spawn_login_tray_wait(
                    rt, kLoginTrayWait,
                    [weak_shell = shell.weak_from_this(), weak_app = std::weak_ptr<ProgramHandle>(ctx.app)] {
                        if (auto s = weak_shell.lock()) {
                            s->post([weak_app] {
                                if (auto a = weak_app.lock()) finish_login_tray_wait(*a);
                            });
                        }
                    }));
            } catch (const std::system_error& e) {
                // Without the wait the window is decided now, never left hidden with no icon.
                logging::warn(kTarget, "Could not wait for the system tray: {}", e.what());
                finish_login_tray_wait(app);
            }
            break;
        case WindowAction::Show:
            desktop::show_main_window(app.main_window());
            break;
        case WindowAction::ShowUnfocused:
            desktop::show_main_window_unfocused(app.main_window());
            break;
    }

    // 10-12: account folders, watcher, lobby poller.
    const std::optional<fs::path> root = settings::default_replay_root(app.settings().get(), app.default_replay_folder());
    if (root && util::is_existing_dir(*root)) ctx.tasks.push_back(spawn_account_folders_refresh(rt, ctx.app, *root));
    replay_watcher->start_watching(root);
    app.sync_lobby_poller();

    // 13-16: start-up scan, settings watcher, periodic loops (the default-folder loop among them).
    if (startup_scan_allowed(ctx.origin_key, root)) ctx.tasks.push_back(spawn_startup_scan(rt, ctx.app, loops, *root));
    ctx.tasks.push_back(spawn_settings_watch(rt, ctx.app, loops));
    ctx.tasks.push_back(spawn_retry_loop(rt, ctx.app, loops));
    ctx.tasks.push_back(spawn_maintenance_loop(rt, ctx.app, loops));
    ctx.tasks.push_back(spawn_default_folder_loop(rt, ctx.app, loops));

    // 17-18: outside dry-run mode, launcher repair and the updater's tasks. A dry run of the
    // installed copy would otherwise rewrite the user's launchers and delete an old copy.
    const std::optional<fs::path> executable = desktop::current_executable();
    if (!dry_run) desktop::start_launcher_repair(rt, app.known_folders(), executable);
    if (!dry_run && ctx.updates && ctx.update_host) {
        desktop::UpdateCleanupSettings cleanup;
        if (executable) cleanup.folders.push_back(executable->parent_path());
        desktop::spawn_update_tasks(rt, ctx.updates, ctx.update_host, std::move(cleanup));
    }
}

void stop_background_work(shell::Shell& shell) {
    if (auto w = shell.try_state<watcher::ReplayWatcher>()) w->stop();
    if (auto st = shell.try_state<state::AppState>()) {
        auto notifier = st->watcher.debouncer.exchange(nullptr);
        notifier.reset();
    }
}

}  // namespace tarvix_uploader_lib::startup
