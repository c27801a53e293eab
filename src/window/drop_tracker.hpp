#pragma once
/// The state of one drag of files over the web view, apart from GTK: what the window must do at
/// each of the toolkit's drag signals, and which drag-and-drop events the page gets. The toolkit
/// says "leave" just before a drop as well, so a leave is only announced once it is clear that no
/// drop follows it (the window runs the deferred leave when the main loop is idle). Paths the page
/// cannot take (see page_paths.hpp) stay out of its events; a drop names them in one more event.

#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace tarvix_uploader_lib::window {

/// The names under which the webview's drag-and-drop events reach the page.
inline constexpr std::string_view kDragEnterEvent = "tarvix://drag-enter";
inline constexpr std::string_view kDragOverEvent = "tarvix://drag-over";
inline constexpr std::string_view kDragDropEvent = "tarvix://drag-drop";
inline constexpr std::string_view kDragLeaveEvent = "tarvix://drag-leave";

/// One event for the page.
struct DragEvent {
    std::string_view name;
    json::Value payload;
};

/// What the window does after one signal.
struct DragStep {
    /// Ask the drag source for its file list.
    bool request_paths = false;
    /// Tell the toolkit the drop is complete.
    bool finish = false;
    /// Run `leave_elapsed` once the main loop is idle (unless a later step cancels it).
    bool defer_leave = false;
    /// Forget a deferred leave.
    bool cancel_leave = false;
    std::vector<DragEvent> events;
};

class DropTracker {
public:
    /// The pointer moved over the view at (x, y), physical pixels.
    DragStep motion(int x, int y);
    /// The drag source answered with its files.
    DragStep paths(std::vector<std::string> paths, int x, int y);
    /// The toolkit said the pointer left the view.
    DragStep leave();
    /// No drop followed the leave.
    DragStep leave_elapsed();
    /// The user dropped at (x, y).
    DragStep drop(int x, int y);

    [[nodiscard]] bool active() const { return active_; }

private:
    [[nodiscard]] json::Value position() const;
    [[nodiscard]] json::Value path_list() const;
    /// The drop's events, then a fresh state.
    void announce_drop(DragStep& step);
    void reset();

    bool active_ = false;
    bool requested_ = false;
    bool announced_ = false;
    bool dropping_ = false;
    bool leave_pending_ = false;
    std::vector<std::string> paths_;
    std::vector<std::string> unusable_names_;
    int x_ = 0;
    int y_ = 0;
};

}  // namespace tarvix_uploader_lib::window
