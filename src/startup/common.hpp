#pragma once
/// Small pieces the start-up files share; not part of the module's interface.

#include <string_view>

namespace tarvix_uploader_lib::startup {

/// Start-up logs under the program's own name rather than the module path.
inline constexpr std::string_view kTarget = "tarvix_uploader_lib";

}  // namespace tarvix_uploader_lib::startup
