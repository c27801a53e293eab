#pragma once
/// Recursive, debounced notification of changes below one folder (the replay folder watcher).

#include "runtime/clock.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix_uploader_lib::platform {

/// What happened to a path; informative only (the watcher examines every path the same way).
enum class ChangeKind { Create, Modify, Remove, Other };

/// One released path: no further change was seen for the debounce time, or it kept changing for
/// twice that time.
struct DebouncedChange {
    std::filesystem::path path;
    ChangeKind kind = ChangeKind::Other;
};

/// One delivery: either the batch of paths released together, or one notifier error.
struct ChangeDelivery {
    std::vector<DebouncedChange> changes;
    std::optional<std::string> error;
    /// Set with the error that reports the watched folder itself gone from its path (it or a
    /// folder above it removed, moved away or unmounted): nothing below it is watched any more,
    /// and nothing further is delivered.
    bool root_lost = false;
    /// Set alone (no changes, no error) when something on the way to the watched folder changed
    /// and its path still leads to it: a folder above it renamed away and back, a permission
    /// changed. Paths looked at meanwhile may have seemed gone, so the folder is worth a fresh
    /// look once such deliveries stop.
    bool way_changed = false;
};

/// Why a watch did not start.
struct WatchStartError {
    /// A display text.
    std::string text;
    /// The folder was not there (or was no folder) while the watch was being set: it, or a folder
    /// on the way to it, was removed or moved meanwhile. Waiting for it to come back is the answer.
    bool missing = false;
};

/// How far one watch reaches, so that a watch set on a huge tree (or on "/") cannot walk or
/// watch without bound. Depth counts from the watched folder (its entries are at depth 1):
/// folders are watched down to `max_depth` - 1, so changes are seen down to `max_depth`. Every
/// walk of the tree (at the start, for a new folder, after a queue overflow) looks at no more than
/// `max_entries` entries.
struct WatchLimits {
    int max_depth = 8;
    std::uint64_t max_entries = 200'000;
};

/// Called on the notifier's own thread, one delivery at a time.
using ChangeHandler = std::function<void(const ChangeDelivery&)>;

/// A running recursive watch. Destroying it stops the watch and waits for its thread (so the
/// handler never runs after the destructor returns); it owns that thread and the system handle.
/// It must therefore not be destroyed from inside its own handler.
class ChangeNotifier {
public:
    virtual ~ChangeNotifier() = default;
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;
    ChangeNotifier(ChangeNotifier&&) = delete;
    ChangeNotifier& operator=(ChangeNotifier&&) = delete;

    /// Starts watching `root` and everything below it (folders created later included). Each path
    /// is delivered once no change to it has been seen for `debounce`, measured on `clock`; a path
    /// that keeps changing is delivered at the latest 2 × `debounce` after its first change, and
    /// again later if it goes on changing. When the system drops events (its queue overflowed),
    /// an error is delivered and the whole tree is scanned again: every path found is delivered.
    /// Folders beyond `limits.max_depth` are not watched. A tree with more entries than
    /// `limits.max_entries` is refused at the start; a later walk that meets the limit stops there
    /// and delivers an error. When the watched folder itself goes away, or its path no longer
    /// leads to it (a folder or link on the way to it was moved, removed or re-pointed; the
    /// folders on the way are watched for that, one watch each), one error with `root_lost` is
    /// delivered and the notifier goes quiet. A change on the way that leaves the path leading to
    /// the folder renews the watches on the way and delivers `way_changed`. Returns nullptr and
    /// sets `error` when the watch cannot start; a folder below the root that goes while the watch
    /// is being set is simply not watched.
    [[nodiscard]] static std::unique_ptr<ChangeNotifier> create(const std::filesystem::path& root,
                                                                std::chrono::milliseconds debounce,
                                                                ChangeHandler handler,
                                                                std::shared_ptr<runtime::Clock> clock,
                                                                WatchStartError& error, WatchLimits limits = {});

protected:
    ChangeNotifier() = default;
};

}  // namespace tarvix_uploader_lib::platform
