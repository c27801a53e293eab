#pragma once
/// Removal of staging folders that an interrupted update install left behind. The installer
/// stages each release in a folder "{product}-{version}-updater-{suffix}" beside the executable
/// and removes it itself; only a crash between the two leaves one. A folder is removed only when
/// its name follows that pattern exactly, it holds nothing but staged releases (".bin") and
/// signature files (".sig"), and nothing in it is younger than the minimum age.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarvix_uploader_lib::desktop {

/// What one clean-up did.
struct UpdaterCleanupCounts {
    /// Folders removed completely.
    std::uint64_t removed = 0;
    /// Sizes of the files in the removed folders (saturating).
    std::uint64_t bytes = 0;
    /// Folders that could not be listed or examined, or whose files or folder could not be removed.
    std::uint64_t failed = 0;
    /// Folders skipped because they or one of their files are younger than the minimum age.
    std::uint64_t too_young = 0;

    friend bool operator==(const UpdaterCleanupCounts&, const UpdaterCleanupCounts&) = default;
};

/// True when `name` is "{product}-{version}-updater-{suffix}": the product and "-" at the start
/// and the first "-updater-" after it compared ignoring ASCII case; a version that starts with a
/// digit, holds a "." and only ASCII letters, digits, ".", "-" and "+"; a suffix of 1 to 16 ASCII
/// letters, digits, "-" and "_". An empty product name matches nothing.
[[nodiscard]] bool is_updater_folder_name(std::string_view name, std::string_view product);

/// Cleans the direct entries of `folder` (see above). `min_age` of zero switches the age tests
/// off; modification times after `now` count as too young. Never fails: problems end in a
/// counter or a debug line.
[[nodiscard]] UpdaterCleanupCounts cleanup_updater_temp_dirs(const std::filesystem::path& folder,
                                                             std::string_view product,
                                                             std::chrono::milliseconds min_age,
                                                             std::chrono::system_clock::time_point now);

}  // namespace tarvix_uploader_lib::desktop
