#pragma once
/// One replay file of a folder scan or of an upload request, as the scan lists it and the
/// account-folder rules filter it.

#include <cstdint>
#include <filesystem>

namespace tarvix_uploader_lib::model {

struct ScanFile {
    std::filesystem::path path;
    /// Size in bytes.
    std::uint64_t size = 0;
    /// Modification time, milliseconds since the Unix epoch (0 when unknown).
    std::uint64_t modified_ms = 0;

    friend bool operator==(const ScanFile&, const ScanFile&) = default;
};

}  // namespace tarvix_uploader_lib::model
