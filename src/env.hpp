#pragma once
/// The environment switches the program reads (dry-run mode, service base address and origin key,
/// start-up scan, mock scenario) and the production service origin. Every function reads the
/// environment afresh on each call, never logs and never fails.

#include <optional>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::env {

/// Host name of the production web site (a setting of the build).
inline constexpr std::string_view kProductionDomain = "tarvix.gg";
/// The production service origin: HTTPS, "www." host, no path, no trailing "/". The same text
/// without "www." counts as production too.
inline constexpr std::string_view kProductionOrigin = "https://www.tarvix.gg";
inline constexpr std::string_view kProductionOriginBare = "https://tarvix.gg";
static_assert(kProductionOrigin.substr(12) == kProductionDomain && kProductionOriginBare.substr(8) == kProductionDomain,
              "both production origins name the production host");

inline constexpr std::string_view kApiBaseUrlVar = "TARVIX_API_BASE_URL";
inline constexpr std::string_view kDryRunVar = "TARVIX_DRY_RUN";
inline constexpr std::string_view kLogLevelVar = "TARVIX_LOG_LEVEL";
inline constexpr std::string_view kStartupScanVar = "TARVIX_STARTUP_SCAN";
inline constexpr std::string_view kMockScenarioVar = "TARVIX_MOCK_SCENARIO";

/// The variable's value, or nullopt when it is absent or not valid UTF-8 (both count as unset).
[[nodiscard]] std::optional<std::string> read_var(std::string_view name);

/// The variable's value trimmed of Unicode white space and ASCII lower-cased; nullopt when unset.
/// The normalisation every switch shares (dry-run, log level, mock scenario).
[[nodiscard]] std::optional<std::string> read_switch(std::string_view name);

/// Dry-run mode: TARVIX_DRY_RUN is "1", "true", "yes" or "on" after trimming and ASCII
/// lower-casing.
[[nodiscard]] bool dry_run_enabled();

/// The service's base address: TARVIX_API_BASE_URL trimmed, with every trailing "/" removed, kept
/// exactly as written otherwise; the production origin when that leaves nothing.
[[nodiscard]] std::string api_base_url();

/// Why TARVIX_API_BASE_URL cannot be used, for the program to refuse it at start; nullopt when it
/// can (also when unset). A user name or password before "@" in its authority, and a query ("?"),
/// would be written to the log with every address and into the names of the ledger and token
/// files. The text never repeats any part of the value.
[[nodiscard]] std::optional<std::string> api_base_url_error();

/// The key that names the data of a non-production service origin (ledger "ledger.{key}.sqlite3",
/// token "token.{key}"); nullopt for the production origin. Never empty when present; only
/// lower-case ASCII letters, digits and "_", never starting or ending with "_".
[[nodiscard]] std::optional<std::string> custom_origin_key();

/// The origin key for one base-address text (the rule behind custom_origin_key, without reading
/// the environment): nullopt for an empty text and for the production origin.
[[nodiscard]] std::optional<std::string> origin_key_for(std::string_view base_url);

/// Appends one character to `out` per character (code point) of `text`: ASCII letters
/// lower-cased, ASCII digits kept, everything else "_".
void origin_key_from_url(std::string_view text, std::string& out);

/// With a custom origin the start-up scan runs only when TARVIX_STARTUP_SCAN, trimmed, is exactly
/// "1", "true" or "yes" (letter case counts).
[[nodiscard]] bool startup_scan_requested();

/// TARVIX_MOCK_SCENARIO trimmed and ASCII lower-cased; nullopt when unset or empty. The mock
/// service decides which texts name a scenario.
[[nodiscard]] std::optional<std::string> mock_scenario();

}  // namespace tarvix_uploader_lib::env
