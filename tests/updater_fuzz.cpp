// Feeds arbitrary feed answers to the updater's readers: the release manifest, the signature and
// public-key files and their base64, and version texts. None may crash or read out of bounds,
// whatever the feed (or anything in its place) sends; nothing unsigned may pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/base64.hpp"
#include "desktop/minisign.hpp"
#include "desktop/semver.hpp"
#include "desktop/update_feed.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarvix_uploader_lib::desktop;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        if (auto manifest = read_release_manifest(json::parse(input)); manifest.ok()) {
            (void)select_release(manifest.value(), platform_keys(UpdateTarget{}));
        }
    } catch (const json::Error&) {
    }
    (void)parse_semver(input);
    (void)base64_decode(input);
    (void)decode_minisign_public_key(input);
    // The input as a signature file, raw and as the feed's base64 text, against the built-in key:
    // nobody holds its secret here, so nothing may verify.
    const auto key = builtin_updater_settings().pubkey;
    if (auto sig = decode_minisign_signature(input); sig.ok()) {
        auto file = base64_decode(key);
        if (file.ok()) {
            if (auto pk = decode_minisign_public_key(file.value()); pk.ok()) {
                if (verify_minisign(pk.value(), sig.value(), "release").ok()) std::abort();
            }
        }
    }
    if (verify_release("release", base64_encode(input), key, "1.0.0").ok()) std::abort();
    return 0;
}
