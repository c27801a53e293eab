#include "startup/setup.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "auth.hpp"
#include "env.hpp"
#include "logging.hpp"
#include "platform/known_folders.hpp"
#include "platform/window.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "shell/shell.hpp"
#include "startup/app_state_builder.hpp"
#include "state/account_folders.hpp"
#include "state/app_state.hpp"
#include "state/window_bounds.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib";
namespace fs = std::filesystem;

bool is_existing_dir(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

bool started_at_login(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), kAutostartArg) != args.end();
}

WindowAction decide_main_window(bool login_start, bool run_in_background, bool tray_available,
                                const std::function<bool()>& game_running) {
    if (!tray_available) return WindowAction::Show;
    if (login_start && run_in_background) return WindowAction::KeepHidden;
    const bool running = game_running && game_running();
    if (!running) return WindowAction::Show;
    return run_in_background ? WindowAction::KeepHidden : WindowAction::ShowUnfocused;
}

bool startup_scan_allowed(const std::optional<std::string>& origin_key, const std::optional<fs::path>& root) {
    if (origin_key && !env::startup_scan_requested()) return false;
    return root && is_existing_dir(*root);
}

void show_main_window(state::AppHandle& app) {
    platform::Window* window = app.main_window();
    if (window == nullptr) return;
    window->unminimize();
    window->show();
    window->set_focus();
}

void show_main_window_unfocused(state::AppHandle& app) {
    if (platform::Window* window = app.main_window()) window->show();
}

void setup_app(shell::Shell& shell, SetupContext& ctx) {
    ProgramHandle& app = *ctx.app;
    runtime::Runtime& rt = app.runtime();
    const bool dry_run = env::dry_run_enabled();

    // 1-3: data folder, log file, banner.
    const fs::path data_dir = platform::resolve_app_data_dir(app.known_folders());
    app.set_data_dir(data_dir);
    logging::init_logging(data_dir);
    logging::log_startup_banner(auth::kClientVersion, dry_run, ctx.origin_key);

    // 4-5: settings and the start-at-login entry.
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

    // 7: the tray.
    if (ctx.services.build_tray) {
        const std::string error = ctx.services.build_tray(app);
        if (!error.empty()) {
            logging::warn(kTarget, "System tray unavailable ({}); window close will exit instead of hiding to tray",
                          error);
        }
    }

    // 8-9: the main window.
    state::restore_window_bounds(app);
    const settings::Settings for_window = app.settings().get();
    const bool login_start = started_at_login(ctx.args);
    switch (decide_main_window(login_start, for_window.run_in_background, app.tray_available(),
                               ctx.services.loops.game_running)) {
        case WindowAction::KeepHidden:
            if (login_start) logging::info(kTarget, "Started via OS autostart; keeping main window in system tray");
            break;
        case WindowAction::Show:
            show_main_window(app);
            break;
        case WindowAction::ShowUnfocused:
            show_main_window_unfocused(app);
            break;
    }

    // 10-12: account folders, watcher, lobby poller.
    const std::optional<fs::path> root = settings::default_replay_root(app.settings().get(), app.known_folders());
    if (root && is_existing_dir(*root)) (void)state::refresh_account_folders(app, *root);
    if (ctx.services.loops.start_watching) ctx.services.loops.start_watching(root);
    app.sync_lobby_poller();

    // 13-16: start-up scan, settings watcher, periodic loops.
    if (startup_scan_allowed(ctx.origin_key, root)) {
        ctx.tasks.push_back(spawn_startup_scan(rt, ctx.app, ctx.services.loops, *root));
    }
    ctx.tasks.push_back(spawn_settings_watch(rt, ctx.app, ctx.services.loops));
    ctx.tasks.push_back(spawn_retry_loop(rt, ctx.app, ctx.services.loops));
    ctx.tasks.push_back(spawn_maintenance_loop(rt, ctx.app, ctx.services.loops));

    // 17-18: shortcut repair and, outside dry-run mode, the updater.
    if (ctx.services.start_shortcut_repair) ctx.services.start_shortcut_repair();
    if (!dry_run && ctx.services.spawn_update_tasks) ctx.services.spawn_update_tasks(app);
}

}  // namespace tarvix_uploader_lib::startup
