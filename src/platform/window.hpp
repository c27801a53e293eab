#pragma once
/// The main window that hosts the web user interface, as the application core sees it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace json {
class Value;
}

namespace tarvix_uploader_lib::platform {

/// A point in physical pixels of the virtual desktop.
struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

/// A size in physical pixels.
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

/// One monitor's area in physical pixels.
struct Monitor {
    PhysicalPosition position;
    PhysicalSize size;
};

/// Events the window reports on the shell's main thread.
enum class WindowEventKind { Moved, Resized, CloseRequested, Other };

/// One window event; for CloseRequested, calling `prevent_close` keeps the window open.
struct WindowEvent {
    WindowEventKind kind = WindowEventKind::Other;
    std::function<void()> prevent_close;
};

/// The main window. Queries answer nullopt when the window cannot tell; commands report failure
/// with `false`, which callers may ignore.
class Window {
public:
    virtual ~Window() = default;

    [[nodiscard]] virtual std::optional<bool> is_visible() const = 0;
    [[nodiscard]] virtual std::optional<bool> is_minimized() const = 0;
    [[nodiscard]] virtual std::optional<bool> is_maximized() const = 0;
    /// Top-left corner of the whole window, frame included.
    [[nodiscard]] virtual std::optional<PhysicalPosition> outer_position() const = 0;
    /// The area that shows the web page.
    [[nodiscard]] virtual std::optional<PhysicalSize> inner_size() const = 0;
    [[nodiscard]] virtual std::optional<std::vector<Monitor>> available_monitors() const = 0;

    virtual bool set_inner_size(PhysicalSize size) = 0;
    virtual bool set_outer_position(PhysicalPosition position) = 0;
    virtual bool maximize() = 0;
    virtual bool show() = 0;
    virtual bool hide() = 0;
    virtual bool unminimize() = 0;
    virtual bool set_focus() = 0;

    /// Sends a named event with a JSON payload to the web page.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
};

}  // namespace tarvix_uploader_lib::platform
