#pragma once
/// The system tray icon with its tooltip and menu.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix_uploader_lib::platform {

/// One entry of the tray menu: an id reported on activation and its label. An entry with an
/// empty id is a separator.
struct TrayMenuItem {
    std::string id;
    std::string label;
};

/// What the tray is built with.
struct TrayLayout {
    /// Names the icon for the desktop (its status-notifier id).
    std::string id;
    /// The icon image: a PNG file's bytes.
    std::string_view icon_png;
    /// The first tooltip text.
    std::string tooltip;
    std::vector<TrayMenuItem> menu;
};

/// A pointer event on the icon itself, for trays whose host reports them.
struct TrayIconEvent {
    enum class Kind { Click, DoubleClick, Enter, Move, Leave };
    enum class Button { Left, Right, Middle };

    Kind kind = Kind::Click;
    Button button = Button::Left;
    /// For a click: true when the button went up, false when it went down.
    bool button_up = true;
};

/// Called on the shell's main thread with the id of the chosen menu entry.
using TrayMenuHandler = std::function<void(const std::string& id)>;
/// Called on the shell's main thread for each pointer event on the icon.
using TrayIconHandler = std::function<void(const TrayIconEvent& event)>;
/// Called on the shell's main thread when a tray of the desktop has taken up the icon or gone
/// away; `Tray::shown` tells which.
using TrayHostHandler = std::function<void()>;

/// A live tray icon; destroying it (on the main thread) removes the icon.
class Tray {
public:
    virtual ~Tray() = default;
    /// Replaces the tooltip text. Callable from any thread; the text of the latest call is the
    /// one that stays, whichever thread made it (shown once the main loop runs).
    virtual void set_tooltip(const std::string& text) = 0;
    /// True while a tray of the desktop shows the icon, so that the window can be hidden into it.
    /// The answer follows the desktop's tray as it comes after the program, goes away or restarts,
    /// and is had at once: it never waits for the desktop's services, except for their first
    /// answer right after `create`. Main thread.
    [[nodiscard]] virtual bool shown() const = 0;

    /// Creates the icon with its menu, on the shell's main thread (GTK initialised). nullptr and
    /// `error` set only when there is no display.
    ///
    /// On Linux the icon is a status-notifier item (AppIndicator): it is made whether or not the
    /// desktop's tray is there yet, and a status-notifier host that comes later (a panel that
    /// starts after the program, or restarts) takes it up; where only an XEmbed tray exists it
    /// shows there. Such a tray has no tooltip of its own: the text is the indicator's title and
    /// the first, insensitive line of the menu. Its host opens the menu on a click and reports no
    /// pointer events, so `on_icon` is kept for other trays and is never called there. The host's
    /// coming and going is logged and told to `on_host` (which may be empty).
    [[nodiscard]] static std::unique_ptr<Tray> create(const TrayLayout& layout, TrayMenuHandler on_select,
                                                      TrayIconHandler on_icon, TrayHostHandler on_host,
                                                      std::string& error);
};

}  // namespace tarvix_uploader_lib::platform
