// Folder validation, the scan command, the account-folder listing and the retry of failed
// uploads: the commands that deal with the replay folder as a whole.

#include "commands/folder_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "commands/bodies.hpp"
#include "commands/scan_start.hpp"
#include "auth.hpp"
#include "ledger/ledger.hpp"
#include "logging.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "scan/replay_files.hpp"
#include "scan/toon_folders.hpp"
#include "settings/settings.hpp"
#include "state/account_folders.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/watcher_status.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::commands {

namespace fs = std::filesystem;

json::Value to_json(const FolderValidation& validation) {
    json::Object o{{"ok", validation.ok},
                   {"message", validation.message ? json::Value(*validation.message) : json::Value()},
                   {"replays_found", validation.replays_found}};
    if (validation.resolved_path) o.push("resolved_path", *validation.resolved_path);
    return o;
}

// Ordered so that the cheap checks end the call before the tree is walked, and the question of a
// nearer folder is asked only after a complete walk found no replay. A refusal is an ordinary
// value with ok false, not a Failure.
FolderValidation validate_replay_folder(const fs::path& path) {
    const auto refused = [](std::string message) { return FolderValidation{false, std::move(message), 0, {}}; };
    if (path.empty()) return refused("Enter a folder");
    if (auto relative = settings::relative_replay_folder_error(path.native())) return refused(std::move(*relative));
    std::error_code ec;
    // The error_code form does not throw, so a path that cannot be queried, for instance for lack
    // of rights, is also answered as missing. Links are followed here: a link to a directory
    // counts as a directory.
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) return refused("Folder does not exist");
    if (!fs::is_directory(status)) return refused("Not a folder");
    if (scan::is_filesystem_root(path)) return refused("Cannot use a filesystem root directory as the replay folder");

    std::uint64_t count = 0;
    // The cap is tested before the next entry is fetched, so a folder with 100,001 replays is
    // reported with replays_found 100000 and the walk goes no further.
    scan::ReplayWalk walk(path);
    while (count < kValidationCountCap && walk.next_replay_entry()) ++count;
    // One replay is enough: this stands before the cut_short test, so a tree too large to be
    // walked to its end is still accepted when a replay turned up on the way.
    if (count > 0) return FolderValidation{true, std::nullopt, count, {}};
    // "New replays will still be picked up" holds only where the watcher can watch and reach them.
    if (walk.cut_short()) {
        return refused(fmt::format("This folder holds more than {} entries within {} folder levels, more than the "
                                   "uploader looks at. Choose the folder that holds your replays.",
                                   scan::kWalkEntryLimit, scan::kWalkMaxDepth));
    }
    if (const std::optional<scan::NearerReplayFolder> nearer = scan::nearer_replay_folder(path)) {
        const std::string instead = util::utf8_lossy(nearer->folder.native());
        // The narrower case must come first: a missing folder behind a link would otherwise match
        // the next test and be offered as one to choose now.
        if (nearer->behind_link && nearer->missing) {
            return refused(fmt::format("The replay folder here is reached only through a link, which the uploader "
                                       "does not follow, to {0}, which does not exist yet. Choose {0} once the game "
                                       "has made it.",
                                       instead));
        }
        if (nearer->behind_link) {
            return refused(fmt::format("The replay folder here is reached only through a link, which the uploader "
                                       "does not follow. Choose {} instead.",
                                       instead));
        }
        // What is left is a folder reached without a link, so depth is the reason given.
        return refused(fmt::format("The replays here lie more than {} folder levels down, deeper than the uploader "
                                   "looks. Choose {} instead.",
                                   scan::kWalkMaxDepth, instead));
    }
    return FolderValidation{true, "No .StormReplay files found yet. New replays will still be picked up.", 0, {}};
}

// A refused folder is a successful answer here, with ok false and the reason in message; Failure
// is kept for a missing runtime or a blocking job that gave no result.
Answer validate_directory(CommandContext& ctx, const std::string& path) {
    runtime::Runtime* runtime = command_runtime(*ctx.shell);
    if (runtime == nullptr) return Failure{std::string(kNotReady)};
    // Trimmed before it is judged, so input of spaces alone becomes the empty path and gets "Enter
    // a folder".
    const fs::path trimmed{std::string(util::trim_white_space(path))};
    auto validation = run_blocking(*runtime, ctx.stop, [trimmed] { return validate_replay_folder(trimmed); });
    if (!validation.ok()) return Failure{validation.error()};
    return to_json(validation.value());
}

Answer scan_directory(CommandContext& ctx, const std::optional<std::string>& directory_path) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    auto started = start_folder_scan(parts.value().app, directory_path, ctx.stop);
    if (!started.ok()) return Failure{started.error()};
    return scan::to_json(started.value());
}

Answer list_local_toon_folders(CommandContext& ctx, const std::optional<std::string>& directory_path) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    std::optional<fs::path> root;
    if (directory_path && !util::trim_white_space(*directory_path).empty()) {
        if (auto relative = settings::relative_replay_folder_error(*directory_path)) return Failure{std::move(*relative)};
        root = fs::path(*directory_path);
    } else {
        root = current_replay_root(*app);
    }
    if (!root) return Failure{"No replay directory configured"};
    // Having no root at all is an error, but a root that is not there is answered with an empty
    // list.
    if (!util::is_existing_dir(*root)) return json::Value(json::Array{});

    runtime::Runtime& runtime = state->pipeline()->runtime;
    auto listed = run_blocking(runtime, ctx.stop, [folder = *root] { return scan::tally_toon_folders(folder); });
    if (!listed.ok()) return Failure{listed.error()};
    std::vector<scan::LocalToonFolder> folders = std::move(listed).value();

    // Without a cached account status the folders keep the order and the fields the tally gave
    // them.
    if (const std::optional<model::AccountStatus> account = state->cached_account_status()) {
        for (scan::LocalToonFolder& folder : folders) {
            // Both handles are lowered before they are compared, so a difference in ASCII case
            // does not keep a folder from its claim. The first matching claim wins, and the
            // battletag is replaced only when that claim has one.
            const std::string handle = util::ascii_lower(folder.toonHandle);
            for (const model::ClaimedToonSummary& claimed : account->claimedToons) {
                if (util::ascii_lower(claimed.handle) != handle) continue;
                folder.claimedOnServer = true;
                if (claimed.battletag) folder.battletag = claimed.battletag;
                break;
            }
        }
        // The survey's order within each group stays: newest, then most replays, then handle.
        std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
            // Only claimed against unclaimed counts as a difference, so a (unclaimed), b
            // (claimed), c (unclaimed), d (claimed) become b, d, a, c.
            return a.claimedOnServer && !b.claimedOnServer;
        });
    }

    // Listing the configured root also brings the cached account-folder state up to date.
    if (const std::optional<fs::path> configured = current_replay_root(*app); configured && *configured == *root) {
        (void)run_blocking(runtime, ctx.stop, [app = app, folder = *root] {
            (void)state::refresh_account_folders(*app, folder);
            // Both this result and that of the refresh are dropped: the listing is answered even
            // when the refresh fails.
            return Done{};
        });
    }

    json::Array out;
    out.reserve(folders.size());
    for (const scan::LocalToonFolder& folder : folders) out.push_back(scan::to_json(folder));
    return json::Value(std::move(out));
}

// Nothing is uploaded from here directly: the stops are lifted and the failed records cleared
// first, then a new scan of the replay root goes over the files again. Steps already taken are not
// undone when a later one fails.
Answer retry_failed_uploads(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    pipeline::PipelineContext& pipeline = *state->pipeline();
    (void)pipeline::daily_quota_clear(pipeline);
    if (state->auth()) state->auth()->clear_blocked();
    state::publish_watcher_status(*app);

    (void)pipeline.ledger->clear_forbidden();
    // This result decides whether the command goes on: a failure ends it before the event and the
    // scan, whereas the result of clear_forbidden is ignored.
    auto cleared = pipeline.ledger->clear_failed();
    if (!cleared.ok()) return Failure{cleared.error()};
    logging::info(kLogTarget, "Retrying {} failed uploads", cleared.value());
    // Sent before the scan is started, so it goes out even when start_folder_scan then refuses,
    // for instance because no replay folder is configured.
    app->emit("history-changed", json::Value());

    auto started = start_folder_scan(app, std::nullopt, ctx.stop);
    if (!started.ok()) return Failure{started.error()};
    return scan::to_json(started.value());
}

}  // namespace tarvix_uploader_lib::commands
