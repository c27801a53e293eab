#include "platform/opener.hpp"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <iterator>

namespace tarvix_uploader_lib::platform {

namespace {

std::string take_error(GError* error, std::string_view fallback) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : std::string(fallback);
    if (error != nullptr) g_error_free(error);
    return text;
}

/// Launches the default handler of a URI directly (no shell, no command line is built).
std::string launch(const char* uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error) == FALSE)
        return take_error(error, "no application is registered for this address");
    return {};
}

class GioOpener final : public Opener {
public:
    [[nodiscard]] std::string open_url(std::string_view url) override {
        if (!is_openable_url(url)) return fmt::format("Not allowed to open url {}", url);
        return launch(std::string(url).c_str());
    }

    [[nodiscard]] std::string open_path(const std::filesystem::path& path) override {
        GError* error = nullptr;
        gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &error);
        if (uri == nullptr) return take_error(error, "invalid path");
        std::string result = launch(uri);
        g_free(uri);
        return result;
    }
};

}  // namespace

bool is_openable_url(std::string_view url) {
    // A NUL would cut the address handed on short of the one checked here; line breaks have no
    // place in an address.
    if (url.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return false;
    constexpr std::string_view kAllowedPrefixes[] = {"mailto:", "tel:", "http://", "https://"};
    return std::any_of(std::begin(kAllowedPrefixes), std::end(kAllowedPrefixes),
                       [url](std::string_view prefix) { return url.starts_with(prefix); });
}

std::unique_ptr<Opener> Opener::create() { return std::make_unique<GioOpener>(); }

}  // namespace tarvix_uploader_lib::platform
