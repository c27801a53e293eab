/*
 * Assembles, from constants, the context the shell is started with. build_generated_context parses
 * the version and development address texts, fills in the settings of the single window, draws the
 * icon in memory and joins these with the updater settings, the command permissions and the asset
 * set passed in. The parsers accept one exact form and throw std::invalid_argument on anything
 * else, so a malformed constant ends in an exception and not in a half-filled context. No mutable
 * state is kept between calls.
 */
#include "window/config.hpp"

#include <charconv>
#include <stdexcept>
#include <utility>

#include "desktop/update_feed.hpp"

namespace tarvix_uploader_lib::window {

namespace {

// Adding a style hash has a side effect: under CSP a hash in style-src makes the browser ignore
// 'unsafe-inline' there. The adjacent literals are joined as they stand, so the space that ends
// each line separates two directives.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; base-uri 'none'; object-src 'none'; form-action 'none'";

constexpr std::string_view kDevAddress = "http://127.0.0.1:1420/";

// Reads one part of a version; `whole` serves the error message only.
std::uint64_t read_number(std::string_view digits, std::string_view whole) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character that is not a digit, so "3a" fails the end check,
    // and a number beyond 64 bits fails by its error code. "0" passes, "01" does not.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        (digits.size() > 1 && digits.front() == '0')) {
        throw std::invalid_argument("invalid version text: " + std::string(whole));
    }
    return value;
}

/// A rounded square in the accent colour with a light upward arrow: the uploader's mark.
WindowIcon make_default_icon() {
    WindowIcon icon;
    // 32 * 32 * 4 = 4096 zero bytes: every pixel starts fully transparent, and the skipped corners
    // stay so.
    icon.rgba.assign(static_cast<std::size_t>(icon.width * icon.height * 4), 0);
    for (int y = 0; y < icon.height; ++y) {
        for (int x = 0; x < icon.width; ++x) {
            // Distance to the inner square 4..27, zero inside it. Pixel (1, 1) has dx = dy = 3,
            // and 9 + 9 = 18 exceeds 16, so it is left out; (1, 2) gives 9 + 4 = 13 and is drawn.
            const int dx = x < 4 ? 4 - x : (x > 27 ? x - 27 : 0);
            const int dy = y < 4 ? 4 - y : (y > 27 ? y - 27 : 0);
            if (dx * dx + dy * dy > 16) continue;  // outside the rounded corner
            const bool shaft = x >= 14 && x <= 17 && y >= 12 && y <= 25;
            // The head widens by one pixel on each side per row: x 15..16 at y = 6, x 8..23 at y =
            // 13. The shaft starts at y = 12, so the two overlap.
            const bool head = y >= 6 && y < 14 && x >= 16 - (y - 6) - 1 && x <= 15 + (y - 6) + 1;
            std::uint8_t* px = &icon.rgba[static_cast<std::size_t>((y * icon.width + x) * 4)];
            if (shaft || head) {
                px[0] = 0xf5, px[1] = 0xf3, px[2] = 0xff, px[3] = 0xff;
            } else {
                px[0] = 0x7c, px[1] = 0x3a, px[2] = 0xed, px[3] = 0xff;
            }
        }
    }
    return icon;
}

}  // namespace

Version parse_version(std::string_view text) {
    const std::size_t first = text.find('.');
    const std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) throw std::invalid_argument("invalid version text: " + std::string(text));
    return Version{read_number(text.substr(0, first), text), read_number(text.substr(first + 1, second - first - 1), text),
                   read_number(text.substr(second + 1), text)};
}

std::string to_string(const Version& version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

DevAddress parse_dev_address(std::string_view text) {
    constexpr std::string_view kScheme = "http://";
    if (!text.starts_with(kScheme)) throw std::invalid_argument("invalid development address: " + std::string(text));
    std::string_view rest = text.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    // Without a slash the count is npos and the whole rest is the authority.
    std::string_view authority = rest.substr(0, slash);
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw std::invalid_argument("invalid development address: " + std::string(text));
    }
    std::string_view port_text = authority.substr(colon + 1);
    unsigned port = 0;
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // Read into a wider type first, so that 70000 is refused here and not cut down to 16 bits by
    // the cast below.
    if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
        throw std::invalid_argument("invalid development address: " + std::string(text));
    }
    return DevAddress{std::string(authority.substr(0, colon)), static_cast<std::uint16_t>(port),
                      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash))};
}

json::Value to_json(const UpdaterConfig& updater) {
    json::Array endpoints;
    for (const std::string& e : updater.endpoints) endpoints.emplace_back(e);
    return json::Object{{"endpoints", std::move(endpoints)},
                        {"pubkey", updater.pubkey},
                        {"windows", json::Object{{"installMode", updater.windows_install_mode}}}};
}

// The first match wins. The pointer leads into config.windows and holds only while this context
// lives and that vector is unchanged.
const WindowConfig* ApplicationContext::window(std::string_view label) const {
    for (const WindowConfig& w : config.windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

std::string_view content_security_policy() { return kPolicy; }

ApplicationContext build_generated_context(AssetSet assets) {
    const Version version = parse_version(kVersionText);

    WindowConfig main;
    main.label = kMainWindowLabel;
    main.title = kProductName;
    main.url = "index.html";
    main.width = 960;
    main.height = 680;
    main.min_width = 800;
    main.min_height = 560;

    desktop::UpdaterSettings updater = desktop::builtin_updater_settings();
    // Values are matched to members by position, so they must follow the declaration order of
    // AppConfig; the same goes for the two aggregates below.
    AppConfig config{
        std::string(kProductName),
        version,
        std::string(kIdentifier),
        {main},
        std::string(kPolicy),
        parse_dev_address(kDevAddress),
        "../dist",
        {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"},
        UpdaterConfig{std::move(updater.endpoints), std::move(updater.pubkey), "quiet"},
    };
    PackageInfo package{std::string(kProductName), version, "Tarvix",
                        "Tarvix Replay Uploader - Automatically upload Heroes of the Storm replays", "tarvix-uploader"};
    return ApplicationContext{std::move(config), std::move(package), make_default_icon(),
                              CommandAccessTable::main_window(), assets};
}

}  // namespace tarvix_uploader_lib::window
