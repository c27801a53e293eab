#pragma once
/// Starting a background scan of a replay folder: the one way the start-up, the settings watcher
/// and the periodic loops start scans. Settles the folder, lifts a daily-quota stop, refreshes the
/// account folders, counts the replay files on the blocking pool and runs the scan as a task of
/// its own that holds an activity guard and the state's scan slot.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "state/app_handle.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::startup {

inline constexpr std::string_view kNoReplayDirectory = "No replay directory specified";
inline constexpr std::string_view kDirectoryMissing = "Directory does not exist";

/// Starts the scan of `folder` (none or blank: the replay root of the settings) and answers the
/// number of files it takes, or the text why nothing was started. Never waits for the scan.
[[nodiscard]] Result<std::uint64_t> start_folder_scan(runtime::Runtime& rt, const std::shared_ptr<state::AppHandle>& app,
                                                      const std::optional<std::string>& folder,
                                                      runtime::CancellationToken stop = {});

}  // namespace tarvix_uploader_lib::startup
