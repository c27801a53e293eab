#pragma once
// Fakes the state tests share: the pipeline's link, and an application handle that records what
// the core asks of the shell.

#include "state/app_handle.hpp"
#include "state/app_state.hpp"

#include "platform/autostart.hpp"
#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/notifications.hpp"
#include "platform/window.hpp"
#include "runtime/clock.hpp"
#include "settings/default_replay_folder.hpp"
#include "settings/key_value_store.hpp"
#include "settings/settings_service.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace state_test {

namespace state = tarvix_uploader_lib::state;
namespace settings = tarvix_uploader_lib::settings;
namespace platform = tarvix_uploader_lib::platform;
namespace runtime = tarvix_uploader_lib::runtime;
using fs_path = std::filesystem::path;

/// The pipeline as the state sees it, with every answer settable.
class FakeLink final : public state::PipelineLink {
public:
    [[nodiscard]] bool uploads_idle() const override { return idle.load(); }
    [[nodiscard]] std::uint64_t queued_jobs() const override { return queued.load(); }
    [[nodiscard]] std::optional<state::DailyQuotaNotice> daily_quota_active(std::uint64_t now_ms) const override {
        std::lock_guard lock(mutex);
        if (quota && now_ms < quota->reset_at_ms) return quota;
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::uint32_t> policy_max_claimed_toons() const override {
        std::lock_guard lock(mutex);
        return policy_max;
    }
    [[nodiscard]] std::optional<std::string> ledger_write_error() const override {
        std::lock_guard lock(mutex);
        return ledger_error;
    }

    std::atomic<bool> idle{true};
    std::atomic<std::uint64_t> queued{0};
    mutable std::mutex mutex;
    std::optional<state::DailyQuotaNotice> quota;
    std::optional<std::uint32_t> policy_max;
    std::optional<std::string> ledger_error;
};

/// A shared state over a fake pipeline and a manual clock.
struct StateRig {
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<state::ActivityClock> activity = std::make_shared<state::ActivityClock>(clock);
    std::shared_ptr<state::AppState> app = state::AppState::create({nullptr, nullptr, link, activity});
};

/// One event sent to the user interface.
struct Emitted {
    std::string name;
    json::Value payload;
};

/// The shell as the core sees it: records emits, tray refreshes, update checks, lobby-poller
/// syncs and notifications; the settings service and window are supplied by the test.
class FakeApp final : public state::AppHandle {
public:
    explicit FakeApp(std::shared_ptr<state::AppState> app_state) : state_(std::move(app_state)) {}

    state::AppState& app_state() override { return *state_; }
    settings::SettingsService& settings() override {
        if (settings_service == nullptr) {
            ADD_FAILURE() << "the settings service was asked for but none is registered";
            std::abort();
        }
        return *settings_service;
    }
    [[nodiscard]] bool tray_available() const override { return tray; }

    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        emitted_.push_back({std::string(event), payload});
    }
    void refresh_tray_status() override { ++tray_refreshes; }
    void spawn_update_check() override { ++update_checks; }
    void sync_lobby_poller() override { ++lobby_syncs; }
    bool notify(std::string_view title, std::string_view body) override {
        notifications.emplace_back(title, body);
        return true;
    }
    platform::Window* main_window() override { return window; }
    tarvix_uploader_lib::Result<std::shared_ptr<settings::KeyValueStore>> open_settings_store() override {
        if (!store_opener) return tarvix_uploader_lib::Failure{"no settings store in this test"};
        return store_opener();
    }
    [[nodiscard]] const platform::KnownFolders& known_folders() const override {
        if (folders == nullptr) {
            ADD_FAILURE() << "known folders were asked for but none are set";
            std::abort();
        }
        return *folders;
    }
    /// The prefixes of `game_folders` when set; else the rules over `folders` with no environment
    /// of their own and no running process.
    [[nodiscard]] const platform::GameFolders& game_folders() const override {
        std::lock_guard lock(mutex_);
        return game_folders_locked();
    }

    /// The default replay folder over `known_folders()` and `game_folders()`, made at the first ask.
    settings::DefaultReplayFolderTracker& default_replay_folder() override {
        std::lock_guard lock(mutex_);
        if (!default_folder_) {
            default_folder_ = std::make_unique<settings::DefaultReplayFolderTracker>(known_folders(), game_folders_locked());
        }
        return *default_folder_;
    }

    [[nodiscard]] std::vector<Emitted> emitted() const {
        std::lock_guard lock(mutex_);
        return emitted_;
    }
    [[nodiscard]] std::vector<std::string> emitted_names() const {
        std::vector<std::string> names;
        for (const auto& e : emitted()) names.push_back(e.name);
        return names;
    }

    settings::SettingsService* settings_service = nullptr;
    platform::Window* window = nullptr;
    const platform::KnownFolders* folders = nullptr;
    const platform::GameFolders* game_folders_set = nullptr;
    settings::StoreOpener store_opener;
    bool tray = false;
    std::atomic<int> tray_refreshes{0};
    std::atomic<int> update_checks{0};
    std::atomic<int> lobby_syncs{0};
    std::vector<std::pair<std::string, std::string>> notifications;

private:
    /// Holding mutex_.
    [[nodiscard]] const platform::GameFolders& game_folders_locked() const {
        if (game_folders_set != nullptr) return *game_folders_set;
        if (!default_game_folders_) {
            const std::shared_ptr<const platform::KnownFolders> known(std::shared_ptr<void>(), &known_folders());
            default_game_folders_ = std::make_unique<platform::WineGameFolders>(
                known, [](std::string_view) { return std::optional<std::string>(); }, "/nonexistent/proc");
        }
        return *default_game_folders_;
    }

    std::shared_ptr<state::AppState> state_;
    mutable std::mutex mutex_;
    std::vector<Emitted> emitted_;
    mutable std::unique_ptr<platform::GameFolders> default_game_folders_;
    std::unique_ptr<settings::DefaultReplayFolderTracker> default_folder_;
};

/// A start-at-login entry that only remembers its state.
class MemoryAutostart final : public platform::Autostart {
public:
    [[nodiscard]] platform::AutostartState state() const override {
        return registered ? platform::AutostartState::Enabled : platform::AutostartState::Absent;
    }
    [[nodiscard]] std::string enable() override {
        if (!error.empty()) return error;
        registered = true;
        return {};
    }
    [[nodiscard]] std::string disable() override {
        if (!error.empty()) return error;
        registered = false;
        return {};
    }
    bool registered = false;
    /// When set, every change fails with this text.
    std::string error;
};

/// A shared state, a settings service over "settings.json" in a private folder, and the fake
/// shell holding both.
struct AppRig : StateRig {
    test_support::TempDir dir;
    fs_path settings_path = dir.path() / "settings.json";
    std::shared_ptr<settings::StoreRegistry> registry = std::make_shared<settings::StoreRegistry>();
    std::shared_ptr<settings::SettingsService> service;
    std::shared_ptr<FakeApp> shell = std::make_shared<FakeApp>(app);

    AppRig() { reload_settings(); }

    [[nodiscard]] settings::StoreOpener opener() const {
        return [registry = registry, path = settings_path] { return registry->open(path); };
    }
    /// Loads the settings service afresh from the file (forgetting the cached store).
    void reload_settings() {
        registry->close(settings_path);
        service = settings::SettingsService::load(opener(), std::make_shared<MemoryAutostart>());
        shell->settings_service = service.get();
        shell->store_opener = opener();
    }
    void set_settings(const settings::Settings& next) { ASSERT_TRUE(service->update(next, {}).ok()); }
    [[nodiscard]] json::Value settings_file() const { return json::parse(test_support::read_file(settings_path)); }
};

}  // namespace state_test
