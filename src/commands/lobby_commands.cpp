// The lobby commands: scouting again the lobby scouted last, scouting the players of a finished
// match from a replay file (the one the user picked, or the newest in the replay folder), and
// where the game's folders are looked for.

#include <filesystem>

#include "commands/bodies.hpp"
#include "commands/upload_commands.hpp"
#include "lobby/lobby_folders.hpp"
#include "lobby/scout.hpp"
#include "model/lobby.hpp"
#include "pipeline/context.hpp"
#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "settings/settings_service.hpp"
#include "pipeline/policy_cache.hpp"
#include "replay_parser/lobby.hpp"
#include "replay_parser/save.hpp"
#include "scan/replay_files.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::commands {

namespace fs = std::filesystem;

Answer retry_active_lobby(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    std::optional<replay_parser::BattlelobbySnapshot> snapshot = state->lobby_snapshot.get();
    if (!snapshot) return Failure{"No active lobby to retry"};
    const std::string source = state->active_lobby.with([](const std::optional<model::ActiveLobby>& lobby) {
        return lobby ? lobby->source : std::string(lobby::kSourceReplay);
    });
    const model::ActiveLobby scouted = lobby::scout_lobby(*app, *state->pipeline()->api, std::move(*snapshot), source, ctx.stop);
    return model::to_json(scouted);
}

Answer scout_recent_replay(CommandContext& ctx, const std::optional<std::string>& file_path) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    pipeline::PipelineContext& pipeline = *state->pipeline();

    fs::path replay;
    if (file_path && !util::trim_white_space(*file_path).empty()) {
        // A file the user names passes the upload checks, the policy's size limit included.
        const std::uint64_t max_bytes = pipeline::refresh_cutoff_policy(pipeline, ctx.stop).maxFileSizeBytes;
        auto checked = read_replay_file(fs::path(*file_path), max_bytes);
        if (!checked.ok()) return Failure{checked.error()};
        replay = std::move(checked).value();
    } else {
        // Told as the watcher's status tells it, which the window shows beside this answer.
        auto root = existing_replay_root(*app, FileAsRoot::NotAFolder);
        if (!root.ok()) return Failure{root.error()};
        auto newest = run_blocking(pipeline.runtime, ctx.stop,
                                   [folder = root.value()] { return scan::newest_replay_file(folder); });
        if (!newest.ok()) return Failure{newest.error()};
        if (!newest.value()) return Failure{"No .StormReplay files found in your replay folder yet"};
        replay = newest.value()->path;
    }

    struct Read {
        std::optional<replay_parser::BattlelobbySnapshot> snapshot;
        std::string error;
        std::optional<replay_parser::SaveSummary> summary;
    };
    auto read = run_blocking(pipeline.runtime, ctx.stop, [replay] {
        Read out;
        try {
            out.snapshot = replay_parser::read_replay_battlelobby(replay);
        } catch (const replay_parser::LobbyFileError& e) {
            out.error = e.what();
            return out;
        }
        out.summary = replay_parser::read_save_summary_file(replay);
        return out;
    });
    if (!read.ok()) return Failure{read.error()};
    Read got = std::move(read).value();
    if (!got.snapshot) return Failure{got.error};
    // A replay knows who only watched: its details list the players alone.
    if (got.summary) (void)lobby::keep_match_players(*got.snapshot, *got.summary);

    model::ActiveLobby lobby = lobby::scout_lobby(*app, *pipeline.api, std::move(*got.snapshot), lobby::kSourceReplay,
                                                 ctx.stop);
    if (got.summary && lobby::match_lobby_players(lobby, *got.summary)) {
        // Only over the same lobby: another scout may have stored a different one meanwhile.
        state->active_lobby.with([&](std::optional<model::ActiveLobby>& shown) {
            if (shown && shown->lobbyHash == lobby.lobbyHash) shown = lobby;
        });
        app->emit(lobby::kLobbyUpdated, model::to_json(lobby));
    }
    return model::to_json(lobby);
}

Answer get_game_folders(CommandContext& ctx) {
    auto parts = app_parts(ctx);
    if (!parts.ok()) return Failure{parts.error()};
    const auto& [app, state] = parts.value();
    const std::optional<fs::path> chosen_replay_folder = settings::chosen_replay_folder(app->settings().get());
    struct Found {
        std::vector<fs::path> prefixes;
        std::vector<fs::path> lobby_folders;
    };
    auto found = run_blocking(state->pipeline()->runtime, ctx.stop, [app = app, chosen_replay_folder] {
        const platform::GameFolders& game = app->game_folders();
        const fs::path native = lobby::lobby_watch_dir(app->known_folders().temp());
        // The prefixes are listed once (it reads /proc) and serve both answers.
        std::vector<fs::path> prefixes = game.prefixes(chosen_replay_folder);
        std::vector<fs::path> lobby_folders = lobby::existing_lobby_folders(lobby::lobby_folders(prefixes, native));
        return Found{std::move(prefixes), std::move(lobby_folders)};
    });
    if (!found.ok()) return Failure{found.error()};
    const auto texts = [](const std::vector<fs::path>& paths) {
        json::Array out;
        for (const fs::path& path : paths) out.push_back(json::Value(util::utf8_lossy(path.string())));
        return json::Value(std::move(out));
    };
    return json::Value(json::Object{{"prefixes", texts(found.value().prefixes)},
                                    {"lobby_folders", texts(found.value().lobby_folders)}});
}

}  // namespace tarvix_uploader_lib::commands
