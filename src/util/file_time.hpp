#pragma once
/// A file's last-write time as stat() reports it, in the forms the program keeps and compares.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace tarvix_uploader_lib::util {

/// Milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000); 0 for a time
/// before the epoch. The form the ledger keeps a known file's time in.
[[nodiscard]] inline std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U;
}

/// The last-write time at the resolution the file system keeps, as a system-clock time.
[[nodiscard]] inline std::chrono::system_clock::time_point modified_time(const struct stat& st) {
    const auto since_epoch = std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec};
    return std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)};
}

}  // namespace tarvix_uploader_lib::util
