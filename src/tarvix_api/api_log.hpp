#pragma once
/// The service client's log lines, routed to the process-wide logger under the module's target.
/// No line written through here ever carries the install token.

#include <string_view>

namespace tarvix_uploader_lib::tarvix_api::api_log {

inline constexpr std::string_view kApiTarget = "tarvix_uploader_lib::tarvix_api";
inline constexpr std::string_view kAuthTarget = "tarvix_uploader_lib::auth";

void error(std::string_view target, std::string_view message);
void warn(std::string_view target, std::string_view message);
void info(std::string_view target, std::string_view message);

}  // namespace tarvix_uploader_lib::tarvix_api::api_log
