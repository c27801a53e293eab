#include "settings/key_value_store.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"

namespace tarvix_uploader_lib::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::settings";

/// The file's bytes; nullopt with `error` set when it cannot be read. `too_large` is set (and
/// nothing read) past kMaxStoreFileBytes; `wrong_kind` names what holds the file's place when that
/// is a link, a pipe or the like (never followed nor read).
std::optional<std::string> read_store_file(const fs::path& path, bool& missing, bool& too_large,
                                           std::string& wrong_kind, std::string& error) {
    missing = false;
    too_large = false;
    const util::OwnFile file = util::open_own_file(path, O_RDONLY);
    if (file.kind == util::OwnFileKind::Missing) {
        missing = true;
        return std::string{};
    }
    if (file.wrong_kind()) {
        wrong_kind = file.wrong_kind_text();
        return std::string{};
    }
    if (!file.fd.valid()) {
        error = std::strerror(file.error);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxStoreFileBytes) {
        too_large = true;
        return std::string{};
    }
    auto content = util::read_up_to(file.fd.get(), kMaxStoreFileBytes);
    if (!content) {
        error = content.error();
        return std::nullopt;
    }
    // A file that grew while being read counts as too large.
    if (content.value().size() > kMaxStoreFileBytes) too_large = true;
    return std::move(content).value();
}

}  // namespace

KeyValueStore::KeyValueStore(fs::path path, json::Object content)
    : path_(std::move(path)), memory_(content), persisted_(std::move(content)) {}

Result<std::shared_ptr<KeyValueStore>> KeyValueStore::load(const fs::path& path) {
    bool missing = false;
    bool too_large = false;
    std::string wrong_kind;
    std::string error;
    const auto text = read_store_file(path, missing, too_large, wrong_kind, error);
    if (!text) return Failure{fmt::format("Could not read {}: {}", path.string(), error)};

    json::Object content;
    std::string broken;
    if (!wrong_kind.empty()) {
        broken = wrong_kind;
    } else if (too_large) {
        broken = fmt::format("larger than {} bytes", kMaxStoreFileBytes);
    } else if (!missing) {
        try {
            json::Value value = json::parse(*text);
            if (value.is_object()) {
                content = std::move(value.object());
            } else {
                broken = "not a JSON object";
            }
        } catch (const json::Error& e) {
            broken = e.what();
        }
    }
    if (!broken.empty()) {
        // Keeping the file in place would make every later save either fail or destroy it; set
        // aside, its keys can still be recovered by hand.
        auto aside = util::set_aside_broken(path);
        if (!aside) {
            return Failure{fmt::format("Could not read {} ({}) nor move it aside: {}", path.string(), broken,
                                       aside.error())};
        }
        logging::warn(kLogTarget, "Settings file {} is unreadable ({}); kept it as {} and started from empty settings",
                      path.string(), broken, aside.value().string());
    }
    return std::shared_ptr<KeyValueStore>(new KeyValueStore(path, std::move(content)));
}

std::optional<json::Value> KeyValueStore::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const json::Value* value = memory_.find(key)) return *value;
    return std::nullopt;
}

bool KeyValueStore::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return memory_.find(key) != nullptr;
}

json::Object KeyValueStore::entries() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

void KeyValueStore::set(std::string_view key, json::Value value) {
    std::lock_guard lock(mutex_);
    memory_.set(key, std::move(value));
}

bool KeyValueStore::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    return memory_.erase(key);
}

Result<Done> KeyValueStore::save() {
    std::lock_guard lock(mutex_);
    return save_locked();
}

Result<Done> KeyValueStore::update(const std::function<void(json::Object&)>& edit) {
    std::lock_guard lock(mutex_);
    try {
        edit(memory_);
    } catch (...) {
        memory_ = persisted_;
        throw;
    }
    return save_locked();
}

Result<Done> KeyValueStore::save_locked() {
    if (memory_ == persisted_) return Done{};
    std::string failure;
    std::error_code ec;
    if (path_.has_parent_path()) fs::create_directories(path_.parent_path(), ec);
    if (ec) {
        failure = fmt::format("Could not create {}: {}", path_.parent_path().string(), ec.message());
    } else {
        const std::string text = json::write_pretty(json::Value(memory_));
        if (const auto error = util::write_file_atomically(path_, text, 0600)) {
            failure = fmt::format("Could not write {}: {}", path_.string(), *error);
        }
    }
    if (!failure.empty()) {
        // What failed to reach the file must not reach it later through someone else's save.
        memory_ = persisted_;
        return Failure{std::move(failure)};
    }
    persisted_ = memory_;
    return Done{};
}

StoreRegistry& StoreRegistry::global() {
    static StoreRegistry registry;
    return registry;
}

namespace {

/// The path with its folder resolved, so that every spelling of it shares one store; the file's
/// own name is kept as it is: a link there is the store's to set aside, never to follow.
fs::path registry_key(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec || absolute.empty()) return path;
    const fs::path name = absolute.filename();
    if (name.empty() || name == "." || name == "..") return absolute.lexically_normal();
    fs::path folder = fs::weakly_canonical(absolute.parent_path(), ec);
    if (ec || folder.empty()) return absolute.lexically_normal();
    return folder / name;
}

}  // namespace

Result<std::shared_ptr<KeyValueStore>> StoreRegistry::open(const fs::path& path) {
    const fs::path key = registry_key(path);
    std::lock_guard lock(mutex_);
    if (const auto it = stores_.find(key); it != stores_.end()) return it->second;
    auto loaded = KeyValueStore::load(key);
    if (loaded) stores_.emplace(key, loaded.value());
    return loaded;
}

void StoreRegistry::close(const fs::path& path) {
    std::shared_ptr<KeyValueStore> dropped;
    std::lock_guard lock(mutex_);
    if (const auto it = stores_.find(registry_key(path)); it != stores_.end()) {
        dropped = std::move(it->second);
        stores_.erase(it);
    }
}

StoreOpener settings_store_opener(fs::path app_data_dir) {
    return [path = std::move(app_data_dir) / kSettingsFileName]() { return StoreRegistry::global().open(path); };
}

}  // namespace tarvix_uploader_lib::settings
