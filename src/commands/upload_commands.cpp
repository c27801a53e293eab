// The manual upload commands: upload_paths (counters) and manual_upload (history entries). One
// replay file goes to the priority queue as a single job; several files, or a folder, run as a
// scan whose jobs go to the normal queue.

#include "commands/upload_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_set>

#include "commands/bodies.hpp"
#include "ledger/path_key.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "pipeline/policy_cache.hpp"
#include "pipeline/replay_file.hpp"
#include "pipeline/worker.hpp"
#include "scan/replay_files.hpp"
#include "state/account_folders.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "util/files.hpp"
#include "util/random.hpp"

namespace tarvix_uploader_lib::commands {

namespace fs = std::filesystem;

namespace {

// A megabyte is 1024 * 1024 bytes here, so a limit of 52428800 bytes is shown as 50.0 MB.
constexpr double kBytesPerMb = 1048576.0;

/// The single road: one job on the priority queue, waited for without a time limit.
Result<model::UploadResult> upload_single(const state::AppState& state, const fs::path& path,
                                          runtime::CancellationToken stop) {
    // The file goes in by path alone; the job's two optional fields stay empty.
    auto reply = pipeline::enqueue_upload(*state.upload_worker(), pipeline::UploadJob{path, std::nullopt, std::nullopt},
                                          /*priority=*/true);
    // The caller's stop token can end the wait. An empty optional is reported as kWorkerStopped,
    // whatever ended the wait.
    std::optional<model::UploadResult> result = reply.wait(stop);
    if (!result) return Failure{std::string(pipeline::kWorkerStopped)};
    return std::move(*result);
}

/// The scan road over files already chosen: the account-folder check, then one scan pass while
/// an activity guard is held (the caller's, when it holds one already). Cancelled: "Upload
/// cancelled". With `files_given`, an empty selection is "No .StormReplay files found in
/// directory" and the number of files scanned is stored there.
Result<scan::ScanOutcome> upload_as_scan(state::AppHandle& app, std::vector<model::ScanFile> files,
                                         runtime::CancellationToken stop, std::size_t* files_given = nullptr,
                                         const state::ActivityGuard* held_activity = nullptr) {
    // This comes before the activity guard and begin_scan, so a refused selection returns without
    // a scan having been started.
    auto selected = state::check_folder_selection(app, std::move(files));
    if (!selected.ok()) return Failure{selected.error()};
    std::vector<model::ScanFile> chosen = std::move(selected).value();
    // The count is taken after the folder check and before run_scan takes the vector over. Without
    // files_given an empty selection is no error and goes on into the scan.
    if (files_given != nullptr) {
        *files_given = chosen.size();
        if (chosen.empty()) return Failure{std::string(no_replays_in_directory())};
    }
    state::AppState& state = app.app_state();
    // Declared before the running scan and therefore destroyed after it: the activity lasts until
    // the scan has ended. It stays empty when the caller already holds a guard.
    std::optional<state::ActivityGuard> activity;
    if (held_activity == nullptr) activity.emplace(state.begin_activity());
    // The scan can be stopped from two sides: through the cancellation of this RunningScan and
    // through the command's own stop token. Both go to run_scan.
    const state::RunningScan running = state.begin_scan();
    scan::ScanOutcome outcome =
        scan::run_scan(std::move(chosen), state.pipeline(), *state.upload_worker(), running.cancellation(), stop);
    // A cancelled scan gives up its payload, so counters of files handled before the stop are not
    // reported.
    if (outcome.cancelled) return Failure{"Upload cancelled"};
    return outcome;
}

}  // namespace

std::string_view no_replays_in_directory() { return "No .StormReplay files found in directory"; }

// The checks run from the path to the size, and the first that fails gives the message. The caller
// must go on with the returned path, since that is the one that was checked.
Result<fs::path> read_replay_file(const fs::path& path, std::uint64_t max_bytes) {
    std::error_code ec;
    // Resolving links also requires the file to exist. The extension is then tested on the target:
    // a link named a.StormReplay that points to b.txt is refused.
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return Failure{fmt::format("Cannot open file: {}", pipeline::os_error_text(ec.value()))};
    if (!scan::is_storm_replay(canonical)) return Failure{"Only .StormReplay files can be uploaded"};
    const fs::file_status status = fs::status(canonical, ec);
    if (ec) return Failure{fmt::format("Cannot read file: {}", pipeline::os_error_text(ec.value()))};
    if (!fs::is_regular_file(status)) return Failure{"Not a file"};
    const std::uintmax_t size = fs::file_size(canonical, ec);
    if (ec) return Failure{fmt::format("Cannot read file: {}", pipeline::os_error_text(ec.value()))};
    // A file of exactly max_bytes passes. With a limit of 10485760, a file of 11010048 bytes fails
    // as "10.5 MB; limit 10.0 MB".
    if (max_bytes != 0 && size > max_bytes) {
        return Failure{fmt::format("File is too large ({:.1f} MB; limit {:.1f} MB)", static_cast<double>(size) / kBytesPerMb,
                                   static_cast<double>(max_bytes) / kBytesPerMb)};
    }
    return canonical;
}

Result<std::vector<model::ScanFile>> collect_upload_paths(const std::vector<std::string>& paths,
                                                          std::uint64_t max_bytes) {
    if (paths.empty()) return Failure{"No files selected"};
    // A single path that does not exist also lands here, so the user gets its exact error. In the
    // loop below the same path would be dropped silently.
    if (paths.size() == 1 && !util::is_existing_dir(paths.front())) {
        auto file = read_replay_file(paths.front(), max_bytes);
        if (!file.ok()) return Failure{file.error()};
        // scan_file_of gives 0 for what the metadata cannot tell.
        return std::vector<model::ScanFile>{scan::scan_file_of(file.value())};
    }

    std::vector<model::ScanFile> files;
    // Keys of the files taken so far, shared by folders and single files: a replay picked by
    // itself and again through its folder is added once.
    std::unordered_set<std::string> keys;
    bool folder_given = false;
    for (const std::string& text : paths) {
        const fs::path path(text);
        std::error_code ec;
        const fs::file_status status = fs::status(path, ec);
        if (ec || !fs::exists(status)) continue;
        if (fs::is_directory(status)) {
            folder_given = true;
            // Files given singly are keyed by their canonical path, so the folder is made
            // canonical as well before the walk; otherwise one file reached by two spellings could
            // get two keys. If that fails, the folder is walked as given.
            fs::path folder = fs::canonical(path, ec);
            if (ec) folder = path;
            // max_bytes is not applied to files found by the walk; only paths given singly pass
            // through read_replay_file.
            for (model::ScanFile& file : scan::collect_replay_files(folder)) {
                if (keys.insert(ledger::path_key(file.path)).second) files.push_back(std::move(file));
            }
            continue;
        }
        if (!scan::is_storm_replay(path)) continue;
        // read_replay_file has already found a regular file there.
        auto checked = read_replay_file(path, max_bytes);
        if (!checked.ok()) continue;
        if (keys.insert(ledger::path_key(checked.value())).second) files.push_back(scan::scan_file_of(checked.value()));
    }
    // Files with the same modification time keep the order in which they were collected.
    std::stable_sort(files.begin(), files.end(),
                     [](const model::ScanFile& a, const model::ScanFile& b) { return a.modified_ms < b.modified_ms; });
    // Dropped paths show up only here, when nothing at all is left. One good file among several
    // bad ones is a success.
    if (files.empty()) {
        if (folder_given) return Failure{std::string(no_replays_in_directory())};
        return Failure{"Only .StormReplay files can be uploaded"};
    }
    return files;
}

// The one file adds 1 to a single counter, chosen by its status. The context is needed only for a
// rate-limited result, to see whether a daily quota is active.
scan::ScanCompletePayload summarize_single_result(const model::UploadResult& result,
                                                  const pipeline::PipelineContext& ctx) {
    scan::ScanCompletePayload counters;
    counters.processed = 1;
    counters.total = 1;
    using Kind = model::UploadStatusKind;
    // Queued counts as uploaded and InFlight as a duplicate, so neither is shown to the user as an
    // error.
    switch (result.tarvix_status.kind()) {
        case Kind::Queued:
        case Kind::Success: counters.uploaded = 1; break;
        case Kind::Duplicate:
        case Kind::InFlight: counters.duplicates = 1; break;
        case Kind::Skipped: counters.skipped = 1; break;
        case Kind::RateLimited:
            // Without an active daily quota there is no reset time to report, and the rate limit
            // counts as an error.
            if (const auto quota = pipeline::daily_quota_now(ctx)) {
                counters.quota_deferred = 1;
                counters.quota_reached = true;
                counters.quota_reset_at_ms = quota->reset_at_ms;
                counters.quota_message = quota->message;
            } else {
                counters.errors = 1;
            }
            break;
        default: counters.errors = 1; break;
    }
    return counters;
}

Answer upload_paths(CommandContext& ctx, const std::vector<std::string>& paths) {
    // Decided from the request and not from the number of files found: a folder that holds one
    // replay, or the same file given twice, still runs as a scan.
    const bool single_road = paths.size() == 1 && !util::is_existing_dir(paths.front());
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    pipeline::PipelineContext& pipeline = *state->pipeline();
    (void)pipeline::daily_quota_clear(pipeline);
    // The policy is refreshed before the files are collected, because its size limit decides which
    // of them are accepted.
    const std::uint64_t max_bytes = pipeline::refresh_cutoff_policy(pipeline, ctx.stop).maxFileSizeBytes;

    // The lambda holds its own copies of the paths and the limit, so the walk does not refer to
    // this command's arguments.
    auto collected = run_blocking(pipeline.runtime, ctx.stop,
                                  [paths, max_bytes] { return collect_upload_paths(paths, max_bytes); });
    // Two results are nested: the outer one fails when the blocking run itself does, the inner one
    // carries the message of collect_upload_paths. Both must be checked before the files are moved
    // out.
    if (!collected.ok()) return Failure{collected.error()};
    if (!collected.value().ok()) return Failure{collected.value().error()};
    std::vector<model::ScanFile> files = std::move(collected).value().value();

    // The path is looked at again inside collect_upload_paths and may have become a folder since;
    // the size test sends any other number of files to the scan.
    if (single_road && files.size() == 1) {
        auto result = upload_single(*state, files.front().path, ctx.stop);
        if (!result.ok()) return Failure{result.error()};
        return scan::to_json(summarize_single_result(result.value(), pipeline));
    }
    auto outcome = upload_as_scan(*app, std::move(files), ctx.stop);
    if (!outcome.ok()) return Failure{outcome.error()};
    return scan::to_json(outcome.value().payload);
}

Answer manual_upload(CommandContext& ctx, const std::string& file_path) {
    const fs::path path(file_path);
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Tested before the program's state is asked for, so a wrong path is named even when the
    // program is not ready.
    if (ec || !fs::exists(status)) return Failure{"File or directory does not exist"};
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    pipeline::PipelineContext& pipeline = *state->pipeline();
    (void)pipeline::daily_quota_clear(pipeline);

    if (fs::is_directory(status)) {
        // Held for the whole command, the walk included.
        const state::ActivityGuard activity = state->begin_activity();
        auto listed = run_blocking(pipeline.runtime, ctx.stop, [path] { return scan::collect_replay_files(path); });
        if (!listed.ok()) return Failure{listed.error()};
        std::size_t files_given = 0;
        // Passing the guard keeps upload_as_scan from beginning a second activity. files_given
        // makes an empty folder an error and brings back the count for the summary entry.
        auto outcome = upload_as_scan(*app, std::move(listed).value(), ctx.stop, &files_given, &activity);
        if (!outcome.ok()) return Failure{outcome.error()};
        // Only the last result of the scan is answered, as an array of one entry, however many
        // files were uploaded.
        if (outcome.value().last_result) {
            return json::Value(json::Array{model::serialize_upload_result(*outcome.value().last_result)});
        }
        // Every file was settled before any upload (already known, skipped): one summary entry.
        model::UploadResult summary;
        summary.id = util::uuid_v4_string();
        // The count is the one left after the account-folder check, so 12 chosen files read "12
        // replays".
        summary.file_name = fmt::format("{} replays", files_given);
        summary.tarvix_status = model::UploadStatus::duplicate();
        summary.uploaded_at = pipeline.clock.now();
        summary.batch_mode = true;
        return json::Value(json::Array{model::serialize_upload_result(summary)});
    }

    // Only the single-file road needs the size limit; the folder road above returns without
    // refreshing the policy.
    const std::uint64_t max_bytes = pipeline::refresh_cutoff_policy(pipeline, ctx.stop).maxFileSizeBytes;
    auto checked = read_replay_file(path, max_bytes);
    if (!checked.ok()) return Failure{checked.error()};
    auto result = upload_single(*state, checked.value(), ctx.stop);
    if (!result.ok()) return Failure{result.error()};
    return json::Value(json::Array{model::serialize_upload_result(result.value())});
}

}  // namespace tarvix_uploader_lib::commands
