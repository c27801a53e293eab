#pragma once
/// Notice of a folder coming into being at a path that does not lead to one now: the replay
/// folder watcher's quick way back to a replay folder that was removed, moved away or not made yet.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tarvix_uploader_lib::platform {

/// Called on the watch's own thread.
using FolderAppearedHandler = std::function<void()>;

/// A running watch of one path. It watches each folder on the way to the path that exists, for the
/// next name on the way (links followed: the folder a link lies in, and the way along its target),
/// and follows the way again whenever it changes, so it holds one system watch per folder on the
/// way, does no polling and costs nothing while nothing changes there. Destroying it stops
/// the watch and waits for its thread (the handler never runs after the destructor returns); it
/// must therefore not be destroyed from inside its own handler.
class FolderAppearance {
public:
    virtual ~FolderAppearance() = default;
    FolderAppearance(const FolderAppearance&) = delete;
    FolderAppearance& operator=(const FolderAppearance&) = delete;
    FolderAppearance(FolderAppearance&&) = delete;
    FolderAppearance& operator=(FolderAppearance&&) = delete;

    /// Starts watching for a folder (or a link to one) at `folder`. `appeared` is called when the
    /// folder is found there: at once when it already is, and after each change on the way that
    /// leaves it there, whether it was made, moved in, came with a folder above it, a link on the
    /// way was pointed at it, a dangling link's target was made or a folder's permission given
    /// back (changes read together are looked at once). Other changes beside the way call
    /// nothing. `appeared` must not throw. Returns nullptr and sets `error` when the watch cannot
    /// start (no inotify handle, or not one folder on the way can be watched).
    [[nodiscard]] static std::unique_ptr<FolderAppearance> create(const std::filesystem::path& folder,
                                                                  FolderAppearedHandler appeared, std::string& error);

protected:
    FolderAppearance() = default;
};

}  // namespace tarvix_uploader_lib::platform
