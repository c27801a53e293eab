#pragma once
/// Semantic versions as the update feed writes them ("1.2.3", "1.2.3-beta.1+build.5"): parsing
/// with the texts people see in the updater's errors, and the order used to tell whether an
/// offered release is newer than the running one.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace tarvix_uploader_lib::desktop {

/// One parsed version. `pre` and `build` keep their dot-separated identifiers as written.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    /// Major, minor and patch numerically; then a version without pre-release part above one
    /// with it, pre-release identifiers compared one by one (numeric ones numerically and below
    /// alphanumeric ones, which compare as ASCII text; a shorter list that is a prefix is lower);
    /// then the build part the same way, none below any.
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) = default;
};

/// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in numbers or numeric
/// pre-release identifiers, no empty identifiers, only ASCII letters, digits and "-" in them.
/// Fails with a text such as "unexpected character 'v' while parsing major version number".
[[nodiscard]] Result<SemVer> parse_semver(std::string_view text);

/// The text form, as parsed.
[[nodiscard]] std::string to_string(const SemVer& v);

}  // namespace tarvix_uploader_lib::desktop
