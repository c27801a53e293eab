#pragma once
/// Starting a folder scan: the one way every scan begins (the scan_directory command, the retry of
/// failed uploads, the rescan after the history was cleared, the watcher when the missing replay
/// folder appears, and the start-up, hourly and settings-change rescans).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/scan_file.hpp"
#include "runtime/runtime.hpp"
#include "scan/scan.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::commands {

/// Chooses the folder (`folder` when it is not blank, taken as given; else the replay root of the
/// current settings: "No replay directory specified" when there is none), refuses a folder that
/// does not exist ("Directory does not exist"), lifts a daily-quota stop, refreshes the
/// account-folder selection, lists the selected replay files on the blocking pool, and starts
/// `folder_scan_task` over them, answering the number of files. When the account-folder limit is
/// breached and no file is left, answers 0 and starts nothing. Waits for the listing (cut short
/// by `stop`), never for the scan. Needs the shared state registered behind `app`.
[[nodiscard]] Result<scan::ScanStarted> start_folder_scan(const std::shared_ptr<state::AppHandle>& app,
                                                          const std::optional<std::string>& folder,
                                                          runtime::CancellationToken stop = {});

/// The scan itself: holds an activity guard and the scan slot while `run_scan` goes over `files`,
/// then logs "Scan complete: {}" or "Scan cancelled".
void folder_scan_task(const std::shared_ptr<state::AppHandle>& app, std::vector<model::ScanFile> files,
                      runtime::CancellationToken stop);

/// The rescan after the history was cleared: a scan of the replay root; a refusal is logged as
/// the warning "Rescan after clearing history failed: {}".
void rescan_after_clear_task(const std::shared_ptr<state::AppHandle>& app, runtime::CancellationToken stop);

}  // namespace tarvix_uploader_lib::commands
