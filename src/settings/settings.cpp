/*
 * Moves the Settings struct to and from JSON in two ways: a JSON value that stands alone, and the
 * flat keys of the settings store. Both writers end in write_settings_keys, so key names and the
 * null for an absent optional are decided in one place. The two readers differ:
 * settings_from_store takes each key by itself and replaces a missing or mistyped value with a
 * default, while read_json hands the whole value to json::read_object. Only settings_from_store
 * normalizes the folder and the toons as it reads. The effective replay folder is the chosen one
 * when it is not blank, else the tracker's.
 */
#include "settings/settings.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "model/toon.hpp"
#include "platform/known_folders.hpp"
#include "settings/default_replay_folder.hpp"
#include "util/paths.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::settings {

namespace {

json::Value toons_to_json(const std::vector<std::string>& toons) {
    json::Array items;
    items.reserve(toons.size());
    for (const auto& toon : toons) items.emplace_back(toon);
    return json::Value(std::move(items));
}

/// The lenient readers of loading: the stored value when it has the right type, else nullopt.
std::optional<bool> stored_bool(const json::Object& entries, std::string_view key) {
    const json::Value* value = entries.find(key);
    if (value == nullptr || !value->is_bool()) return std::nullopt;
    return value->as_bool();
}

// One item that is not a string discards the whole list, so a damaged selection reads as no
// selection and not as a shorter one. An empty array still gives an empty list, which is distinct
// from nullopt.
std::optional<std::vector<std::string>> stored_toons(const json::Object& entries) {
    const json::Value* value = entries.find("selected_owner_toons");
    if (value == nullptr || !value->is_array()) return std::nullopt;
    std::vector<std::string> toons;
    toons.reserve(value->array().size());
    for (const json::Value& item : value->array()) {
        if (!item.is_string()) return std::nullopt;
        toons.push_back(item.string());
    }
    return toons;
}

}  // namespace

// Only an absent toon selection loses its key here; an absent replay_directory stays as null, and
// an empty selection stays as an empty array.
json::Value to_json(const Settings& s) {
    json::Object o;
    write_settings_keys(o, s);
    // The JSON form leaves an absent selection out, where the file keeps it as null.
    if (!s.selected_owner_toons) o.erase("selected_owner_toons");
    return json::Value(std::move(o));
}

void read_json(const json::Value& value, Settings& out) {
    Settings s;  // the defaults of the optional members
    json::read_object(value, "struct Settings",
                      {
                          json::field("replay_directory", s.replay_directory),
                          json::field("launch_on_startup", s.launch_on_startup),
                          json::field("desktop_notifications", s.desktop_notifications),
                          json::field("run_in_background", s.run_in_background),
                          json::field("auto_open_lobby_scout", s.auto_open_lobby_scout, json::kDefault),
                          json::field("lobby_scout_enabled", s.lobby_scout_enabled, json::kDefault),
                          json::field("lobby_scout_notice_dismissed", s.lobby_scout_notice_dismissed, json::kDefault),
                          json::field("upgraded_from_v03_lobby_scout", s.upgraded_from_v03_lobby_scout, json::kDefault),
                          json::field("selected_owner_toons", s.selected_owner_toons),
                      },
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
    // Assigned only after the read is through, so an exception from read_object leaves the
    // caller's settings as they were.
    out = std::move(s);
}

StoredSettings settings_from_store(const json::Object& entries) {
    StoredSettings out;
    Settings& s = out.settings;
    bool legacy = false;
    for (const std::string_view key :
         {"replay_directory", "launch_on_startup", "desktop_notifications", "run_in_background", "auto_open_lobby_scout"}) {
        // Presence alone counts, whatever the value's type: a null replay_directory also marks the
        // entries as legacy.
        legacy = legacy || entries.find(key) != nullptr;
    }
    const bool scout_key_present = entries.find("lobby_scout_enabled") != nullptr;
    if (const auto upgraded = stored_bool(entries, "upgraded_from_v03_lobby_scout")) {
        s.upgraded_from_v03_lobby_scout = *upgraded;
    } else {
        // Without a stored flag the upgrade is inferred. Entries holding only run_in_background
        // give legacy true and no scout key, so the flag becomes true. Once write_settings_keys
        // has stored the flag, the branch above keeps it, although the scout key then exists.
        s.upgraded_from_v03_lobby_scout = legacy && !scout_key_present;
    }
    if (const json::Value* dir = entries.find("replay_directory"); dir != nullptr && dir->is_string()) {
        if (relative_replay_folder_error(dir->string())) {
            // A relative folder is reported apart with its stored text, and replay_directory is
            // left unset by this branch, so the path is never resolved against the working
            // directory.
            out.relative_replay_directory = dir->string();
        } else {
            // Files written before the folder had one form may hold "X/": read into the same form.
            s.replay_directory = normalize_replay_directory(dir->string());
        }
    }
    // A value of the wrong type counts as missing: launch_on_startup stored as the number 1 reads
    // as false, desktop_notifications stored as a string reads as true.
    s.launch_on_startup = stored_bool(entries, "launch_on_startup").value_or(false);
    s.desktop_notifications = stored_bool(entries, "desktop_notifications").value_or(true);
    s.run_in_background = stored_bool(entries, "run_in_background").value_or(true);
    s.auto_open_lobby_scout = stored_bool(entries, "auto_open_lobby_scout").value_or(true);
    s.lobby_scout_enabled = stored_bool(entries, "lobby_scout_enabled").value_or(false);
    s.lobby_scout_notice_dismissed = stored_bool(entries, "lobby_scout_notice_dismissed").value_or(false);
    s.selected_owner_toons = normalize_selected_toons(stored_toons(entries));
    // Does not look at the stored upgrade flag: as soon as lobby_scout_enabled has been written,
    // with either value, this turns false.
    out.needs_lobby_scout_migration = legacy && !scout_key_present;
    return out;
}

// Sets its own keys and leaves the others in `entries` alone, so it can be applied to an object
// that also holds other writers' keys.
void write_settings_keys(json::Object& entries, const Settings& s) {
    entries.set("replay_directory", s.replay_directory ? json::Value(*s.replay_directory) : json::Value());
    entries.set("launch_on_startup", s.launch_on_startup);
    entries.set("desktop_notifications", s.desktop_notifications);
    entries.set("run_in_background", s.run_in_background);
    entries.set("auto_open_lobby_scout", s.auto_open_lobby_scout);
    entries.set("lobby_scout_enabled", s.lobby_scout_enabled);
    entries.set("lobby_scout_notice_dismissed", s.lobby_scout_notice_dismissed);
    entries.set("upgraded_from_v03_lobby_scout", s.upgraded_from_v03_lobby_scout);
    entries.set("selected_owner_toons",
                s.selected_owner_toons ? toons_to_json(*s.selected_owner_toons) : json::Value());
}

// Drops bad entries one by one and keeps the order of the rest. When every entry is dropped the
// result is an empty list, not nullopt.
std::optional<std::vector<std::string>> normalize_selected_toons(const std::optional<std::vector<std::string>>& toons) {
    if (!toons) return std::nullopt;
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (const std::string& entry : *toons) {
        const std::string_view trimmed = util::trim_white_space(entry);
        if (!model::is_toon_folder_name(trimmed)) continue;
        // Duplicates are found by the lower-case form, but the first spelling met is the one kept.
        if (!seen.insert(util::ascii_lower(trimmed)).second) continue;
        kept.emplace_back(trimmed);
    }
    return kept;
}

std::optional<std::string> normalize_replay_directory(const std::optional<std::string>& directory) {
    if (!directory) return std::nullopt;
    const std::string_view trimmed = util::trim_white_space(*directory);
    // Blank text is returned unchanged, not turned into a path; chosen_replay_folder later treats
    // it as no choice.
    if (trimmed.empty()) return directory;
    return util::normal_path(std::filesystem::path(trimmed)).string();
}

std::optional<std::string> relative_replay_folder_error(std::string_view directory) {
    const std::string_view trimmed = util::trim_white_space(directory);
    // Blank text is no error, since it means the default folder. "Replays" is refused, and so is
    // "~/Replays", because a path does not expand the tilde; " /data/Replays" passes after
    // trimming.
    if (trimmed.empty() || std::filesystem::path(trimmed).is_absolute()) return std::nullopt;
    return fmt::format("The replay folder must be a full path starting with /, not one relative to the folder the "
                       "program was started from: {}",
                       trimmed);
}

std::optional<std::filesystem::path> chosen_replay_folder(const Settings& settings) {
    if (!settings.replay_directory) return std::nullopt;
    const std::string_view trimmed = util::trim_white_space(*settings.replay_directory);
    if (trimmed.empty()) return std::nullopt;
    return std::filesystem::path(trimmed);
}

std::optional<std::filesystem::path> default_replay_root(const Settings& settings,
                                                         DefaultReplayFolderTracker& default_folder) {
    // A chosen folder is returned without checking that it exists, and the tracker is not asked.
    // Otherwise current() may block on its first look, and the result can still be none.
    if (auto chosen = chosen_replay_folder(settings)) return chosen;
    return default_folder.current().folder;
}

}  // namespace tarvix_uploader_lib::settings
