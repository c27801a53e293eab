/*
 * Turns a folder choice into a running scan in two stages. start_folder_scan settles the root,
 * lists the replay files on the blocking pool and waits for that list, because its length is the
 * answer; it then moves the list into a detached folder_scan_task and returns while the scan goes
 * on. The task takes its activity guard and scan slot from the shared state and hands the files to
 * run_scan. rescan_after_clear_task goes the same way but names no folder, so the current replay
 * root is used.
 */
#include "commands/scan_start.hpp"

#include <filesystem>
#include <utility>

#include "commands/context.hpp"
#include "logging.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "scan/replay_files.hpp"
#include "settings/settings.hpp"
#include "state/account_folders.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::commands {

namespace fs = std::filesystem;

Result<scan::ScanStarted> start_folder_scan(const std::shared_ptr<state::AppHandle>& app,
                                            const std::optional<std::string>& folder,
                                            runtime::CancellationToken stop) {
    std::optional<fs::path> chosen;
    if (folder && !util::trim_white_space(*folder).empty()) {
        // A folder relative to the working folder would be walked from wherever the program
        // started, and its rows would keep paths that name another file from elsewhere.
        if (auto relative = settings::relative_replay_folder_error(*folder)) return Failure{std::move(*relative)};
        chosen = fs::path(*folder);
    } else {
        chosen = current_replay_root(*app);
    }
    if (!chosen) return Failure{"No replay directory specified"};
    if (!util::is_existing_dir(*chosen)) return Failure{"Directory does not exist"};

    state::AppState& state = app->app_state();
    pipeline::PipelineContext& pipeline = *state.pipeline();
    (void)pipeline::daily_quota_clear(pipeline);

    struct Listing {
        bool limit_breached = false;
        std::vector<model::ScanFile> files;
    };
    auto listing = run_blocking(pipeline.runtime, stop, [app, root = *chosen] {
        // The selection is refreshed first because the filter below takes it: files are collected
        // under the whole root, then cut down by the selection.
        const state::AccountFolderSelection selection = state::refresh_account_folders(*app, root);
        Listing out;
        out.limit_breached = selection.toon_limit_exceeded.has_value();
        out.files = state::retain_selected_toon_files(scan::collect_replay_files(root), selection);
        return out;
    });
    if (!listing.ok()) return Failure{listing.error()};
    Listing found = std::move(listing).value();
    // Both conditions are needed: an empty list without a breached limit still starts a scan, over
    // no files.
    if (found.files.empty() && found.limit_breached) return scan::ScanStarted{0};

    // Counted before the list is moved into the closure, after which found.files can no longer be
    // relied on.
    const std::uint64_t total = found.files.size();
    // The closure owns the files and a share of app, so both outlast this call. The task runs
    // under the token it is handed, not under the caller's stop.
    spawn_detached(pipeline.runtime, "folder-scan",
                   [app, files = std::move(found.files)](runtime::CancellationToken task_stop) mutable {
                       folder_scan_task(app, std::move(files), task_stop);
                   });
    return scan::ScanStarted{total};
}

void folder_scan_task(const std::shared_ptr<state::AppHandle>& app, std::vector<model::ScanFile> files,
                      runtime::CancellationToken stop) {
    state::AppState& state = app->app_state();
    const state::ActivityGuard activity = state.begin_activity();
    // Declared after the activity guard and so destroyed before it: the activity outlasts the scan
    // slot.
    const state::RunningScan running = state.begin_scan();
    const scan::ScanOutcome outcome =
        scan::run_scan(std::move(files), state.pipeline(), *state.upload_worker(), running.cancellation(), stop);
    if (outcome.cancelled) {
        logging::info(kLogTarget, "Scan cancelled");
    } else {
        logging::info(kLogTarget, "Scan complete: {}", scan::to_string(outcome.payload));
    }
}

void rescan_after_clear_task(const std::shared_ptr<state::AppHandle>& app, runtime::CancellationToken stop) {
    auto started = start_folder_scan(app, std::nullopt, stop);
    if (!started.ok()) logging::warn(kLogTarget, "Rescan after clearing history failed: {}", started.error());
}

}  // namespace tarvix_uploader_lib::commands
