#pragma once
/// The update feed as the updater sees it: the settings it is built with, the check request and
/// what each answer means, the release manifest, and the download whose signature must verify
/// before anything else may look at it.
///
/// This build's platform keys are "linux-x86_64-bin" (a release that is the bare executable),
/// then "linux-x86_64".

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::tarvix_api {
class HttpClient;
}

namespace tarvix_uploader_lib::desktop {

/// What the updater is built with (the application's configuration).
struct UpdaterSettings {
    /// Release-manifest addresses, asked in order.
    std::vector<std::string> endpoints;
    /// The base64 text of the minisign public-key file that release signatures must verify
    /// against.
    std::string pubkey;
};

/// The settings compiled into this build: the service's downloads host "/latest.json", then its
/// web site "/downloads/latest.json", and the release public key (CMake options
/// TARVIX_UPDATER_ENDPOINTS, separated by spaces, and TARVIX_UPDATER_PUBKEY).
[[nodiscard]] UpdaterSettings builtin_updater_settings();

/// The platform a release must be offered for.
struct UpdateTarget {
    std::string os = "linux";
    std::string arch = "x86_64";
    /// The package form: "bin", the bare executable.
    std::string kind = "bin";
};

/// The manifest keys tried, in order: "{os}-{arch}-{kind}", then "{os}-{arch}".
[[nodiscard]] std::vector<std::string> platform_keys(const UpdateTarget& target);

/// One offered release for this platform: what a successful check hands on.
struct UpdateRelease {
    /// The offered version, as a semantic version text (a leading "v" of the manifest dropped).
    std::string version;
    std::string url;
    /// The base64 text of the release's minisign signature file.
    std::string signature;

    friend bool operator==(const UpdateRelease&, const UpdateRelease&) = default;
};

/// A release manifest as read: {version, notes?, pub_date?, platforms? {key: {url, signature}},
/// url?, signature?}.
struct ReleaseManifest {
    /// The offered version, normalised (a leading "v" dropped).
    std::string version;
    /// Entry per platform key: {url, signature}.
    std::optional<std::map<std::string, std::pair<std::string, std::string>>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

/// Reads a manifest. `version` must be a semantic version; without `platforms`, `url` and
/// `signature` are required ("the `url` field was not set on the updater response"). Fails with
/// the reader's text; the platform lookup is not done here.
[[nodiscard]] Result<ReleaseManifest> read_release_manifest(const json::Value& value);

/// The release for the first key that has an entry; with no `platforms`, the top-level one.
/// Fails with "None of the fallback platforms `[...]` were found in the response `platforms`
/// object".
[[nodiscard]] Result<UpdateRelease> select_release(const ReleaseManifest& manifest,
                                                   const std::vector<std::string>& keys);

/// Checks downloaded bytes: the signature text and the public-key text are base64 of minisign
/// files; the signature must verify; a "version:" field of the trusted comment must name the
/// offered version ("The update was signed for version {} but the update endpoint announced
/// version {}. ...").
[[nodiscard]] Result<Done> verify_release(std::string_view bytes, std::string_view signature_text,
                                          std::string_view pubkey_text, std::string_view offered_version);

/// Limits of the feed's requests.
struct FeedLimits {
    std::chrono::milliseconds check_timeout{30'000};
    std::chrono::milliseconds download_timeout{900'000};
    /// A download during which nothing arrives for this long has stalled and ends (counted on the
    /// HTTP client's clock).
    std::chrono::milliseconds download_stall_timeout{60'000};
    /// The largest release accepted (the whole download is held in memory); one announced larger
    /// is refused before its body is read.
    std::size_t max_download_bytes = 256u * 1024 * 1024;
};

/// The updater's peer: asks the endpoints for a manifest and downloads a release.
class UpdateFeed {
public:
    /// Fails with "Updater does not have any endpoints set." when there is none.
    [[nodiscard]] static Result<std::shared_ptr<UpdateFeed>> build(UpdaterSettings settings,
                                                                   std::shared_ptr<const tarvix_api::HttpClient> http,
                                                                   std::string running_version,
                                                                   UpdateTarget target = {}, FeedLimits limits = {});

    /// Asks the endpoints in order. No update (nullopt) on a 204 or when the offered version is
    /// not newer than the running one; else the release for this platform.
    [[nodiscard]] Result<std::optional<UpdateRelease>> check(std::stop_token stop = {}) const;

    /// Downloads the release and verifies its signature; only verified bytes are returned. A
    /// download that stalls or is larger than the limit fails with a text that says so.
    [[nodiscard]] Result<std::string> download(const UpdateRelease& release, std::stop_token stop = {}) const;

    [[nodiscard]] const UpdaterSettings& settings() const { return settings_; }

private:
    UpdateFeed(UpdaterSettings settings, std::shared_ptr<const tarvix_api::HttpClient> http, std::string running_version,
               UpdateTarget target, FeedLimits limits);
    [[nodiscard]] std::string expand_endpoint(std::string_view endpoint) const;

    UpdaterSettings settings_;
    std::shared_ptr<const tarvix_api::HttpClient> http_;
    std::string running_version_;
    UpdateTarget target_;
    FeedLimits limits_;
};

/// The user agent of the updater's requests: "tarvix-uploader-updater/{version}".
[[nodiscard]] std::string updater_user_agent(std::string_view running_version);

}  // namespace tarvix_uploader_lib::desktop
