#pragma once
/// Pieces the mock service's files share: its log lines and the building blocks of its answer
/// bodies. Internal to the mock.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "logging.hpp"
#include "mock/mock.hpp"

namespace tarvix_uploader_lib::mock::detail {

inline constexpr std::string_view kLogTarget = "tarvix_uploader_lib::mock_server";

/// Every line of the mock begins with this, so that dry-run traffic stands out in the log.
inline constexpr std::string_view kLogPrefix = "[DRY RUN \u2022 MOCK SERVER] ";

template <typename... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
    if (!logging::enabled(logging::Level::Info)) return;
    logging::log_record(logging::Level::Info, kLogTarget,
                        std::string(kLogPrefix) + fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_warn(fmt::format_string<Args...> format, Args&&... args) {
    if (!logging::enabled(logging::Level::Warn)) return;
    logging::log_record(logging::Level::Warn, kLogTarget,
                        std::string(kLogPrefix) + fmt::format(format, std::forward<Args>(args)...));
}

/// A text, or null when absent.
[[nodiscard]] inline json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

/// An answer with its compact body.
[[nodiscard]] inline MockUploadAnswer answer(std::uint16_t http_status, const json::Object& body,
                                             std::optional<std::uint64_t> pause_secs = std::nullopt) {
    return MockUploadAnswer{json::write(json::Value(body)), http_status, pause_secs};
}

/// The short failure body {success: false, status, code, error}.
[[nodiscard]] inline MockUploadAnswer failure(std::uint16_t http_status, std::string_view status,
                                              std::string_view code, std::string_view error,
                                              std::optional<std::uint64_t> pause_secs = std::nullopt) {
    return answer(http_status,
                  json::Object{{"success", false}, {"status", status}, {"code", code}, {"error", error}},
                  pause_secs);
}

}  // namespace tarvix_uploader_lib::mock::detail
