#pragma once
/// The application handle of the running program: the desktop shell (window or headless) as the
/// application core sees it. The shell holds it as the value of type `state::AppHandle`, so the
/// commands reach it with `shell.state<state::AppHandle>()`; the shared state, the settings
/// service and the platform services are looked up in the shell's held values on each call.
/// Subsystems that are started later in the setup (tray, lobby poller, updater) plug their
/// operations in through `set_*`; until then those operations do nothing.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/notifications.hpp"
#include "runtime/runtime.hpp"
#include "settings/default_replay_folder.hpp"
#include "settings/key_value_store.hpp"
#include "state/app_handle.hpp"

namespace tarvix_uploader_lib::shell {
class Shell;
}

namespace tarvix_uploader_lib::startup {

class ProgramHandle final : public state::AppHandle {
public:
    /// Holds the shell weakly (the shell holds this handle). `game_folders` are the Wine prefixes'
    /// rules; none: the platform's over `folders` (tests give their own, over a fake /proc).
    ProgramHandle(std::weak_ptr<shell::Shell> shell, std::shared_ptr<runtime::Runtime> runtime,
                  std::shared_ptr<const platform::KnownFolders> folders,
                  std::shared_ptr<platform::Notifications> notifications,
                  std::unique_ptr<const platform::GameFolders> game_folders = nullptr);

    [[nodiscard]] state::AppState& app_state() override;
    [[nodiscard]] settings::SettingsService& settings() override;
    [[nodiscard]] bool tray_available() const override;
    void emit(std::string_view event, const json::Value& payload) override;
    void refresh_tray_status() override;
    void spawn_update_check() override;
    void sync_lobby_poller() override;
    bool notify(std::string_view title, std::string_view body) override;
    [[nodiscard]] platform::Window* main_window() override;
    [[nodiscard]] Result<std::shared_ptr<settings::KeyValueStore>> open_settings_store() override;
    [[nodiscard]] const platform::KnownFolders& known_folders() const override { return *folders_; }
    [[nodiscard]] const platform::GameFolders& game_folders() const override { return *game_folders_; }
    [[nodiscard]] settings::DefaultReplayFolderTracker& default_replay_folder() override { return default_folder_; }

    [[nodiscard]] runtime::Runtime& runtime() const { return *runtime_; }

    /// Set by the setup hook's first step, before anything asks for the store.
    void set_data_dir(const std::filesystem::path& data_dir);

    /// The operations of the subsystems started during the setup; each may be set once they
    /// exist, from the main thread, while other threads already call the handle.
    /// `shown` answers whether the desktop's tray shows the icon now (main thread).
    void set_tray(std::function<void()> refresh_status, std::function<bool()> shown);
    void set_lobby_poller(std::function<void()> sync);
    void set_update_check(std::function<void()> spawn_check);

private:
    [[nodiscard]] std::shared_ptr<shell::Shell> shell() const;

    std::weak_ptr<shell::Shell> shell_;
    std::shared_ptr<runtime::Runtime> runtime_;
    std::shared_ptr<const platform::KnownFolders> folders_;
    std::unique_ptr<const platform::GameFolders> game_folders_;
    settings::DefaultReplayFolderTracker default_folder_;
    std::shared_ptr<platform::Notifications> notifications_;

    mutable std::mutex mutex_;
    settings::StoreOpener store_opener_;
    std::function<void()> refresh_tray_;
    std::function<bool()> tray_shown_;
    std::function<void()> sync_lobby_;
    std::function<void()> update_check_;
};

}  // namespace tarvix_uploader_lib::startup
