#pragma once
/// Keeps one running instance per user: a second start hands its arguments to the first one and
/// ends.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix_uploader_lib::platform {

class KnownFolders;

/// Called in the running instance, on the guard's thread, when the program is started again.
using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::filesystem::path& working_dir)>;

/// Holds the per-user instance lock and listens for later starts while it lives. Destroying it
/// waits for its listening thread, so not from inside the handler.
class SingleInstanceGuard {
public:
    virtual ~SingleInstanceGuard() = default;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard(SingleInstanceGuard&&) = delete;
    SingleInstanceGuard& operator=(SingleInstanceGuard&&) = delete;

    /// The result of trying to become the running instance.
    struct Acquired {
        /// Set when this process is the running instance; null when another one runs (it has
        /// been told about this start, and this process should end).
        std::unique_ptr<SingleInstanceGuard> guard;
    };

    /// Takes the lock "{app id}.lock" in the user's data folder (resolve_app_data_dir, made
    /// private first) or, when another instance holds it, sends it `args` and the working
    /// directory over the socket "{app id}.sock" beside the lock. The data folder is the one every
    /// start of the user finds again and nobody else can make first or change; a shared folder
    /// such as the temporary one would let another user split the starts apart. When that
    /// socket's path is too long for a socket address, the socket is "{app id}-{device}-{inode of
    /// the lock file}.sock" (hexadecimal) in the user's runtime folder, else in the private
    /// temporary folder (private_temp_dir). A later start has a short time to send its message; it never holds up
    /// the guard's end.
    [[nodiscard]] static Acquired acquire(const KnownFolders& folders, std::string_view app_id,
                                          const std::vector<std::string>& args,
                                          SecondInstanceHandler on_second_instance);

protected:
    SingleInstanceGuard() = default;
};

}  // namespace tarvix_uploader_lib::platform
