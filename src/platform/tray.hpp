#pragma once
/// The system tray icon with its tooltip and menu.

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvix_uploader_lib::platform {

/// One entry of the tray menu: an id reported on activation and its label.
struct TrayMenuItem {
    std::string id;
    std::string label;
};

/// Called on the shell's main thread with the id of the chosen menu entry.
using TrayMenuHandler = std::function<void(const std::string& id)>;

/// A live tray icon; destroying it removes the icon.
class Tray {
public:
    virtual ~Tray() = default;
    virtual void set_tooltip(const std::string& text) = 0;

    /// Creates the icon with its menu; nullptr and `error` set when the desktop has no tray.
    [[nodiscard]] static std::unique_ptr<Tray> create(const std::vector<TrayMenuItem>& menu, TrayMenuHandler on_select,
                                                      std::string& error);
};

}  // namespace tarvix_uploader_lib::platform
