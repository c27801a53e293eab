#pragma once
/// Desktop integration: the tray with its tooltip and menu, the updater (status, wait reasons,
/// check, verified download, idle install, postponement, background tasks, leftover clean-up) and
/// the repair of launchers left by older installations.
///
/// What the shell wires up at start-up:
/// - `TrayIcon::build` on the main thread (no tray: the program runs without one), then
///   `TrayIcon::refresh` from its refresh_tray_status;
/// - one `UpdateManager` over `make_linux_updater_factory`, one `AppUpdateHost`; the commands
///   get_update_status, check_for_updates, install_update_now and postpone_update call the
///   manager; "upgrade-required" starts one `check_and_download`;
/// - `start_launcher_repair`, then (outside dry-run mode) `spawn_update_tasks`.

#include "desktop/installer.hpp"
#include "desktop/launcher_repair.hpp"
#include "desktop/linux_updater.hpp"
#include "desktop/product.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_cleanup.hpp"
#include "desktop/update_feed.hpp"
#include "desktop/update_host.hpp"
#include "desktop/update_manager.hpp"
#include "desktop/update_tasks.hpp"
