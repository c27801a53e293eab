/*
 * Asks the update endpoints for a release manifest, decides whether it offers something newer than
 * the running version, and downloads and verifies the release. UpdateFeed::check tries the
 * endpoints in order, reads the manifest, selects the entry for this platform and compares
 * versions. The UpdateRelease it returns is what UpdateFeed::download takes: address, signature
 * and announced version travel together, because verification needs all three to belong to one
 * release. Errors come back as Failure with a text; the JSON exceptions are caught here.
 */
#include "desktop/update_feed.hpp"

#include <fmt/format.h>

#include <variant>

#include "desktop/base64.hpp"
#include "desktop/minisign.hpp"
#include "desktop/semver.hpp"
#include "logging.hpp"
#include "tarvix_api/http.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

#ifndef TARVIX_UPDATER_PUBKEY
// Both macros have to be string literals. The guards let a definition from the build take
// precedence.
#define TARVIX_UPDATER_PUBKEY ""
#endif
#ifndef TARVIX_UPDATER_ENDPOINTS
#define TARVIX_UPDATER_ENDPOINTS ""
#endif

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";
// The answer of last resort, used when no endpoint left an error text of its own, for instance
// when each replied with status 500.
constexpr std::string_view kNoRelease = "Could not fetch a valid release JSON from the remote";
constexpr std::string_view kDecodeError = "error decoding response body";
constexpr std::string_view kBodyError = "request or response body error";

// The search goes on behind the inserted text, so a value that contains `from` is not replaced
// again and the loop ends. `from` must not be empty: find would match it at every step and the
// loop would never finish.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

/// Rust's Debug form of a list of texts: ["a", "b"].
std::string debug_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += json::quote(items[i]);
    }
    return out + "]";
}

/// The text after a leading run of "v".
std::string_view without_leading_v(std::string_view s) {
    while (s.starts_with('v')) s.remove_prefix(1);
    // "vv1.2.3" becomes "1.2.3". An upper-case "V" stays and is then refused by parse_semver.
    return s;
}

/// A manifest entry {url, signature}: both required.
struct PlatformEntry {
    std::string url;
    std::string signature;
};

void read_json(const json::Value& v, PlatformEntry& out) {
    json::read_object(v, "struct ReleaseManifestPlatform",
                      {json::field("url", out.url), json::field("signature", out.signature)});
}

/// Splits a list of endpoints separated by white space.
std::vector<std::string> split_endpoints(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        // Skips the empty pieces between neighbouring separators: in "a  b" the second space is
        // found right at `start`, so nothing is added and the search moves on to "b".
        if (end > start) out.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

/// "256 MiB", or the bytes for a size that is no whole number of MiB.
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    // 268435456 gives "256 MiB" and 1048577 gives "1048577 bytes". The first condition keeps 0
    // from reading "0 MiB".
    if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
    return fmt::format("{} bytes", bytes);
}

}  // namespace

UpdaterSettings builtin_updater_settings() {
    return UpdaterSettings{split_endpoints(TARVIX_UPDATER_ENDPOINTS), TARVIX_UPDATER_PUBKEY};
}

// The order is a preference, since select_release takes the first key it finds. With os "linux",
// arch "x86_64" and kind "appimage" the keys are "linux-x86_64-appimage" and then "linux-x86_64",
// so an entry for the exact package kind wins over the general one.
std::vector<std::string> platform_keys(const UpdateTarget& target) {
    return {fmt::format("{}-{}-{}", target.os, target.arch, target.kind), fmt::format("{}-{}", target.os, target.arch)};
}

Result<ReleaseManifest> read_release_manifest(const json::Value& value) {
    ReleaseManifest m;
    std::string version_text;
    // The notes and the publication date are read from the manifest but not passed on in the
    // result.
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Optional, so that a manifest without the object can be told from one with an empty object;
    // the two take different branches below.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    try {
        json::read_object(value, "struct RemoteRelease",
                          {
                              json::field("version", version_text),
                              json::field("notes", notes),
                              json::field("pub_date", pub_date),
                              json::field("platforms", platforms),
                              json::field("url", m.url),
                              json::field("signature", m.signature),
                          });
    } catch (const json::Error& e) {
        return Failure{e.message()};
    }
    auto version = parse_semver(without_leading_v(version_text));
    if (!version) return Failure{version.error()};
    // Stored in its parsed form, so "v1.2.3" becomes "1.2.3" and later messages can put their own
    // "v" in front.
    m.version = to_string(version.value());
    // With a `platforms` object, even an empty one, the top-level address and signature are not
    // required, and select_release does not look at them.
    if (platforms) {
        m.platforms.emplace();
        for (auto& [key, entry] : *platforms) m.platforms->emplace(key, std::pair{entry.url, entry.signature});
    } else {
        // select_release dereferences both fields without a test when there are no platforms.
        // These two checks are what makes that valid.
        if (!m.url) return Failure{"the `url` field was not set on the updater response"};
        if (!m.signature) return Failure{"the `signature` field was not set on the updater response"};
    }
    return m;
}

// Expects a manifest from read_release_manifest: without platforms, `url` and `signature` must be
// set. The keys do not matter in that case, and the single release serves every target.
Result<UpdateRelease> select_release(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
    if (!manifest.platforms) return UpdateRelease{manifest.version, *manifest.url, *manifest.signature};
    for (const std::string& key : keys) {
        logging::debug(kTarget, "Searching for updater target '{}' in release data", key);
        if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
            return UpdateRelease{manifest.version, it->second.first, it->second.second};
        }
    }
    return Failure{fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                               debug_list(keys))};
}

// Works in a fixed order: decode the key, decode the signature, check it over the bytes, and only
// then compare versions. The first step that fails ends the work with its own text.
Result<Done> verify_release(std::string_view bytes, std::string_view signature_text, std::string_view pubkey_text,
                            std::string_view offered_version) {
    // Both texts are base64 of a text file; bytes that are not text cannot be one.
    auto key_file = base64_decode(pubkey_text);
    if (!key_file) return Failure{key_file.error()};
    if (!util::is_valid_utf8(key_file.value())) {
        return Failure{fmt::format("The signature {} could not be decoded, please check if it is a valid base64 string.",
                                   pubkey_text)};
    }
    auto key = decode_minisign_public_key(key_file.value());
    if (!key) return Failure{key.error()};

    auto signature_file = base64_decode(signature_text);
    if (!signature_file) return Failure{signature_file.error()};
    if (!util::is_valid_utf8(signature_file.value())) {
        return Failure{fmt::format("The signature {} could not be decoded, please check if it is a valid base64 string.",
                                   signature_text)};
    }
    auto signature = decode_minisign_signature(signature_file.value());
    if (!signature) return Failure{signature.error()};

    auto verified = verify_minisign(key.value(), signature.value(), bytes);
    // Must stay ahead of the loop below: until the signature has been checked, the trusted comment
    // is only text that came with the manifest.
    if (!verified) return verified;

    // The trusted comment is covered by the global signature; a "version:" field in it binds the
    // signature to one release, so an old signed build cannot be offered as a newer one.
    std::string_view comment = signature.value().trusted_comment;
    while (!comment.empty()) {
        // The comment is a list of fields separated by tabs. In "file:app.bin", a tab and
        // "version:1.4.0", the tab is at 12, the first field does not match, 13 characters are
        // dropped and the second field gives "1.4.0" after its 8-character prefix.
        const std::size_t tab = comment.find('\t');
        const std::string_view field = comment.substr(0, tab);
        if (field.starts_with("version:")) {
            auto signed_version = parse_semver(without_leading_v(field.substr(8)));
            if (!signed_version) return Failure{signed_version.error()};
            auto announced = parse_semver(without_leading_v(offered_version));
            if (!announced) return Failure{announced.error()};
            // Compares the parsed versions, so a leading "v" on either side makes no difference.
            // All fields count, including the build part: 1.4.0+1 does not match 1.4.0.
            if (signed_version.value() != announced.value()) {
                return Failure{fmt::format(
                    "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
                    "response may have been tampered with to force installing a different release.",
                    to_string(signed_version.value()), to_string(announced.value()))};
            }
            // The first version field decides; later ones are not read.
            break;
        }
        // Without a further tab this was the last field. The test also keeps `tab + 1` from
        // wrapping around to zero, which would repeat the same field for ever.
        if (tab == std::string_view::npos) break;
        comment.remove_prefix(tab + 1);
    }
    return Done{};
}

std::string updater_user_agent(std::string_view running_version) {
    return fmt::format("tarvix-uploader-updater/{}", running_version);
}

UpdateFeed::UpdateFeed(UpdaterSettings settings, std::shared_ptr<const tarvix_api::HttpClient> http,
                       std::string running_version, UpdateTarget target, FeedLimits limits)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      running_version_(std::move(running_version)),
      target_(std::move(target)),
      limits_(limits) {}

Result<std::shared_ptr<UpdateFeed>> UpdateFeed::build(UpdaterSettings settings,
                                                      std::shared_ptr<const tarvix_api::HttpClient> http,
                                                      std::string running_version, UpdateTarget target,
                                                      FeedLimits limits) {
    // Guarantees that the loop in check has at least one endpoint to ask.
    if (settings.endpoints.empty()) return Failure{"Updater does not have any endpoints set."};
    return std::shared_ptr<UpdateFeed>(
        new UpdateFeed(std::move(settings), std::move(http), std::move(running_version), std::move(target), limits));
}

std::string UpdateFeed::expand_endpoint(std::string_view endpoint) const {
    std::string url(endpoint);
    // The values are views into the members and are used only during this call.
    const std::pair<std::string_view, std::string_view> vars[] = {{"current_version", running_version_},
                                                                  {"target", target_.os},
                                                                  {"arch", target_.arch},
                                                                  {"bundle_type", target_.kind}};
    for (const auto& [name, value] : vars) {
        // In the format string a doubled brace stands for one, so this builds "{{target}}". The
        // next line handles the same placeholder with its braces percent-encoded, as
        // "%7B%7Btarget%7D%7D". With os "linux" and arch "x86_64", "/{{target}}/{{arch}}" becomes
        // "/linux/x86_64".
        replace_all(url, fmt::format("{{{{{}}}}}", name), value);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
    }
    return url;
}

// Three outcomes are kept apart: a Failure, an empty optional for no newer release, and a release
// to download. The first endpoint with a readable manifest settles the check, even if its release
// is not newer and a later endpoint might offer more.
Result<std::optional<UpdateRelease>> UpdateFeed::check(std::stop_token stop) const {
    // Holds the text of the latest transport or manifest error. An unsuccessful status does not
    // touch it, so a connection error at the first endpoint is still reported after a 500 from the
    // second.
    std::optional<std::string> remembered;
    std::optional<ReleaseManifest> manifest;
    for (const std::string& endpoint : settings_.endpoints) {
        const std::string url = expand_endpoint(endpoint);
        logging::debug(kTarget, "checking for updates {}", url);
        tarvix_api::HttpRequest request;
        request.url = url;
        request.headers = {{"Accept", "application/json"}};
        request.timeout = limits_.check_timeout;
        const tarvix_api::HttpResult result = http_->send(request, stop);
        if (const auto* failure = std::get_if<tarvix_api::TransportError>(&result)) {
            logging::error(kTarget, "failed to check for updates: {}", failure->describe());
            remembered = failure->describe();
            continue;
        }
        // The status decides before the body: the body of an answer that is not a success is
        // never read, so one cut short there is no error of the check.
        const auto& response = std::get<tarvix_api::HttpResponse>(result);
        // An answer of "no content" means there is no update. It ends the check at once, and the
        // remaining endpoints are not asked.
        if (response.status == 204) {
            logging::debug(kTarget, "update endpoint returned 204 No Content");
            return std::optional<UpdateRelease>{};
        }
        // Must follow the test for 204, which lies within the successful range and has no body to
        // parse. Redirect codes that reach this point count as unsuccessful.
        if (response.status < 200 || response.status > 299) {
            logging::error(kTarget, "update endpoint did not respond with a successful status code");
            continue;
        }
        // A success whose body could not be read whole ends the check, as an unreadable one does.
        if (!response.body_complete) return Failure{std::string(kBodyError)};
        json::Value body;
        try {
            body = json::parse(response.body);
        } catch (const json::Error&) {
            // A body that is not JSON ends the whole check, whereas JSON that does not make a
            // valid manifest only moves on to the next endpoint. The parser's own message is
            // replaced by the fixed text.
            return Failure{std::string(kDecodeError)};
        }
        logging::debug(kTarget, "update response: {}", json::write(body));
        auto read = read_release_manifest(body);
        if (!read) {
            logging::error(kTarget, "failed to deserialize update response: {}", read.error());
            remembered = read.error();
            continue;
        }
        manifest = std::move(read).value();
        logging::debug(kTarget, "parsed release response version {}", manifest->version);
        remembered.reset();
        break;
    }
    if (!manifest) return Failure{remembered.value_or(std::string(kNoRelease))};

    // The lookup runs whether or not the release is newer: a manifest without this platform is
    // an error either way.
    auto release = select_release(*manifest, platform_keys(target_));
    if (!release) return Failure{release.error()};
    auto offered = parse_semver(manifest->version);
    // The running version is parsed only here, so one that is not valid semver shows up as an
    // error after an endpoint has answered with a usable manifest.
    auto running = parse_semver(without_leading_v(running_version_));
    if (!offered) return Failure{offered.error()};
    if (!running) return Failure{running.error()};
    // The same or an older version counts as no update, so a feed that goes back does not cause a
    // downgrade. By the order of SemVer, 1.2.3 is newer than a running 1.2.3-beta.1.
    if (!(offered.value() > running.value())) return std::optional<UpdateRelease>{};
    return std::optional<UpdateRelease>{std::move(release).value()};
}

// Holds the whole release in memory and returns it only after verification, so the caller never
// receives bytes that failed the check.
Result<std::string> UpdateFeed::download(const UpdateRelease& release, std::stop_token stop) const {
    tarvix_api::HttpRequest request;
    request.url = release.url;
    request.headers = {{"Accept", "application/octet-stream"}};
    request.timeout = limits_.download_timeout;
    // Separate from the limit for the whole transfer: this one concerns a connection on which
    // nothing arrives, and its expiry gets its own message below.
    request.stall_timeout = limits_.download_stall_timeout;
    request.max_answer_bytes = limits_.max_download_bytes;
    // Not const, unlike the result in check, because the body is moved out of it at the end.
    tarvix_api::HttpResult result = http_->send(request, stop);
    if (const auto* failure = std::get_if<tarvix_api::TransportError>(&result)) {
        // Stalled and too-large transfers get texts that tell the user what happened, with the
        // limit in them; other transport errors pass on their own description.
        if (failure->kind == tarvix_api::kStalledKind) {
            return Failure{fmt::format("The download of update v{} stalled: nothing arrived for {}. Check for updates "
                                       "to try again.",
                                       release.version, util::duration_text(limits_.download_stall_timeout))};
        }
        if (failure->kind == tarvix_api::kTooLargeKind) {
            return Failure{fmt::format("Update v{} is larger than the {} the updater accepts; it was not downloaded.",
                                       release.version, size_text(limits_.max_download_bytes))};
        }
        return Failure{failure->describe()};
    }
    auto& response = std::get<tarvix_api::HttpResponse>(result);
    if (response.status < 200 || response.status > 299) {
        return Failure{fmt::format("`Download request failed with status: {}`",
                                   tarvix_api::status_with_reason(response.status))};
    }
    // Comes before verification, so a download that was cut short is reported as a transfer error
    // and not as a bad signature.
    if (!response.body_complete) return Failure{std::string(kBodyError)};
    // The announced version goes in as well, so a signature that names another version is refused
    // although it fits the bytes.
    auto verified = verify_release(response.body, release.signature, settings_.pubkey, release.version);
    if (!verified) return Failure{verified.error()};
    // Moved rather than copied, since a release can be large; `response` is a reference into
    // `result`, which is not used again.
    return std::move(response.body);
}

}  // namespace tarvix_uploader_lib::desktop
