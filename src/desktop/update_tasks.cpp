/*
 * Runs the updater's periodic work: looking for releases, installing a downloaded one when the
 * program is idle, and clearing leftover staging folders. The tasks never call each other; they
 * meet in the shared UpdateManager, where a check leaves a pending update that the idle installer
 * later finds. The installer tests the game, asks for the wait reason, then either installs or
 * publishes that reason. Pauses go through the clock's stoppable sleep, whose false result ends
 * the task.
 */
#include "desktop/update_tasks.hpp"

#include <limits>
#include <optional>
#include <variant>

#include "desktop/update_cleanup.hpp"
#include "desktop/update_manager.hpp"
#include "logging.hpp"
#include "runtime/blocking.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";

/// One pass over every clean-up folder on the blocking pool; zeros when the job failed or was cut
/// short.
UpdaterCleanupCounts cleanup_pass(runtime::Runtime& runtime, const UpdateCleanupSettings& cleanup,
                                  std::stop_token stop) {
    const auto now = runtime.clock().now();
    // The job owns copies of the folders, the product name and one time stamp, so it needs no
    // reference to the caller's data and measures all folders against the same instant.
    auto job = [folders = cleanup.folders, product = cleanup.product_name, now] {
        UpdaterCleanupCounts total;
        for (const auto& folder : folders) {
            const UpdaterCleanupCounts c = cleanup_updater_temp_dirs(folder, product, kCleanupMinAge, now);
            total.removed += c.removed;
            total.bytes += c.bytes;
            total.failed += c.failed;
            total.too_young += c.too_young;
        }
        return total;
    };
    // Zeros also mean no failed and no too young folders, so after a job without a result
    // update_temp_cleanup_task makes no second pass.
    return runtime::run_blocking(runtime, std::move(job), stop).value_or(UpdaterCleanupCounts{});
}

}  // namespace

void spawn_update_tasks(runtime::Runtime& runtime, std::shared_ptr<UpdateManager> updates,
                        std::shared_ptr<UpdateHost> host, UpdateCleanupSettings cleanup) {
    // The shared pointers keep the manager and host alive as long as the tasks; the runtime is
    // held by reference and must outlive them.
    runtime.spawn("update_temp_cleanup", [&runtime, updates, cleanup = std::move(cleanup)](std::stop_token stop) {
        update_temp_cleanup_task(*updates, runtime, cleanup, stop);
    });
    runtime.spawn("update_check_loop", [&runtime, updates, host](std::stop_token stop) {
        update_check_loop(*updates, *host, runtime.clock(), stop);
    });
    runtime.spawn("idle_install_loop", [&runtime, updates, host](std::stop_token stop) {
        idle_install_loop(*updates, *host, runtime.clock(), stop);
    });
}

void update_check_loop(UpdateManager& updates, UpdateHost& host, runtime::Clock& clock, std::stop_token stop) {
    if (!clock.sleep_for(kFirstUpdateCheckDelay, stop)) return;
    while (!stop.stop_requested()) {
        auto run = updates.check_and_download(host, stop);
        if (!run) logging::debug(kTarget, "Background update check failed: {}", run.error());
        if (!clock.sleep_for(kUpdateCheckPause, stop)) return;
    }
}

void idle_install_loop(UpdateManager& updates, UpdateHost& host, runtime::Clock& clock, std::stop_token stop) {
    // Name of the reason logged last; cleared when nothing is pending or an install is tried, so
    // that the next wait is logged again.
    std::optional<std::string> last_logged;
    while (clock.sleep_for(kIdleInstallPause, stop)) {
        if (!updates.has_pending()) {
            last_logged.reset();
            continue;
        }
        const bool game = host.game_running();
        const model::UpdateWaitReason reason = updates.wait_reason(host, game);
        const bool ready = std::holds_alternative<model::UpdateWaitReason::ReadyToInstall>(reason.value);
        // The wait reason does not cover the back-off, so it is tested here. During a back-off the
        // pass falls through and publishes ready-to-install without trying.
        if (ready && clock.now_ms() >= updates.install_retry_after_ms()) {
            last_logged.reset();
            auto installed = updates.install_pending(host);
            if (!installed) {
                // Read after the attempt, so a slow install does not eat into its own back-off.
                const std::uint64_t now = clock.now_ms();
                const auto backoff = static_cast<std::uint64_t>(kInstallBackoff.count());
                // Saturates, since a wrapped sum would be a small time already past and end the
                // back-off at once. Normally a failure at 1,000,000 ms gives 2,800,000 ms.
                updates.set_install_retry_after_ms(now > std::numeric_limits<std::uint64_t>::max() - backoff
                                                       ? std::numeric_limits<std::uint64_t>::max()
                                                       : now + backoff);
                logging::warn(kTarget, "Idle update install failed (backing off 30 min): {}", installed.error());
            }
            continue;
        }
        const std::string name = wait_reason_name(reason);
        // Only the name is compared, so a changing quiet-period value is not logged on each pass,
        // though it still reaches set_wait_reason below.
        if (last_logged != name) {
            logging::info(kTarget, "Pending update waiting for idle ({})", name);
            last_logged = name;
        }
        updates.set_wait_reason(host, reason);
    }
}

void update_temp_cleanup_task(UpdateManager& updates, runtime::Runtime& runtime, const UpdateCleanupSettings& cleanup,
                              std::stop_token stop) {
    if (!runtime.clock().sleep_for(kCleanupDelay, stop)) return;
    for (int pass = 1; pass <= 2; ++pass) {
        // Tested before each pass because the installer stages in these same folders; an install
        // under way ends the task, not just the pass.
        if (std::holds_alternative<model::UpdateStatus::Installing>(updates.status().value)) return;
        const UpdaterCleanupCounts counts = cleanup_pass(runtime, cleanup, stop);
        if (counts.removed != 0) {
            logging::info(kTarget, "Cleaned up {} leftover updater temp folder(s) ({} bytes)", counts.removed,
                          counts.bytes);
        }
        if (pass == 2 || (counts.failed == 0 && counts.too_young == 0)) return;
        if (!runtime.clock().sleep_for(kCleanupRetryDelay, stop)) return;
    }
}

}  // namespace tarvix_uploader_lib::desktop
