#include "settings/settings_service.hpp"

#include "logging.hpp"
#include "platform/autostart.hpp"

namespace tarvix_uploader_lib::settings {

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::settings";

/// True when launch_on_startup says on but the user has since turned the login entry off in the
/// desktop's own settings. That choice stands: the setting follows it (logged), and the entry is
/// left as the desktop keeps it.
bool turned_off_in_desktop(const platform::Autostart& autostart, bool setting_on) {
    if (!setting_on || autostart.state() != platform::AutostartState::TurnedOff) return false;
    logging::info(kLogTarget, "Start at login was turned off in the desktop's settings; launch on startup is now off");
    return true;
}

}  // namespace

SettingsSubscription::SettingsSubscription(std::shared_ptr<const runtime::Watch<Settings>> watch)
    : watch_(std::move(watch)), seen_(watch_->version()) {}

Settings SettingsSubscription::borrow_and_update() {
    // Version first: a change landing in between is seen again on the next wait, never missed.
    seen_ = watch_->version();
    return watch_->get();
}

bool SettingsSubscription::changed(std::stop_token stop) {
    const auto version = watch_->wait_changed(seen_, std::move(stop));
    return version.has_value();
}

SettingsService::SettingsService(StoreOpener open_store, std::shared_ptr<platform::Autostart> autostart,
                                 Settings initial)
    : open_store_(std::move(open_store)),
      autostart_(std::move(autostart)),
      watch_(std::make_shared<runtime::Watch<Settings>>(std::move(initial))) {}

std::shared_ptr<SettingsService> SettingsService::load(StoreOpener open_store,
                                                       std::shared_ptr<platform::Autostart> autostart) {
    Settings loaded;
    auto store = open_store();
    if (!store) {
        logging::warn(kLogTarget, "Could not open {}, using default settings: {}", kSettingsFileName, store.error());
    } else {
        StoredSettings stored = settings_from_store(store.value()->entries());
        if (stored.needs_lobby_scout_migration) {
            // Files written before the opt-in lobby scout: the scout stays off and the user is
            // offered it. The loaded value is the same whether or not this save works.
            (void)store.value()->update([](json::Object& o) {
                o.set("lobby_scout_enabled", false);
                o.set("upgraded_from_v03_lobby_scout", true);
            });
        }
        if (stored.relative_replay_directory) {
            logging::warn(kLogTarget,
                          "Ignoring the replay folder {} of {}: it is relative to the folder the program was started "
                          "from, not a full path; using the default folder",
                          *stored.relative_replay_directory, kSettingsFileName);
        }
        loaded = std::move(stored.settings);
    }
    return std::shared_ptr<SettingsService>(
        new SettingsService(std::move(open_store), std::move(autostart), std::move(loaded)));
}

Result<SettingsUpdated> SettingsService::update(Settings next, const UpdateHooks& hooks) {
    if (next.replay_directory) {
        if (auto relative = relative_replay_folder_error(*next.replay_directory)) return Failure{std::move(*relative)};
    }
    next.replay_directory = normalize_replay_directory(next.replay_directory);
    next.selected_owner_toons = normalize_selected_toons(next.selected_owner_toons);
    Result<Done> login = Done{};
    {
        // The file, the login entry and the published value change in the same order for every
        // update; the hooks run outside, as they may wait on other parts of the program.
        std::lock_guard serial(update_mutex_);
        // A change that leaves launch_on_startup on as it was does not undo the desktop's "off";
        // only turning the setting on again writes an enabled entry.
        if (next.launch_on_startup && turned_off_in_desktop(*autostart_, get().launch_on_startup)) {
            next.launch_on_startup = false;
        }
        auto store = open_store_();
        if (!store) return Failure{store.error()};
        if (auto saved = store.value()->update([&](json::Object& o) { write_settings_keys(o, next); }); !saved) {
            return Failure{saved.error()};
        }
        login = sync_launch_on_startup(*autostart_, next.launch_on_startup, false);
        watch_->set(std::move(next));
    }
    if (hooks.sync_lobby_poller) hooks.sync_lobby_poller();
    // The value in force now, not the one this call stored: an update that landed in between has
    // replaced it, and announcing ours after its announcement would leave the user interface
    // showing settings that no longer hold.
    if (hooks.config_changed) hooks.config_changed(to_json(get()));
    SettingsUpdated updated;
    if (!login.ok()) updated.launch_on_startup_error = login.error();
    return updated;
}

SettingsSubscription SettingsService::subscribe() const { return SettingsSubscription(watch_); }

Result<Done> SettingsService::apply_launch_on_startup() {
    Settings current = get();
    if (!turned_off_in_desktop(*autostart_, current.launch_on_startup)) {
        return sync_launch_on_startup(*autostart_, current.launch_on_startup, true);
    }
    current.launch_on_startup = false;
    if (auto saved = update(std::move(current), {}); !saved) {
        logging::warn(kLogTarget, "Could not save launch on startup as off: {}", saved.error());
        return Failure{saved.error()};
    }
    return Done{};
}

Result<Done> sync_launch_on_startup(platform::Autostart& autostart, bool wanted, bool force) {
    if (autostart.is_enabled() == wanted && !(wanted && force)) return Done{};
    std::string error = wanted ? autostart.enable() : autostart.disable();
    if (error.empty() && autostart.is_enabled() != wanted) {
        error = wanted ? "the start-at-login entry was not created" : "the start-at-login entry is still there";
    }
    if (!error.empty()) {
        logging::warn(kLogTarget, "Failed to update launch-on-startup: {}", error);
        return Failure{"Failed to update launch-on-startup: " + error};
    }
    logging::info(kLogTarget, "Launch on startup {}", wanted ? "enabled" : "disabled");
    return Done{};
}

}  // namespace tarvix_uploader_lib::settings
