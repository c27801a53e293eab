#pragma once
/// The inotify watches that keep an eye on the way to one path: every folder passed on the way
/// from the file-system root, each watched for the name that comes next, with links followed (the
/// folder a link lies in is watched for the link's name, then the way goes on along its target).
/// Whatever makes the path lead elsewhere or nowhere, or lead somewhere again, shows as an event
/// on one of them: a folder on the way, or a link on it, made, removed, renamed or re-pointed, a
/// folder's permissions changed, a dangling link's target made. One watch per folder on the way.

#include <sys/inotify.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace tarvix_uploader_lib::platform {

class WayWatch {
public:
    /// Watches go on `inotify_fd`, which the owner reads. `shared` tells a watch descriptor the
    /// owner also uses for a watch of its own (it is never removed here); none: no such watch.
    WayWatch(int inotify_fd, std::filesystem::path target, std::function<bool(int)> shared = {});

    /// Watches the way as it is now, from the root down to the target's folder (not the target
    /// itself), and drops the watches of folders no longer on it. Where the way stops (a name not
    /// there yet, a file in the way, a folder that cannot be entered), the last folder reached is
    /// watched for that name, so the way is followed again when it changes. A folder that cannot
    /// be watched is passed over. Never fails: a way changing meanwhile shows as an event.
    void follow();

    /// Whether `event`, read from the descriptor, is about the way: a folder on it moved, removed
    /// or unmounted, its watch gone, or an entry of a name on the way made, removed, moved in or
    /// out, or its attributes changed. Then the way must be followed again.
    [[nodiscard]] bool concerns(const inotify_event& event);

    /// Whether `wd` is one of the way's watches.
    [[nodiscard]] bool owns(int wd) const { return names_.contains(wd); }

    /// How many watches the way holds.
    [[nodiscard]] std::size_t watches() const { return names_.size(); }

private:
    const int fd_;
    const std::filesystem::path target_;
    const std::function<bool(int)> shared_;
    /// Each watched folder's descriptor and the names on the way that lie in it.
    std::map<int, std::set<std::string>> names_;
};

}  // namespace tarvix_uploader_lib::platform
