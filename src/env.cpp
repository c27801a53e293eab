/*
 * Turns environment variables into the program's switches, its service address and the key that
 * separates one service's local data from another's. Values pass through read_var, and the on/off
 * and scenario switches then normalise the text before comparing it. The address functions share
 * trim_base_url, so the address used, its refusal text and its key are all derived from the same
 * trimmed form. Nothing is cached, so a changed variable shows at the next call.
 */
#include "env.hpp"

#include "util/digest.hpp"
#include "util/unicode.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace tarvix_uploader_lib::env {

namespace {

/// Trims Unicode white space, then removes every trailing "/".
std::string_view trim_base_url(std::string_view raw) {
    // White space goes first so that slashes before it are reached: "host// " becomes "host". The
    // result is a view into `raw`, which must outlive it.
    std::string_view t = util::trim_white_space(raw);
    while (!t.empty() && t.back() == '/') t.remove_suffix(1);
    return t;
}

}  // namespace

std::optional<std::string> read_var(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!util::is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::string> read_switch(std::string_view name) {
    auto raw = read_var(name);
    if (!raw) return std::nullopt;
    // A variable that is set but blank gives an empty string, not nullopt; callers that care must
    // test for both.
    return util::ascii_lower(util::trim_white_space(*raw));
}

bool dry_run_enabled() {
    const auto v = read_switch(kDryRunVar);
    return v && (*v == "1" || *v == "true" || *v == "yes" || *v == "on");
}

std::string api_base_url() {
    if (const auto raw = read_var(kApiBaseUrlVar)) {
        const std::string_view t = trim_base_url(*raw);
        // A value of only white space or slashes leaves nothing and falls through to the
        // production origin.
        if (!t.empty()) return std::string(t);
    }
    return std::string(kProductionOrigin);
}

std::optional<std::string> api_base_url_error() {
    const auto raw = read_var(kApiBaseUrlVar);
    if (!raw) return std::nullopt;
    const std::string_view t = trim_base_url(*raw);
    // The authority runs from after the scheme (or the start, without one) to the path, the query
    // or the fragment.
    const auto scheme = t.find("://");
    const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::string_view host_part = t.substr(authority, t.find_first_of("/?#", authority) - authority);
    if (host_part.find('@') != std::string_view::npos) {
        return fmt::format("{} must not contain a user name or password (\"user:password@\"): they would be written "
                           "to the log and into file names. Set it to the service's address alone.",
                           kApiBaseUrlVar);
    }
    if (t.find('?') != std::string_view::npos) {
        return fmt::format("{} must not contain a query (\"?…\"): it would be written to the log and into file "
                           "names. Set it to the service's address alone.",
                           kApiBaseUrlVar);
    }
    return std::nullopt;
}

void origin_key_from_url(std::string_view text, std::string& out) {
    for (std::size_t pos = 0; pos < text.size();) {
        // Without the cast a non-ASCII byte could be negative where char is signed, and would pass
        // the ASCII test below.
        const auto b = static_cast<unsigned char>(text[pos]);
        if (b < 0x80) {
            if (b >= 'A' && b <= 'Z') {
                out.push_back(static_cast<char>(b - 'A' + 'a'));
            } else if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) {
                out.push_back(static_cast<char>(b));
            } else {
                out.push_back('_');
            }
            ++pos;
            continue;
        }
        // One "_" per non-ASCII character: skip the continuation bytes of its UTF-8 form.
        out.push_back('_');
        ++pos;
        while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
}

std::optional<std::string> origin_key_for(std::string_view base_url) {
    std::string_view t = trim_base_url(base_url);
    if (t.empty()) return std::nullopt;
    // Compared without regard to case, so another spelling of the production address does not open
    // a separate ledger and token.
    if (util::equals_ignore_ascii_case(t, kProductionOrigin) || util::equals_ignore_ascii_case(t, kProductionOriginBare))
        return std::nullopt;
    // Keeps the address with its scheme for the digest below, as `t` loses it next.
    const std::string_view origin = t;
    if (t.starts_with("https://")) {
        t.remove_prefix(8);
    } else if (t.starts_with("http://")) {
        t.remove_prefix(7);
    }
    std::string mapped;
    origin_key_from_url(t, mapped);
    const auto first = mapped.find_first_not_of('_');
    if (first == std::string::npos) {
        // The address maps to nothing usable (punctuation only). It is still another service, so
        // its ledger and token must stay apart from production's: name them after a digest of
        // the address instead of falling back to the production files.
        return "origin_" + util::sha256_hex(origin).substr(0, 16);
    }
    // A character other than "_" exists here, so `last` is valid and not before `first`.
    // "[::1]:80" maps to "___1__80" and is cut to "1__80"; inner underscores stay.
    const auto last = mapped.find_last_not_of('_');
    return mapped.substr(first, last - first + 1);
}

std::optional<std::string> custom_origin_key() {
    const auto raw = read_var(kApiBaseUrlVar);
    if (!raw) return std::nullopt;
    return origin_key_for(*raw);
}

bool startup_scan_requested() {
    const auto raw = read_var(kStartupScanVar);
    if (!raw) return false;
    // Uses read_var because read_switch would lower-case the text: "TRUE" turns dry-run on but
    // does not request the scan, and neither does "on".
    const std::string_view v = util::trim_white_space(*raw);
    return v == "1" || v == "true" || v == "yes";
}

std::optional<std::string> mock_scenario() {
    auto v = read_switch(kMockScenarioVar);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace tarvix_uploader_lib::env
