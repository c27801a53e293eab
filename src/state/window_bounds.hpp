#pragma once
/// The main window's geometry across runs and the meaning of closing it. The geometry is kept as
/// `SavedWindowBounds` under "window_bounds" in "settings.json" (the same store as the settings),
/// saved whenever the visible window moves or is resized and put back at start-up when it still
/// lies on a monitor. Closing the window hides it to the tray while a tray exists and the user
/// wants the program to run in the background (the first time in a run with a notice); otherwise
/// the close goes ahead and the program ends. Every failure here is silent: the geometry is then
/// simply not saved or not applied. Main thread only.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/window.hpp"

namespace tarvix_uploader_lib::state {

class AppHandle;

inline constexpr std::string_view kWindowBoundsKey = "window_bounds";
/// The smallest geometry worth saving or restoring.
inline constexpr std::uint32_t kMinWindowWidth = 600;
inline constexpr std::uint32_t kMinWindowHeight = 400;
/// A position further left or up than this is not saved (the window was dragged off screen).
inline constexpr std::int32_t kMinWindowPosition = -9999;

inline constexpr std::string_view kBackgroundNoticeTitle = "Tarvix Replay Uploader";
inline constexpr std::string_view kBackgroundNoticeBody =
    "App is running in the background. Access it anytime from the system tray.";

/// The window's outer position and inner size in physical pixels, and whether it was maximized.
struct SavedWindowBounds {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool maximized = false;

    friend bool operator==(const SavedWindowBounds&, const SavedWindowBounds&) = default;
};

/// The object {"x","y","width","height","maximized"}.
[[nodiscard]] json::Value to_json(const SavedWindowBounds& bounds);
/// All five members required, in any order, others ignored; also an array of exactly the five
/// values. Throws json::Error ("struct SavedWindowBounds" in its texts) on anything else.
void read_json(const json::Value& value, SavedWindowBounds& out);

/// Measures the window and, when it is not minimized and passes the limits, writes the record and
/// saves the store. A maximized window keeps the last record's geometry, marked maximized (nothing
/// is saved when there is none).
void save_window_bounds(AppHandle& app, platform::Window& window);

/// Applies the saved record to the window "main": its size and position when they pass the limits
/// and the record's centre lies on an available monitor; then maximizes it when the record says
/// so.
void restore_window_bounds(AppHandle& app);

/// True when the centre of the rectangle lies on one of the monitors.
[[nodiscard]] bool bounds_on_some_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                          const std::vector<platform::Monitor>& monitors);

/// The handler of every event of the main window: moves and resizes of the visible window save
/// the geometry; a close request saves it and then either hides the window to the tray or lets the
/// close go ahead.
void on_main_window_event(AppHandle& app, platform::Window& window, const platform::WindowEvent& event);

}  // namespace tarvix_uploader_lib::state
