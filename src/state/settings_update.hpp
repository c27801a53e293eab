#pragma once
/// The set_config path: the settings service's update wired to the shell, so that the lobby poller
/// follows the new value and the user interface hears "config-changed".

#include "settings/settings.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::state {

class AppHandle;

/// `SettingsService::update` with the shell's lobby-poller sync and "config-changed" emit. The
/// failure text (a refused save, a failed start-at-login change) is the one to show the user.
[[nodiscard]] Result<Done> update_settings(AppHandle& app, settings::Settings next);

}  // namespace tarvix_uploader_lib::state
