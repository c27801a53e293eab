#pragma once
/// The desktop shell's own services as the page reaches them through command keys: event
/// subscriptions, the application version, the URL opener, the file dialog, desktop
/// notifications and the tray lookup; and the routing of one page call through the access check
/// to these services or to the program's command handler. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/product.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "window/config.hpp"
#include "window/main_window.hpp"

namespace tarvix_uploader_lib::window {

/// Hands a call of the program's own commands on; answers false when no command has that name
/// (the call is then answered "Command {} not found").
using ProgramCommandHandler = std::function<bool(PageCall& call)>;

/// The tray's id as the page asks for it ("plugin:tray|get_by_id"): the icon's status-notifier id.
inline constexpr std::string_view kTrayId = desktop::kExecutableName;

/// Answers whether the tray icon exists, once the program's start-up has decided it (start-up
/// builds the icon, or goes on without one when the desktop has no tray). May answer later, on
/// the main thread.
using TrayLookup = std::function<void(std::function<void(bool exists)> answer)>;

/// The file dialog's title: the page's "title" in `options` when it is a non-empty text, else the
/// product's name; an untitled dialog would be shown under the executable's name.
[[nodiscard]] std::string dialog_title(const json::Value& options);

class ShellServices {
public:
    /// `window` may be null (no dialogs then); without `tray`, no tray exists. Every pointer must
    /// outlive the services.
    ShellServices(const ApplicationContext& context, MainWindow* window, std::shared_ptr<platform::Opener> opener,
                  std::shared_ptr<platform::Notifications> notifications, TrayLookup tray = {});

    /// Runs one service command (`call.command` is a granted key); answers false when the shell
    /// has no such service command.
    bool handle(PageCall& call);

private:
    void listen(PageCall& call);
    void unlisten(PageCall& call);
    void open_url(PageCall& call);
    void open_dialog(PageCall& call);
    void notify(PageCall& call);
    void tray_by_id(PageCall& call);

    const ApplicationContext& context_;
    MainWindow* window_;
    std::shared_ptr<platform::Opener> opener_;
    std::shared_ptr<platform::Notifications> notifications_;
    TrayLookup tray_;
    std::map<std::uint32_t, std::string> subscriptions_;
    std::uint32_t next_subscription_ = 1;
};

/// One page call from start to answer: the access check, then the shell's service or the
/// program's handler; unknown names are answered "Command {} not found".
void route_page_call(PageCall call, const CommandAccessTable& permissions, ShellServices& services,
                     const ProgramCommandHandler& program);

}  // namespace tarvix_uploader_lib::window
