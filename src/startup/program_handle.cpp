/*
 * Forwards the application core's calls to the desktop shell, to notifications and to callbacks
 * plugged in during setup. Calls that need a held value go through shell(), which panics once the
 * shell is gone, while emit and main_window quietly do nothing or give null. The plugged-in
 * callbacks share one mutex: each caller copies its callback under the lock and runs the copy
 * after releasing it.
 */
#include "startup/program_handle.hpp"

#include "logging.hpp"
#include "settings/settings_service.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"

namespace tarvix_uploader_lib::startup {

// The initializers read the members, not the moved-from parameters, so folders_, game_folders_ and
// default_folder_ must stay declared in this order: each is built from those before it.
ProgramHandle::ProgramHandle(std::weak_ptr<shell::Shell> shell, std::shared_ptr<runtime::Runtime> runtime,
                             std::shared_ptr<const platform::KnownFolders> folders,
                             std::shared_ptr<platform::Notifications> notifications,
                             std::unique_ptr<const platform::GameFolders> game_folders)
    : shell_(std::move(shell)),
      runtime_(std::move(runtime)),
      folders_(std::move(folders)),
      game_folders_(game_folders ? std::move(game_folders) : platform::GameFolders::create(folders_)),
      default_folder_(*folders_, *game_folders_),
      notifications_(std::move(notifications)) {}

std::shared_ptr<shell::Shell> ProgramHandle::shell() const {
    auto held = shell_.lock();
    if (!held) logging::panic("the desktop shell is gone");
    return held;
}

// The reference does not keep the shell alive; the shared_ptr from shell() is released on return.
state::AppState& ProgramHandle::app_state() { return shell()->state<state::AppState>(); }

settings::SettingsService& ProgramHandle::settings() { return shell()->state<settings::SettingsService>(); }

bool ProgramHandle::tray_available() const {
    std::function<bool()> shown;
    {
        std::lock_guard lock(mutex_);
        shown = tray_shown_;
    }
    // Runs unlocked, as the mutex is not recursive and a callback reaching a set_* method would
    // deadlock. With no tray set the answer is false.
    return shown && shown();
}

void ProgramHandle::emit(std::string_view event, const json::Value& payload) {
    if (auto held = shell_.lock()) held->emit(event, payload);
}

void ProgramHandle::refresh_tray_status() {
    std::function<void()> refresh;
    {
        std::lock_guard lock(mutex_);
        refresh = refresh_tray_;
    }
    if (refresh) refresh();
}

void ProgramHandle::spawn_update_check() {
    std::function<void()> check;
    {
        std::lock_guard lock(mutex_);
        check = update_check_;
    }
    if (check) check();
}

void ProgramHandle::sync_lobby_poller() {
    std::function<void()> sync;
    {
        std::lock_guard lock(mutex_);
        sync = sync_lobby_;
    }
    if (sync) sync();
}

// False also when there is no notification service.
bool ProgramHandle::notify(std::string_view title, std::string_view body) {
    return notifications_ && notifications_->show(title, body);
}

platform::Window* ProgramHandle::main_window() {
    auto held = shell_.lock();
    return held ? held->main_window() : nullptr;
}

Result<std::shared_ptr<settings::KeyValueStore>> ProgramHandle::open_settings_store() {
    settings::StoreOpener opener;
    {
        std::lock_guard lock(mutex_);
        opener = store_opener_;
    }
    // Fails until set_data_dir has run, so a caller gets an error instead of calling an empty
    // function.
    if (!opener) return Failure{"the application data folder is not resolved yet"};
    return opener();
}

void ProgramHandle::set_data_dir(const std::filesystem::path& data_dir) {
    std::lock_guard lock(mutex_);
    store_opener_ = settings::settings_store_opener(data_dir);
}

void ProgramHandle::set_tray(std::function<void()> refresh_status, std::function<bool()> shown) {
    std::lock_guard lock(mutex_);
    refresh_tray_ = std::move(refresh_status);
    tray_shown_ = std::move(shown);
}

// A caller that copied the previous callback just before this swap may still run it afterwards.
void ProgramHandle::set_lobby_poller(std::function<void()> sync) {
    std::lock_guard lock(mutex_);
    sync_lobby_ = std::move(sync);
}

void ProgramHandle::set_update_check(std::function<void()> spawn_check) {
    std::lock_guard lock(mutex_);
    update_check_ = std::move(spawn_check);
}

}  // namespace tarvix_uploader_lib::startup
