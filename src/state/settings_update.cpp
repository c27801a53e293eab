/*
 * Runs a settings update with two hooks bound to the application handle, one for the lobby poller
 * and one for the change event.
 */
#include "state/settings_update.hpp"

#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"

namespace tarvix_uploader_lib::state {

Result<settings::SettingsUpdated> update_settings(AppHandle& app, settings::Settings next) {
    // Both hooks hold app by reference, so they may run only while it lives.
    const settings::SettingsService::UpdateHooks hooks{
        [&app] { app.sync_lobby_poller(); },
        [&app](const json::Value& value) { app.emit(settings::kConfigChanged, value); },
    };
    return app.settings().update(std::move(next), hooks);
}

}  // namespace tarvix_uploader_lib::state
