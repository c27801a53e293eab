#pragma once
/// Standard base64 (RFC 4648 alphabet, "=" padding required), strict: the texts of update
/// signatures and of the updater's public key.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarvix_uploader_lib::desktop {

/// Decodes `text`. Fails with "Invalid symbol {byte}, offset {index}.", "Invalid padding",
/// "Invalid last symbol {byte}, offset {index}." (bits left over in the last symbol) or
/// "Invalid input length." (a length that no encoding has).
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

/// Encodes `bytes` with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);

}  // namespace tarvix_uploader_lib::desktop
