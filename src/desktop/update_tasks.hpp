#pragma once
/// The updater's three background tasks, started once at set-up outside dry-run mode: the
/// periodic update check (5 s after start, then 1800 s after each run ends), the idle installer
/// (a pass every 60 s) and the clean-up of leftover staging folders (15 s after start, once more
/// 30 s later when the first pass found folders it could not remove yet).

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "desktop/product.hpp"

namespace tarvix_uploader_lib::runtime {
class Clock;
class Runtime;
}  // namespace tarvix_uploader_lib::runtime

namespace tarvix_uploader_lib::desktop {

class UpdateHost;
class UpdateManager;

inline constexpr std::chrono::seconds kFirstUpdateCheckDelay{5};
inline constexpr std::chrono::seconds kUpdateCheckPause{1800};
inline constexpr std::chrono::seconds kIdleInstallPause{60};
inline constexpr std::chrono::milliseconds kInstallBackoff{1'800'000};
inline constexpr std::chrono::seconds kCleanupDelay{15};
inline constexpr std::chrono::seconds kCleanupRetryDelay{30};
inline constexpr std::chrono::seconds kCleanupMinAge{5};

/// Where the clean-up looks for leftover staging folders and which product names them.
struct UpdateCleanupSettings {
    /// The folders the installer stages in (the executable's folder).
    std::vector<std::filesystem::path> folders;
    std::string product_name = std::string(kProductName);
};

/// Starts, in this order, the clean-up, the update check loop and the idle installer on the
/// runtime; nobody waits for them and they end with the runtime.
void spawn_update_tasks(runtime::Runtime& runtime, std::shared_ptr<UpdateManager> updates,
                        std::shared_ptr<UpdateHost> host, UpdateCleanupSettings cleanup);

/// Sleep 5 s; then forever: one run (a failure logged at debug level), sleep 1800 s.
void update_check_loop(UpdateManager& updates, UpdateHost& host, runtime::Clock& clock, std::stop_token stop);

/// Every 60 s while an update is pending: install it when nothing holds it back and no back-off
/// holds (a failed install backs off 30 min), else publish why it waits, logging each new reason
/// once.
void idle_install_loop(UpdateManager& updates, UpdateHost& host, runtime::Clock& clock, std::stop_token stop);

/// Sleep 15 s; a clean-up pass on the blocking pool unless an install is under way; a second pass
/// 30 s later when the first left failed or too young folders.
void update_temp_cleanup_task(UpdateManager& updates, runtime::Runtime& runtime, const UpdateCleanupSettings& cleanup,
                              std::stop_token stop);

}  // namespace tarvix_uploader_lib::desktop
