/*
 * Settles which folder to scan, gathers its replay files and hands them to a background task.
 * start_folder_scan runs every check that can refuse the request first, then refreshes the account
 * selection, and that selection filters the files collected on the blocking pool. The caller waits
 * for the collection but not for the scan, which folder_scan_task runs and whose outcome goes only
 * to the log.
 */
#include "startup/folder_scan.hpp"

#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "scan/replay_files.hpp"
#include "scan/scan.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "state/account_folders.hpp"
#include "state/app_state.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::commands";
namespace fs = std::filesystem;

void folder_scan_task(const std::shared_ptr<state::AppHandle>& app, std::vector<scan::ScanFile> files,
                      std::stop_token stop) {
    state::AppState& st = app->app_state();
    // Declared before the scan slot, so it is destroyed after it: the activity still counts while
    // the slot is being released.
    state::ActivityGuard guard = st.begin_activity();
    state::RunningScan running = st.begin_scan();
    const scan::ScanOutcome outcome =
        scan::run_scan(std::move(files), st.pipeline(), *st.upload_worker(), running.cancellation(), stop);
    if (outcome.cancelled) {
        logging::info(kTarget, "Scan cancelled");
    } else {
        logging::info(kTarget, "Scan complete: {}", scan::to_string(outcome.payload));
    }
}

}  // namespace

Result<std::uint64_t> start_folder_scan(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app,
                                        const std::optional<std::string>& folder, runtime::CancellationToken stop) {
    fs::path root;
    // Trimming only decides whether the text is blank; a folder that is given is used as written,
    // spaces included.
    if (folder && !util::trim_white_space(*folder).empty()) {
        root = fs::path(*folder);
    } else {
        auto configured = settings::default_replay_root(app->settings().get(), app->known_folders());
        if (!configured) return Failure{std::string(kNoReplayDirectory)};
        root = std::move(*configured);
    }
    std::error_code ec;
    // With an error code the test does not throw, so a folder that cannot be examined is answered
    // as missing too.
    if (!fs::is_directory(root, ec)) return Failure{std::string(kDirectoryMissing)};

    state::AppState& st = app->app_state();
    (void)pipeline::daily_quota_clear(*st.pipeline());
    const state::AccountFolderSelection selection = state::refresh_account_folders(*app, root);

    std::vector<scan::ScanFile> files;
    try {
        // The job holds its own copies of root and selection, so it does not depend on this call's
        // locals if the wait ends early.
        auto collected = rt.spawn_blocking([root, selection] {
                               return scan::collect_selected_replay_files(
                                   root, [&selection](std::vector<scan::ScanFile> all) {
                                       return state::retain_selected_toon_files(std::move(all), selection);
                                   });
                           })
                             .wait(stop);
        if (!collected) return Failure{"task was cancelled"};
        files = std::move(*collected);
    } catch (const std::exception& e) {
        return Failure{std::string("task panicked: ") + e.what()};
    }
    // Without the exceeded limit, an empty list still starts a task, which logs its outcome.
    if (files.empty() && selection.toon_limit_exceeded) return std::uint64_t{0};
    // Counted before the list is moved into the task.
    const auto total = static_cast<std::uint64_t>(files.size());
    rt.spawn("folder-scan", [app, files = std::move(files)](std::stop_token task_stop) mutable {
        folder_scan_task(app, std::move(files), task_stop);
    });
    return total;
}

}  // namespace tarvix_uploader_lib::startup
