// The fixed configuration the shell starts with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_version.hpp"
#include "window/config.hpp"
#include "window/main_window.hpp"

namespace {

using namespace tarvix_uploader_lib;

// Compares the built context with literal values, so a change to a name, size or flag in the
// configuration has to be repeated here. The two versions are compared with the program's version
// constant instead and follow it by themselves.
TEST(AppConfig, ContextCarriesNamesVersionWindowAndPackage) {
    const auto context = window::build_generated_context(window::embedded_assets());
    EXPECT_EQ(context.config.product_name, "Tarvix Replay Uploader");
    EXPECT_EQ(context.config.identifier, "com.tarvix.uploader");
    // The program's version, as the top CMakeLists.txt gives it.
    EXPECT_EQ(window::to_string(context.config.version), kProgramVersion);
    EXPECT_EQ(window::to_string(context.package.version), kProgramVersion);
    EXPECT_EQ(context.package.author, "Tarvix");
    EXPECT_EQ(context.package.package_name, "tarvix-uploader");
    EXPECT_EQ(context.package.description, "Tarvix Replay Uploader - Automatically upload Heroes of the Storm replays");
    EXPECT_EQ(context.config.frontend_dist, "../dist");
    EXPECT_EQ(context.config.dev_address.port, 1420);
    EXPECT_EQ(context.config.dev_address.host, "127.0.0.1");
    EXPECT_EQ(context.config.bundle_icons.size(), 5u);
    // RGBA takes four bytes a pixel, so 4096 bytes are 1024 pixels.
    EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);

    ASSERT_EQ(context.config.windows.size(), 1u);
    const window::WindowConfig* main = context.window("main");
    // Must stop the test on failure, because the checks below read through this pointer. A label
    // that no window has gives null.
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(context.window("other"), nullptr);
    EXPECT_EQ(main->title, "Tarvix Replay Uploader");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(std::vector<int>({main->width, main->height, main->min_width, main->min_height}),
              std::vector<int>({960, 680, 800, 560}));
    // The window starts hidden and without focus, so it appears only once something calls show()
    // on it.
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->focused);
    EXPECT_TRUE(main->centered);
    EXPECT_TRUE(main->resizable);
    EXPECT_TRUE(main->decorations);
    EXPECT_TRUE(main->drag_drop);
    EXPECT_FALSE(main->zoom_hotkeys);
    EXPECT_FALSE(main->incognito);
}

TEST(AppConfig, PolicyKeepsThePageToItsOwnOriginAndClosesWhatItLeftOpen) {
    const std::string policy(window::content_security_policy());
    // Each directive is looked for on its own, so their order in the policy is free. In the CSP
    // standard base-uri and form-action do not fall back to default-src, so they have to be
    // written out to close anything.
    for (const char* directive :
         {"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'", "img-src 'self' data:",
          "font-src 'self' data:", "connect-src 'self'", "base-uri 'none'", "object-src 'none'", "form-action 'none'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive;
    }
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(policy.find("http:"), std::string::npos);
}

TEST(AppConfig, UpdaterSettingsAsJson) {
    const auto context = window::build_generated_context(window::embedded_assets());
    const json::Value updater = window::to_json(context.config.updater);
    // A missing member becomes a JSON null, which fails the comparison as text instead of being
    // read through a null pointer. The order of the endpoints counts.
    EXPECT_EQ(json::write(updater.object().find("endpoints") ? *updater.object().find("endpoints") : json::Value()),
              R"(["https://downloads.tarvix.gg/latest.json","https://www.tarvix.gg/downloads/latest.json"])");
    EXPECT_EQ(json::write(*updater.object().find("windows")), R"({"installMode":"quiet"})");
    // Only the kind of value is checked, not the key's text.
    EXPECT_TRUE(updater.object().find("pubkey")->is_string());
}

TEST(AppConfig, VersionAndDevelopmentAddressTexts) {
    EXPECT_EQ(window::parse_version("10.0.23"), (window::Version{10, 0, 23}));
    EXPECT_EQ(window::to_string(window::Version{0, 6, 1}), "0.6.1");
    // A version is exactly three numbers with dots between them. An empty part, a leading zero as
    // in "01", a sign, a fourth part or a suffix is refused; a plain 0 is fine, as in 10.0.23.
    for (const char* bad : {"", "1", "1.2", "1.2.", "01.2.3", "1.2.3.4", "1.2.x", "-1.2.3", "1.2.3-beta"}) {
        EXPECT_THROW((void)window::parse_version(bad), std::invalid_argument) << bad;
    }
    const auto dev = window::parse_dev_address("http://localhost:1420/");
    EXPECT_EQ(dev.host, "localhost");
    EXPECT_EQ(dev.port, 1420);
    EXPECT_EQ(dev.path, "/");
    // Refused are another scheme, a missing port, port 0, an empty host, and 99999, which is above
    // the highest port, 65535.
    for (const char* bad : {"https://localhost:1420/", "http://localhost/", "http://localhost:0/", "http://:1420/",
                            "http://localhost:99999/"}) {
        EXPECT_THROW((void)window::parse_dev_address(bad), std::invalid_argument) << bad;
    }
}

}  // namespace

namespace {

TEST(PageAddresses, OnlyThePagesOwnOriginIsLocal) {
    // The path does not matter and may be missing altogether.
    for (const char* own : {"tarvix://localhost/index.html", "tarvix://localhost/settings", "tarvix://localhost"}) {
        EXPECT_TRUE(tarvix_uploader_lib::window::is_page_uri(own)) << own;
    }
    // The whole host has to match: a longer host that merely begins with "localhost" is foreign,
    // and so is the right host under another scheme or after a single slash.
    for (const char* other : {"tarvix://localhost.evil/", "tarvix://other/index.html", "https://localhost/",
                              "tarvix:/localhost/", "", "about:blank", "file:///index.html"}) {
        EXPECT_FALSE(tarvix_uploader_lib::window::is_page_uri(other)) << other;
    }
}

// Takes the list line by line, with CRLF between lines. Comment lines, blank lines and addresses
// that are not files are dropped, "%20" becomes a space, and the rest keep their order. The last
// line counts although no line end follows it.
TEST(PageAddresses, DroppedUriListBecomesLocalPaths) {
    const auto paths = tarvix_uploader_lib::window::paths_from_uri_list(
        "# dragged from the file manager\r\n"
        "file:///home/me/Replays/a%20b.StormReplay\r\n"
        "https://example.org/not-a-file\r\n"
        "file:///home/me/Replays/folder\r\n"
        "\r\n"
        "file:///tmp/last");
    EXPECT_EQ(paths, (std::vector<std::string>{"/home/me/Replays/a b.StormReplay", "/home/me/Replays/folder", "/tmp/last"}));
    EXPECT_TRUE(tarvix_uploader_lib::window::paths_from_uri_list("").empty());
}

}  // namespace
