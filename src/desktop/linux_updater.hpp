#pragma once
/// The updater of this build: the update feed for checks and verified downloads, and the
/// executable installer that puts a release in place of the running program.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/installer.hpp"
#include "desktop/update_feed.hpp"
#include "desktop/update_manager.hpp"

namespace tarvix_uploader_lib::tarvix_api {
class HttpClient;
}

namespace tarvix_uploader_lib::desktop {

class LinuxUpdater final : public Updater {
public:
    /// `executable` is the running program's file; without one nothing can be installed. A staged
    /// release has `probe_limit` to answer its version.
    LinuxUpdater(std::shared_ptr<UpdateFeed> feed, std::optional<std::filesystem::path> executable,
                 std::chrono::milliseconds probe_limit = kVersionProbeLimit);

    [[nodiscard]] Result<std::optional<UpdateRelease>> check(std::stop_token stop) override;
    [[nodiscard]] Result<std::string> download(const UpdateRelease& release, std::stop_token stop) override;
    [[nodiscard]] std::optional<std::string> install_blocked() const override;
    /// Installs through ExecutableInstaller; the written file is verified against the release's
    /// signature once more and must answer the release's version before it is renamed into place.
    [[nodiscard]] InstallResult install(const PendingUpdate& update) override;

private:
    std::shared_ptr<UpdateFeed> feed_;
    std::optional<ExecutableInstaller> installer_;
};

/// The factory the UpdateManager builds its updater with: a feed over `settings` (its requests
/// through `http`, whose user agent should be updater_user_agent) and the installer for
/// `executable`, whose staged releases have `probe_limit` to answer their version.
[[nodiscard]] UpdaterFactory make_linux_updater_factory(UpdaterSettings settings,
                                                        std::shared_ptr<const tarvix_api::HttpClient> http,
                                                        std::optional<std::filesystem::path> executable,
                                                        std::string running_version, FeedLimits limits = {},
                                                        std::chrono::milliseconds probe_limit = kVersionProbeLimit);

/// The program's factory: the built-in settings, a client of its own with the updater's user agent,
/// the running version; `executable` is the running program's file as found at start-up (after an
/// install /proc names the replaced file as deleted).
[[nodiscard]] UpdaterFactory make_builtin_updater_factory(std::optional<std::filesystem::path> executable);

}  // namespace tarvix_uploader_lib::desktop
