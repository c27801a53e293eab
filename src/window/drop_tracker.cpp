/*
 * Turns the toolkit's drag signals into steps for the window to carry out, touching no toolkit
 * object itself. The first motion asks for the file list, paths announces the drag to the page,
 * and a drop or an elapsed leave ends it and resets the state. The list may arrive before or after
 * the drop, and both orders end in announce_drop.
 */
#include "window/drop_tracker.hpp"

#include "window/page_paths.hpp"

namespace tarvix_uploader_lib::window {

json::Value DropTracker::position() const { return json::Object{{"x", x_}, {"y", y_}}; }

json::Value DropTracker::path_list() const {
    json::Array list;
    for (const std::string& p : paths_) list.emplace_back(p);
    return list;
}

void DropTracker::reset() { *this = DropTracker(); }

void DropTracker::announce_drop(DragStep& step) {
    step.events.push_back({kDragDropEvent, json::Object{{"paths", path_list()}, {"position", position()}}});
    if (!unusable_names_.empty()) step.events.push_back({kUnusablePathsEvent, unusable_paths_payload(unusable_names_)});
    step.finish = true;
    // Last, because the payloads above are built from the fields this clears.
    reset();
}

DragStep DropTracker::motion(int x, int y) {
    DragStep step;
    step.cancel_leave = leave_pending_;
    leave_pending_ = false;
    active_ = true;
    x_ = x, y_ = y;
    // One request per drag; until its answer is announced, further motions yield no event.
    if (!requested_) {
        requested_ = true;
        step.request_paths = true;
    } else if (announced_) {
        step.events.push_back({kDragOverEvent, json::Object{{"position", position()}}});
    }
    return step;
}

DragStep DropTracker::paths(std::vector<std::string> paths, int x, int y) {
    DragStep step;
    // An answer that comes after the drag has ended is dropped.
    if (!active_) return step;
    PagePaths split = split_page_paths(std::move(paths));
    paths_ = std::move(split.usable);
    unusable_names_ = std::move(split.unusable_names);
    x_ = x, y_ = y;
    if (!announced_) {
        announced_ = true;
        step.events.push_back({kDragEnterEvent, json::Object{{"paths", path_list()}, {"position", position()}}});
    }
    // The drop was waiting for this list: the page gets enter and drop in one step.
    if (dropping_) announce_drop(step);
    return step;
}

DragStep DropTracker::leave() {
    DragStep step;
    if (!active_ || dropping_ || leave_pending_) return step;
    leave_pending_ = true;
    step.defer_leave = true;
    return step;
}

DragStep DropTracker::leave_elapsed() {
    DragStep step;
    if (!leave_pending_) return step;
    // Saved first, since reset clears it; a drag never announced gets no leave event.
    const bool announced = announced_;
    reset();
    if (announced) step.events.push_back({kDragLeaveEvent, json::Value(nullptr)});
    return step;
}

DragStep DropTracker::drop(int x, int y) {
    DragStep step;
    if (!active_) return step;
    step.cancel_leave = leave_pending_;
    leave_pending_ = false;
    dropping_ = true;
    x_ = x, y_ = y;
    if (announced_) {
        announce_drop(step);
    } else {
        step.request_paths = true;
    }
    return step;
}

}  // namespace tarvix_uploader_lib::window
