#pragma once
/// The user's settings: the `Settings` record with its JSON forms, the rules that read it from the
/// settings file and write it back, the cleaning of the account-folder selection and the replay
/// root it names. `SettingsService` (settings_service.hpp) holds the current value.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "settings/key_value_store.hpp"

namespace tarvix_uploader_lib::settings {

class DefaultReplayFolderTracker;

/// The user's settings record. Members are named by their JSON keys, which are also the keys of
/// the settings file; their order is the order of the JSON form.
struct Settings {
    /// Folder holding the account folders (or any folder of replays); none means the game's
    /// default folder under Documents.
    std::optional<std::string> replay_directory;
    bool launch_on_startup = false;
    bool desktop_notifications = true;
    /// Closing the window hides it to the tray; a login start keeps the window hidden.
    bool run_in_background = true;
    bool auto_open_lobby_scout = true;
    bool lobby_scout_enabled = false;
    bool lobby_scout_notice_dismissed = false;
    /// The settings come from an installation older than the opt-in lobby scout.
    bool upgraded_from_v03_lobby_scout = false;
    /// The user's allowlist of account folders (toon handles), also when empty; none is automatic
    /// mode, in which the account-folder limit applies.
    std::optional<std::vector<std::string>> selected_owner_toons;

    friend bool operator==(const Settings&, const Settings&) = default;
};

/// JSON form ("config-changed", get_config): every key in field order, replay_directory null when
/// absent, selected_owner_toons left out when absent.
[[nodiscard]] json::Value to_json(const Settings& settings);

/// The strict reader of set_config's argument: unknown keys ignored; launch_on_startup,
/// desktop_notifications and run_in_background required; the others take their defaults (null
/// means absent for the two optional ones); repeated keys and wrong types refused with the JSON
/// reader's texts. Also reads an array of up to nine values in field order, the first four
/// required. Throws json::Error.
void read_json(const json::Value& value, Settings& out);

/// The settings read from the file's keys with the lenient rules of loading: every key optional,
/// a value of the wrong type counts as absent, the replay folder and the selection normalised.
struct StoredSettings {
    Settings settings;
    /// The file predates the lobby scout and lacks lobby_scout_enabled: the load writes
    /// lobby_scout_enabled false and upgraded_from_v03_lobby_scout true back.
    bool needs_lobby_scout_migration = false;
    /// A replay folder the file named relative to the working folder (a hand-edited file): it is
    /// read as the default folder, and the load says why.
    std::optional<std::string> relative_replay_directory;
};
[[nodiscard]] StoredSettings settings_from_store(const json::Object& entries);

/// Writes the nine keys into the store's object, in field order (replay_directory and
/// selected_owner_toons as null when absent); other keys are kept.
void write_settings_keys(json::Object& entries, const Settings& settings);

/// The selection cleaned before it is stored: entries trimmed of white space, those that are no
/// toon folder name dropped, later duplicates (compared in ASCII lower case) dropped, first order
/// and case kept. None stays none; a list stays a list, also when nothing is left.
[[nodiscard]] std::optional<std::vector<std::string>> normalize_selected_toons(
    const std::optional<std::vector<std::string>>& toons);

/// The replay folder in the one form it is kept in: a folder named (after trimming white space)
/// becomes its normal path (util::normal_path: no trailing separator, no "." components, links
/// and ".." kept), so that "X" and "X/" give the same file paths; none and a blank text stay as
/// they are (the default folder).
[[nodiscard]] std::optional<std::string> normalize_replay_directory(const std::optional<std::string>& directory);

/// The refusal of a replay folder named relative to the working folder ("./Documents/...",
/// "Documents/...", "~/..."): such a folder would be watched and walked from wherever the program
/// happened to start, and the same folder would give other file paths from one start to the next.
/// None for a full path, and for none or a blank text (the default folder).
[[nodiscard]] std::optional<std::string> relative_replay_folder_error(std::string_view directory);

/// The replay folder the user chose: the trimmed replay_directory when it is not blank; none
/// means the default folder.
[[nodiscard]] std::optional<std::filesystem::path> chosen_replay_folder(const Settings& settings);

/// Where replays are looked for: the trimmed replay_directory when it is not blank; else the
/// default folder in use, the last look of `default_folder` (where the game writes now: the
/// running game's prefix, else the folder holding the newest replay; the Documents form when none
/// exists); none when nothing can be resolved. Blocking only for the first look.
[[nodiscard]] std::optional<std::filesystem::path> default_replay_root(const Settings& settings,
                                                                       DefaultReplayFolderTracker& default_folder);

}  // namespace tarvix_uploader_lib::settings
