#pragma once
/// The fixed values the desktop shell starts with: product names and version, the application
/// identifier, the one window "main", the page's security policy, where the page comes from, the
/// updater settings, and the application context that carries them together with the command
/// permissions and the embedded page. Nothing here is read from a file or changed at run time.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/product.hpp"
#include "json/json.hpp"
#include "window/acl.hpp"
#include "window/assets.hpp"

namespace tarvix_uploader_lib::window {

inline constexpr std::string_view kProductName = desktop::kProductName;
inline constexpr std::string_view kVersionText = desktop::kRunningVersion;
inline constexpr std::string_view kIdentifier = "com.tarvix.uploader";
inline constexpr std::string_view kMainWindowLabel = "main";

/// The custom scheme the page is served from; the page's address is "tarvix://localhost/index.html".
inline constexpr std::string_view kPageScheme = "tarvix";
inline constexpr std::string_view kPageOrigin = "tarvix://localhost";

/// A semantic version without pre-release or build part.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    friend bool operator==(const Version&, const Version&) = default;
};

/// Reads "MAJOR.MINOR.PATCH" (decimal, no leading zeros); throws std::invalid_argument otherwise.
[[nodiscard]] Version parse_version(std::string_view text);
[[nodiscard]] std::string to_string(const Version& version);

/// A plain-HTTP address of the development server.
struct DevAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string path;
};

/// Reads "http://HOST:PORT/PATH"; throws std::invalid_argument otherwise.
[[nodiscard]] DevAddress parse_dev_address(std::string_view text);

/// The settings of one window, in logical pixels.
struct WindowConfig {
    std::string label;
    std::string title;
    /// The page, relative to the page's origin.
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool create_at_start = true;
    bool centered = true;
    bool visible = false;
    bool focused = false;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
    bool drag_drop = true;
    bool zoom_hotkeys = false;
    bool incognito = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
};

/// What the package says of itself; the version is what the page's version request answers.
struct PackageInfo {
    std::string name;
    Version version;
    std::string author;
    std::string description;
    std::string package_name;
};

/// The updater service's settings: the release manifests in the order tried, the minisign public
/// key (base64 of the key file; empty when this build carries none, so no update verifies), and the
/// install mode of the Windows installer.
struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

/// The updater settings as the JSON object {"endpoints", "pubkey", "windows": {"installMode"}}.
[[nodiscard]] json::Value to_json(const UpdaterConfig& updater);

/// The window icon: raw RGBA pixels, row by row.
struct WindowIcon {
    int width = 32;
    int height = 32;
    std::vector<std::uint8_t> rgba;
};

/// The application configuration.
struct AppConfig {
    std::string product_name;
    Version version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    /// The page's content security policy, before the asset set's hashes are added.
    std::string content_security_policy;
    DevAddress dev_address;
    /// The built page's folder, relative to the application library's sources.
    std::string frontend_dist;
    std::vector<std::string> bundle_icons;
    UpdaterConfig updater;
};

/// Everything the shell is started with. Built once, then read-only.
struct ApplicationContext {
    AppConfig config;
    PackageInfo package;
    WindowIcon default_window_icon;
    CommandAccessTable permissions;
    AssetSet assets;

    /// The settings of the window `label`, or null.
    [[nodiscard]] const WindowConfig* window(std::string_view label) const;
};

/// The page's security policy: own-origin scripts, styles and connections, images and fonts also
/// from data URIs, no plug-in objects, no base-address change, no form submission.
[[nodiscard]] std::string_view content_security_policy();

/// Builds the application context around `assets`. Reads nothing from disk; throws only when one
/// of the fixed texts fails to parse.
[[nodiscard]] ApplicationContext build_generated_context(AssetSet assets);

}  // namespace tarvix_uploader_lib::window
