/*
 * Saves the main window's geometry on moves, resizes and close requests, and applies it again on
 * restore. Saving and restoring share one stored record and the same minimum size, so a window
 * that is too small is neither written nor applied. The maximized flag is handled apart from the
 * geometry, because a maximized window has no useful normal size to measure. The event handler
 * drives the saving and also decides whether a close request hides the window.
 */
#include "state/window_bounds.hpp"

#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tarvix_uploader_lib::state {

namespace {

std::optional<SavedWindowBounds> stored_bounds(const settings::KeyValueStore& store) {
    const auto value = store.get(kWindowBoundsKey);
    if (!value) return std::nullopt;
    try {
        return json::from_value<SavedWindowBounds>(*value);
    } catch (const json::Error&) {
        return std::nullopt;  // an unreadable record counts as absent
    }
}

// The limits are inclusive: 600 by 400 passes, 599 by 400 does not.
bool passes_size_limits(std::uint32_t width, std::uint32_t height) {
    return width >= kMinWindowWidth && height >= kMinWindowHeight;
}

}  // namespace

json::Value to_json(const SavedWindowBounds& b) {
    return json::Object{
        {"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}, {"maximized", b.maximized},
    };
}

void read_json(const json::Value& value, SavedWindowBounds& out) {
    // Reading into a local first leaves out untouched when a member is missing or malformed and
    // the read throws.
    SavedWindowBounds b;
    json::read_object(value, "struct SavedWindowBounds",
                      {
                          json::field("x", b.x),
                          json::field("y", b.y),
                          json::field("width", b.width),
                          json::field("height", b.height),
                          json::field("maximized", b.maximized),
                      },
                      json::ObjectForm{.allow_array = true});
    out = b;
}

void save_window_bounds(AppHandle& app, platform::Window& window) {
    // A failed query counts as not minimized, so saving goes on and the limits below decide.
    if (window.is_minimized().value_or(false)) return;
    auto store = app.open_settings_store();
    if (!store) return;
    std::optional<SavedWindowBounds> record;
    if (window.is_maximized().value_or(false)) {
        // A maximized window's geometry is the screen's; keep the last normal one.
        record = stored_bounds(*store.value());
        if (!record) return;
        record->maximized = true;
    } else {
        const auto position = window.outer_position();
        const auto size = window.inner_size();
        if (!position || !size) return;
        // A position of -9999 is still saved and -10000 is not. Returning without a write leaves
        // the previous record in place.
        if (position->x < kMinWindowPosition || position->y < kMinWindowPosition ||
            !passes_size_limits(size->width, size->height)) {
            return;
        }
        record = SavedWindowBounds{position->x, position->y, size->width, size->height, false};
    }
    (void)store.value()->update([&](json::Object& o) { o.set(kWindowBoundsKey, to_json(*record)); });
}

void restore_window_bounds(AppHandle& app) {
    platform::Window* window = app.main_window();
    if (window == nullptr) return;
    auto store = app.open_settings_store();
    if (!store) return;
    const auto record = stored_bounds(*store.value());
    if (!record) return;
    // Geometry that fails this check or the monitor check is skipped, but the maximized flag below
    // still applies.
    if (passes_size_limits(record->width, record->height)) {
        if (const auto monitors = window->available_monitors();
            monitors && bounds_on_some_monitor(record->x, record->y, record->width, record->height, *monitors)) {
            (void)window->set_inner_size(platform::PhysicalSize{record->width, record->height});
            (void)window->set_outer_position(platform::PhysicalPosition{record->x, record->y});
        }
    }
    // Maximizing comes last, so the normal size and position are already set when it happens.
    if (record->maximized) (void)window->maximize();
}

// With a monitor 1920 wide at 0, a window at x 1500 and 800 wide has its centre at 1900 and counts
// as visible; at x 1600 the centre is 2000 and it does not. A stored width of 3000000000 passes
// the unsigned minimum size, but becomes -1294967296 here and moves the centre far to the left.
bool bounds_on_some_monitor(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                            const std::vector<platform::Monitor>& monitors) {
    // Sizes are taken as signed 32-bit numbers (a stored size past 2^31 turns negative) and the
    // sums are done in 64 bits, so no record, however absurd, overflows.
    const std::int64_t cx = std::int64_t{x} + std::int64_t{static_cast<std::int32_t>(width)} / 2;
    const std::int64_t cy = std::int64_t{y} + std::int64_t{static_cast<std::int32_t>(height)} / 2;
    for (const auto& m : monitors) {
        const std::int64_t left = m.position.x;
        const std::int64_t top = m.position.y;
        // The right and bottom edges are exclusive, so a centre on the border of two adjoining
        // monitors belongs to just one of them.
        if (left <= cx && cx < left + std::int64_t{m.size.width} && top <= cy && cy < top + std::int64_t{m.size.height}) {
            return true;
        }
    }
    return false;
}

void on_main_window_event(AppHandle& app, platform::Window& window, const platform::WindowEvent& event) {
    switch (event.kind) {
        case platform::WindowEventKind::Moved:
        case platform::WindowEventKind::Resized:
            // Moves and resizes of a hidden window, or of one whose visibility cannot be read,
            // leave the record alone.
            if (window.is_visible().value_or(false)) save_window_bounds(app, window);
            return;
        case platform::WindowEventKind::CloseRequested: {
            // The geometry is measured before the window may be hidden, and is saved whether or
            // not the close goes ahead.
            save_window_bounds(app, window);
            const settings::Settings current = app.settings().get();
            if (!app.tray_available() || !current.run_in_background) return;  // the close goes ahead
            if (event.prevent_close) event.prevent_close();
            (void)window.hide();
            // The flag is set even when notifications are off, so turning them on later in the
            // same run does not bring the notice up.
            const bool shown_before = app.app_state().background_notice_shown.exchange(true);
            if (!shown_before && current.desktop_notifications) {
                (void)app.notify(kBackgroundNoticeTitle, kBackgroundNoticeBody);
            }
            return;
        }
        case platform::WindowEventKind::Other:
            return;
    }
}

}  // namespace tarvix_uploader_lib::state
