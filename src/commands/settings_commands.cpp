// The ordered commands of settings, status and history: each runs to its end on the blocking
// pool, one at a time in the order of the calls, under short locks, never waiting on the network
// or a queue.

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "commands/bodies.hpp"
#include "commands/scan_start.hpp"
#include "ledger/ledger.hpp"
#include "model/lobby.hpp"
#include "pipeline/context.hpp"
#include "platform/known_folders.hpp"
#include "platform/opener.hpp"
#include "settings/default_replay_folder.hpp"
#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "state/settings_update.hpp"
#include "state/watcher_status.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::commands {

namespace fs = std::filesystem;

namespace {

/// Hands a folder to the desktop's file browser (never through a shell); empty on success, else
/// the opener's text.
std::string open_folder(const CommandContext& ctx, const fs::path& folder) {
    auto opener = ctx.shell->try_state<platform::Opener>();
    if (!opener) return "no file browser is available";
    return opener->open_path(folder);
}

/// The single "Multiplayer" folder of a toon under the replay root, when exactly one exists.
std::optional<fs::path> single_multiplayer_folder(const fs::path& root) {
    std::optional<fs::path> found;
    std::error_code ec;
    fs::directory_iterator accounts(root, ec);
    if (ec) return std::nullopt;
    for (auto account = accounts; account != fs::directory_iterator(); account.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!account->is_directory(type_ec)) continue;
        std::error_code list_ec;
        fs::directory_iterator toons(account->path(), list_ec);
        if (list_ec) continue;
        for (auto toon = toons; toon != fs::directory_iterator(); toon.increment(list_ec)) {
            if (list_ec) break;
            fs::path multiplayer = toon->path() / "Replays" / "Multiplayer";
            if (!util::is_existing_dir(multiplayer)) continue;
            if (found) return std::nullopt;  // a second one: the root is opened
            found = std::move(multiplayer);
        }
    }
    return found;
}

}  // namespace

Answer get_config(const settings::SettingsService& service) { return settings::to_json(service.get()); }

Answer set_config(CommandContext& ctx, settings::Settings config) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    auto updated = state::update_settings(*parts.value().app, std::move(config));
    if (!updated.ok()) return Failure{updated.error()};
    // The settings are saved whatever start at login did; its failure goes with the reply, for
    // the page to show as a message of its own.
    if (const auto& login = updated.value().launch_on_startup_error) {
        return json::Value(json::Object{{"launch_on_startup_error", *login}});
    }
    return json::Value();
}

Answer get_upload_stats(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    auto stats = parts.value().state->pipeline()->ledger->stats();
    if (!stats.ok()) return Failure{stats.error()};
    return model::to_json(stats.value());
}

Answer get_upload_history(CommandContext& ctx, const std::optional<model::HistoryQuery>& query) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    // No query at all asks for one row (limit 0); an empty query object has the defaults.
    const model::HistoryQuery effective = query.value_or(model::HistoryQuery{0, 0, model::HistoryTab::All, {}});
    auto page = parts.value().state->pipeline()->ledger->history_page(effective);
    if (!page.ok()) return Failure{page.error()};
    return model::to_json(page.value());
}

Answer get_active_lobby(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const std::optional<model::ActiveLobby> lobby = parts.value().state->active_lobby.get();
    return lobby ? model::to_json(*lobby) : json::Value();
}

Answer get_watcher_status(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const state::AppState& app_state = *parts.value().state;
    json::Value status = state::to_json(state::build_watcher_status(app_state));
    // A window that opens while a scan runs (or waits for the keyring or the service) missed its
    // progress events: it learns of the scan here.
    const std::optional<state::ScanCancellation> scan = app_state.current_scan();
    std::optional<json::Value> progress = scan ? scan->latest_progress() : std::nullopt;
    status.object().push("scan", progress ? std::move(*progress) : json::Value());
    return status;
}

Answer cancel_scan(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    return json::Value(parts.value().state->cancel_scan());
}

Answer open_logs_folder(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const fs::path logs = platform::resolve_app_data_dir(parts.value().app->known_folders()) / "logs";
    std::error_code ec;
    fs::create_directories(logs, ec);
    if (ec) return Failure{fmt::format("Could not create logs folder: {}", ec.message())};
    if (std::string error = open_folder(ctx, logs); !error.empty()) {
        return Failure{fmt::format("Could not open logs folder: {}", error)};
    }
    return json::Value();
}

Answer open_replay_folder(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    auto root = existing_replay_root(*parts.value().app);
    if (!root.ok()) return Failure{root.error()};
    const fs::path target = single_multiplayer_folder(root.value()).value_or(root.value());
    if (std::string error = open_folder(ctx, target); !error.empty()) {
        return Failure{fmt::format("Could not open replay folder: {}", error)};
    }
    return json::Value();
}

Answer get_default_replay_directory(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    // Where the game writes now, which the watcher and the status follow within one look.
    const std::optional<fs::path> folder = parts.value().app->default_replay_folder().look().folder;
    if (!folder) return Failure{"Could not determine default replay directory"};
    return json::Value(util::utf8_lossy(folder->string()));
}

Answer clear_upload_history(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    (void)state->cancel_scan();
    pipeline::PipelineContext& pipeline = *state->pipeline();
    auto cleared = pipeline.ledger->clear_all();
    if (!cleared.ok()) return Failure{cleared.error()};
    // Through the pipeline's sink, which also brings the tray's count of today's uploads to 0.
    pipeline.emit("history-cleared", json::Value());
    const std::optional<fs::path> root = current_replay_root(*app);
    if (root && util::is_existing_dir(*root)) {
        spawn_detached(pipeline.runtime, "rescan-after-clear",
                       [app = app](runtime::CancellationToken stop) { rescan_after_clear_task(app, stop); });
    }
    return json::Value();
}

}  // namespace tarvix_uploader_lib::commands
