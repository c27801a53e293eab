#pragma once
/// The set_config path: the settings service's update wired to the shell, so that the lobby poller
/// follows the new value and the user interface hears "config-changed".

#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::state {

class AppHandle;

/// `SettingsService::update` with the shell's lobby-poller sync and "config-changed" emit. The
/// failure text (a refused save) is the one to show the user; a failed start-at-login change is
/// not a failure of the settings and comes back in the result.
[[nodiscard]] Result<settings::SettingsUpdated> update_settings(AppHandle& app, settings::Settings next);

}  // namespace tarvix_uploader_lib::state
