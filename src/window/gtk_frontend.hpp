#pragma once
/// The GTK front end of the shell: the main loop on GLib, the window "main" with its web page, the
/// page's calls routed through the access check to the shell's services or to the program's
/// command handler, and the program's events delivered into the page.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "shell/frontend.hpp"
#include "window/config.hpp"

namespace tarvix_uploader_lib::window {

/// The command-line switch that lets a WebDriver session drive the window (tests only). Without it
/// the program refuses automation.
inline constexpr std::string_view kAutomationSwitch = "--automation";

/// True when the arguments hold the automation switch exactly.
[[nodiscard]] bool automation_requested(int argc, const char* const* argv);

struct GtkFrontendOptions {
    bool automation = false;
    /// MainWindowOptions::web_data_dir.
    std::filesystem::path web_data_dir;
    /// Default: the desktop's opener and notification service.
    std::shared_ptr<platform::Opener> opener;
    std::shared_ptr<platform::Notifications> notifications;
};

/// Names the application "Tarvix Replay Uploader" for the desktop and opens the display; false
/// when there is none (the program then runs the headless shell).
[[nodiscard]] bool open_display();

/// The GTK front end over `context`; the display must be open (open_display). The window is created
/// hidden when the shell attaches the front end.
[[nodiscard]] std::unique_ptr<shell::Frontend> make_gtk_frontend(std::shared_ptr<const ApplicationContext> context,
                                                                GtkFrontendOptions options = {});

}  // namespace tarvix_uploader_lib::window
