#pragma once
/// A file's last-write time as stat() reports it, in the forms the program keeps and compares.

#include <sys/stat.h>

#include <cstdint>

namespace tarvix_uploader_lib::util {

/// Milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000); 0 for a time
/// before the epoch. The form the ledger keeps a known file's time in.
[[nodiscard]] inline std::uint64_t modified_ms(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U;
}

}  // namespace tarvix_uploader_lib::util
