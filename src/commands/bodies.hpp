#pragma once
/// The command bodies the dispatcher calls, one per command, grouped by file: each takes the call's
/// context and its already extracted arguments and returns the JSON answer or the error text.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "json/json.hpp"
#include "model/history.hpp"
#include "settings/settings.hpp"

namespace tarvix_uploader_lib::settings {
class SettingsService;
}

namespace tarvix_uploader_lib::commands {

using Answer = Result<json::Value>;

// settings_commands.cpp: the ordered settings, status and history commands
[[nodiscard]] Answer get_config(const settings::SettingsService& service);
[[nodiscard]] Answer set_config(CommandContext& ctx, settings::Settings config);
[[nodiscard]] Answer get_upload_stats(CommandContext& ctx);
[[nodiscard]] Answer get_upload_history(CommandContext& ctx, const std::optional<model::HistoryQuery>& query);
[[nodiscard]] Answer get_active_lobby(CommandContext& ctx);
[[nodiscard]] Answer get_watcher_status(CommandContext& ctx);
[[nodiscard]] Answer cancel_scan(CommandContext& ctx);
[[nodiscard]] Answer open_logs_folder(CommandContext& ctx);
[[nodiscard]] Answer open_replay_folder(CommandContext& ctx);
[[nodiscard]] Answer get_default_replay_directory(CommandContext& ctx);
[[nodiscard]] Answer clear_upload_history(CommandContext& ctx);

// update_commands.cpp
[[nodiscard]] Answer postpone_update(CommandContext& ctx, std::optional<std::uint32_t> hours);
[[nodiscard]] Answer get_update_status(CommandContext& ctx);
[[nodiscard]] Answer install_update_now(CommandContext& ctx);
[[nodiscard]] Answer check_for_updates(CommandContext& ctx);

// upload_commands.cpp
[[nodiscard]] Answer upload_paths(CommandContext& ctx, const std::vector<std::string>& paths);
[[nodiscard]] Answer manual_upload(CommandContext& ctx, const std::string& file_path);

// folder_commands.cpp: folder validation, scan start, account-folder listing, retry of failures
[[nodiscard]] Answer scan_directory(CommandContext& ctx, const std::optional<std::string>& directory_path);
[[nodiscard]] Answer validate_directory(CommandContext& ctx, const std::string& path);
[[nodiscard]] Answer list_local_toon_folders(CommandContext& ctx, const std::optional<std::string>& directory_path);
[[nodiscard]] Answer retry_failed_uploads(CommandContext& ctx);

// account_commands.cpp
[[nodiscard]] Answer unpair_account(CommandContext& ctx);
[[nodiscard]] Answer start_account_pairing(CommandContext& ctx);
[[nodiscard]] Answer get_account_status(CommandContext& ctx);

// lobby_commands.cpp
[[nodiscard]] Answer retry_active_lobby(CommandContext& ctx);
[[nodiscard]] Answer scout_recent_replay(CommandContext& ctx, const std::optional<std::string>& file_path);
/// {prefixes, lobby_folders}: the Wine and Proton prefixes in play and the lobby folders watched
/// (those that exist, the system temporary folder's last), as texts in search order.
[[nodiscard]] Answer get_game_folders(CommandContext& ctx);

}  // namespace tarvix_uploader_lib::commands
