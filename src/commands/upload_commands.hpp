#pragma once
/// The manual upload commands' preparation: turning the paths the user picked or dropped into
/// replay files, checking one chosen file, and the counters of a single upload.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model/scan_file.hpp"
#include "model/upload.hpp"
#include "scan/scan.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::pipeline {
class PipelineContext;
}

namespace tarvix_uploader_lib::commands {

/// Checks that `path` is an uploadable replay file, reading only metadata: its canonical form
/// ("Cannot open file: {}"), the extension ("Only .StormReplay files can be uploaded"), its
/// metadata ("Cannot read file: {}"), a regular file ("Not a file"), and at most `max_bytes` when
/// that is not 0 ("File is too large ({:.1} MB; limit {:.1} MB)"). Answers the canonical path.
[[nodiscard]] Result<std::filesystem::path> read_replay_file(const std::filesystem::path& path,
                                                             std::uint64_t max_bytes);

/// The replay files of an upload request, oldest first (stable): one path that is no folder is
/// checked as a single file (its error is the answer); otherwise folders are walked and replay
/// files taken when they pass the checks, each file once (by path key), bad paths dropped. No
/// path: "No files selected"; nothing found: "No .StormReplay files found in directory" when a
/// folder was given, else "Only .StormReplay files can be uploaded". Blocking.
[[nodiscard]] Result<std::vector<model::ScanFile>> collect_upload_paths(const std::vector<std::string>& paths,
                                                                        std::uint64_t max_bytes);

/// The counters of a single upload's outcome (a RateLimited outcome under an active daily quota
/// counts as deferred, with the quota's reset time and message).
[[nodiscard]] scan::ScanCompletePayload summarize_single_result(const model::UploadResult& result,
                                                                const pipeline::PipelineContext& ctx);

/// "No .StormReplay files found in directory".
[[nodiscard]] std::string_view no_replays_in_directory();

}  // namespace tarvix_uploader_lib::commands
