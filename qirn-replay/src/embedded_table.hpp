#pragma once
/// The protocol documents compiled into the library (the generated source defines the table).
/// Neighbouring builds mostly share their documents apart from the build number, so each distinct
/// text is stored once: a row either names a tail that follows `{"build":<row build>` or, when
/// `whole` is set, a complete document.

#include <cstdint>
#include <span>
#include <string_view>

namespace qirn_replay::detail {

/// The text every shared tail is preceded by, before the build's decimal digits.
inline constexpr std::string_view kBuildKeyPrefix = "{\"build\":";

/// One row of the table: a build and which stored text makes its document.
struct EmbeddedRow {
    std::uint32_t build;
    std::uint32_t text;
    bool whole;
};

/// The stored texts and the rows, in strictly ascending order of build.
struct EmbeddedTable {
    std::span<const std::string_view> texts;
    std::span<const EmbeddedRow> rows;
};

[[nodiscard]] EmbeddedTable embedded_protocol_table() noexcept;

}  // namespace qirn_replay::detail
