/*
 * Passes checks and downloads on to the shared feed, and installs to an installer that exists only
 * when the executable's path is known. An update goes from check through download to install,
 * where the written bytes are verified again against the release's signature. The factories build
 * nothing up front: each call of the returned function makes a new feed and updater, and a feed
 * that cannot be built becomes that call's failure.
 */
#include "desktop/linux_updater.hpp"

#include "desktop/product.hpp"
#include "tarvix_api/http.hpp"

namespace tarvix_uploader_lib::desktop {

LinuxUpdater::LinuxUpdater(std::shared_ptr<UpdateFeed> feed, std::optional<std::filesystem::path> executable,
                           std::chrono::milliseconds probe_limit)
    : feed_(std::move(feed)) {
    if (executable) installer_.emplace(std::move(*executable), probe_limit);
}

Result<std::optional<UpdateRelease>> LinuxUpdater::check(std::stop_token stop) { return feed_->check(stop); }

Result<std::string> LinuxUpdater::download(const UpdateRelease& release, std::stop_token stop) {
    return feed_->download(release, stop);
}

std::optional<std::string> LinuxUpdater::install_blocked() const {
    if (!installer_) return std::string("Updates cannot be installed: the running executable cannot be located");
    return installer_->blocked_reason();
}

InstallResult LinuxUpdater::install(const PendingUpdate& update) {
    // Must come first: it also covers an empty installer_, which is dereferenced below.
    if (auto blocked = install_blocked()) return Failure{*blocked};
    const UpdateRelease& release = update.release;
    const std::string pubkey = feed_->settings().pubkey;
    // The callback borrows release and pubkey from this frame, so it must not be kept after
    // install returns.
    return installer_->install(release.version, update.bytes, [&](std::string_view written) {
        return verify_release(written, release.signature, pubkey, release.version);
    });
}

UpdaterFactory make_linux_updater_factory(UpdaterSettings settings, std::shared_ptr<const tarvix_api::HttpClient> http,
                                          std::optional<std::filesystem::path> executable, std::string running_version,
                                          FeedLimits limits, std::chrono::milliseconds probe_limit) {
    // The captures are const inside the lambda and are copied on each call, so the factory can be
    // called repeatedly; its feeds share one HTTP client.
    return [settings = std::move(settings), http = std::move(http), executable = std::move(executable),
            running_version = std::move(running_version), limits, probe_limit]() -> Result<std::shared_ptr<Updater>> {
        auto feed = UpdateFeed::build(settings, http, running_version, UpdateTarget{}, limits);
        if (!feed) return Failure{feed.error()};
        return std::shared_ptr<Updater>(std::make_shared<LinuxUpdater>(feed.value(), executable, probe_limit));
    };
}

UpdaterFactory make_builtin_updater_factory(std::optional<std::filesystem::path> executable) {
    tarvix_api::HttpClientConfig config;
    config.user_agent = updater_user_agent(kRunningVersion);
    return make_linux_updater_factory(builtin_updater_settings(), std::make_shared<tarvix_api::HttpClient>(config),
                                      std::move(executable), std::string(kRunningVersion));
}

}  // namespace tarvix_uploader_lib::desktop
