#pragma once
/// The shell's key-value store: one JSON object of keys and values kept in a file, loaded once,
/// read and changed in memory and saved whole. The settings service, the window geometry and the
/// policy cache all keep their keys in "settings.json", so the process holds exactly ONE store per
/// file (`StoreRegistry`), and no writer can overwrite another's keys with a stale copy.
///
/// What is in memory never runs ahead of the file for long: a save that fails puts the memory back
/// to what the file holds, so a later save by another writer cannot persist a change whose own
/// save was refused. A file that is not a JSON object, or a link or pipe where the file belongs,
/// is set aside (renamed with a ".broken-…" suffix, logged) and the store starts empty, so one
/// damaged file never blocks every later save; every save is atomic (a crash leaves the old file or the new one, never half of either).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::settings {

/// The settings file's name in the application data folder.
inline constexpr std::string_view kSettingsFileName = "settings.json";

/// A file larger than this is not read as settings: it is set aside like an unreadable one.
inline constexpr std::uintmax_t kMaxStoreFileBytes = 16u * 1024 * 1024;

/// One store file's content, shared by every user of that file. Thread-safe; each call holds the
/// store's lock only for its own step (a save includes the write of the file).
class KeyValueStore {
public:
    /// Loads `path`: a missing file gives an empty store; a file that is not a JSON object (or is
    /// larger than kMaxStoreFileBytes), and a link, pipe or the like in the file's place (never
    /// followed nor read), is renamed aside and gives an empty store. Fails with a
    /// text when the file exists but cannot be read, or cannot be set aside.
    [[nodiscard]] static Result<std::shared_ptr<KeyValueStore>> load(const std::filesystem::path& path);

    KeyValueStore(const KeyValueStore&) = delete;
    KeyValueStore& operator=(const KeyValueStore&) = delete;
    KeyValueStore(KeyValueStore&&) = delete;
    KeyValueStore& operator=(KeyValueStore&&) = delete;
    ~KeyValueStore() = default;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    /// A copy of the key's value; nullopt when the key is absent.
    [[nodiscard]] std::optional<json::Value> get(std::string_view key) const;
    [[nodiscard]] bool contains(std::string_view key) const;
    /// A copy of the whole object.
    [[nodiscard]] json::Object entries() const;

    /// Changes memory only; `save` persists. Prefer `update` where a change and its save belong
    /// together: a failed save takes back every unsaved change, other writers' included.
    void set(std::string_view key, json::Value value);
    /// True when the key was there.
    bool remove(std::string_view key);

    /// Writes the whole object to the file (atomically, creating the folder when missing). Nothing
    /// is written when memory equals the file. On failure memory goes back to the file's content
    /// and the error text is returned.
    Result<Done> save();

    /// Applies `edit` to the object and saves, as one step under the store's lock: no other
    /// writer's change can slip in between, and on failure nothing of `edit` stays in memory.
    Result<Done> update(const std::function<void(json::Object&)>& edit);

private:
    KeyValueStore(std::filesystem::path path, json::Object content);
    Result<Done> save_locked();

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    json::Object memory_;
    /// What the file holds (as this store last read or wrote it).
    json::Object persisted_;
};

/// The stores of the process, one per file, keyed by the file's path with its folder resolved (the
/// file's own name is never resolved: a link there is set aside, not followed). A store that could
/// not be loaded is not remembered: the next `open` tries again.
class StoreRegistry {
public:
    StoreRegistry() = default;
    StoreRegistry(const StoreRegistry&) = delete;
    StoreRegistry& operator=(const StoreRegistry&) = delete;

    /// The one registry the program uses.
    [[nodiscard]] static StoreRegistry& global();

    /// The store of `path`, loaded on first use and shared from then on.
    [[nodiscard]] Result<std::shared_ptr<KeyValueStore>> open(const std::filesystem::path& path);
    /// Forgets the store of `path` (unsaved changes are dropped); the next `open` reads the file
    /// again. Holders of the old store keep it.
    void close(const std::filesystem::path& path);

private:
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores_;
};

/// How a user of the settings file reaches its store.
using StoreOpener = std::function<Result<std::shared_ptr<KeyValueStore>>()>;

/// Opens "settings.json" in `app_data_dir` through the process-wide registry.
[[nodiscard]] StoreOpener settings_store_opener(std::filesystem::path app_data_dir);

}  // namespace tarvix_uploader_lib::settings
