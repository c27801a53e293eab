/*
 * Turns a request path into the bytes, content type and, for HTML pages, security policy of an
 * embedded asset. `serve_asset` drives the rest: it decodes the path, tries a fixed list of
 * candidate names through `AssetSet::get`, and builds the answer from the first one that
 * decompresses. The type comes from the leading bytes before the file extension, except for SVG.
 * No state is written here, so a lookup depends on nothing but the asset tables and its arguments.
 */
#include "window/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace tarvix_uploader_lib::window {

namespace {

bool ends_with_ci(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          // Folds ASCII letters alone and ignores the locale: 'P' (80) becomes 'p'
                          // (112), while all other bytes must match exactly.
                          auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
                          return lower(a) == lower(b);
                      });
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    // Once cut to the prefix's length, the text ends with the prefix exactly when it equals it.
    return text.size() >= prefix.size() && ends_with_ci(text.substr(0, prefix.size()), prefix);
}

// -1 marks a character that is no hex digit; `percent_decode` relies on the sign to leave such
// text alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The type a file's leading bytes show; empty when they tell nothing beyond plain text.
std::string_view type_by_signature(std::string_view bytes) {
    struct Signature {
        std::string_view magic;
        std::string_view type;
    };
    // Magics holding a zero byte need an explicit length. Without it the icon entry would end at
    // its first byte and become an empty prefix, which matches any file.
    static constexpr std::array<Signature, 8> kSignatures{{
        {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF8", "image/gif"},
        {"wOF2", "application/font-woff"},
        {"wOFF", "application/font-woff"},
        {"%PDF", "application/pdf"},
        {std::string_view("\x1f\x8b", 2), "application/gzip"},
    }};
    for (const Signature& s : kSignatures) {
        if (bytes.starts_with(s.magic)) return s.type;
    }
    // RIFF is a container shared with other formats, so the form name at offset 8 decides; bytes 4
    // to 7 hold a size and are skipped.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    // HTML may follow blank space. For blank or empty content the start is set to the size, giving
    // an empty head, because `substr` throws on npos.
    std::string_view head = bytes.substr(bytes.find_first_not_of(" \t\r\n") == std::string_view::npos
                                             ? bytes.size()
                                             : bytes.find_first_not_of(" \t\r\n"));
    if (starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html")) return "text/html";
    return {};
}

// The leading dot is part of each suffix, so "app.mjs" does not match ".js" and the order of the
// entries does not matter.
std::string_view type_by_extension(std::string_view path) {
    struct Extension {
        std::string_view suffix;
        std::string_view type;
    };
    static constexpr std::array<Extension, 14> kExtensions{{
        {".html", "text/html"},
        {".htm", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".ico", "image/vnd.microsoft.icon"},
        {".png", "image/png"},
        {".woff2", "application/font-woff"},
        {".woff", "application/font-woff"},
        {".txt", "text/plain"},
        {".webmanifest", "application/manifest+json"},
        {".wasm", "application/wasm"},
    }};
    for (const Extension& e : kExtensions) {
        if (ends_with_ci(path, e.suffix)) return e.type;
    }
    return {};
}

}  // namespace

// Binary search: the table must be sorted by path in byte order, or existing assets are missed.
// The match is exact, including case and the leading slash.
const EmbeddedAsset* AssetSet::find(std::string_view path) const {
    auto it = std::lower_bound(table_.begin(), table_.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    return it != table_.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> AssetSet::get(std::string_view path) const {
    const EmbeddedAsset* asset = find(path);
    if (asset == nullptr) return std::nullopt;
    std::string plain(asset->plain_size, '\0');
    // In: the room in `plain`; out: the bytes written. A stream that yields fewer bytes than the
    // recorded size is refused, as is one that needs more.
    std::size_t decoded = plain.size();
    if (BrotliDecoderDecompress(asset->compressed.size(), asset->compressed.data(), &decoded,
                                reinterpret_cast<std::uint8_t*>(plain.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != plain.size()) {
        return std::nullopt;
    }
    return plain;
}

// The global hashes come first, then those listed for exactly this path; a page without an entry
// gets the global ones alone.
std::vector<CspHash> AssetSet::csp_hashes(std::string_view html_path) const {
    std::vector<CspHash> hashes(global_hashes_.begin(), global_hashes_.end());
    for (const PageHashes& page : page_hashes_) {
        if (page.path == html_path) hashes.insert(hashes.end(), page.hashes.begin(), page.hashes.end());
    }
    return hashes;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A cut-off or malformed escape such as "%2" or "%zz" is kept as text. "%20" gives 2 * 16
        // + 0 = 32, a space. Decoding runs once, so "%2541" becomes "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
    // Decided by name before the bytes are looked at, since SVG is text without a signature of its
    // own.
    if (ends_with_ci(path, ".svg")) return "image/svg+xml";
    std::string_view by_signature = type_by_signature(bytes);
    // Content wins over the name: JPEG data in a ".png" file is served as image/jpeg.
    if (!by_signature.empty()) return std::string(by_signature);
    std::string_view by_extension = type_by_extension(path);
    if (!by_extension.empty()) return std::string(by_extension);
    return "application/octet-stream";
}

std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes) {
    std::string out;
    std::size_t start = 0;
    // Walks the policy one directive at a time. The bound includes the size so that an empty
    // policy, or the empty rest after a final ';', still gets its pass and ends at the break.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        std::string_view trimmed = directive;
        trimmed.remove_prefix(std::min(trimmed.find_first_not_of(' '), trimmed.size()));
        std::string_view name = trimmed.substr(0, trimmed.find(' '));
        for (const CspHash& hash : hashes) {
            if ((hash.kind == HashKind::Script && name == "script-src") ||
                (hash.kind == HashKind::Style && name == "style-src")) {
                directive += ' ';
                directive += hash.source;
            }
        }
        out += directive;
        // The last directive has no separator after it, so the policy's own semicolons are
        // reproduced one for one.
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

std::optional<ServedAsset> serve_asset(const AssetSet& assets, std::string_view request_path,
                                       std::string_view policy) {
    std::string path = percent_decode(request_path);
    // Candidates add their own leading slash, so one is removed here. "/" leaves an empty path,
    // which falls through to the last candidate, "/index.html".
    if (path.empty()) path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    // From exact to general: "/settings" tries "/settings", "/settings.html",
    // "/settings/index.html", then the start page. An unknown path therefore yields the start
    // page, not a failure.
    const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                                "/index.html"};
    for (const std::string& candidate : candidates) {
        std::optional<std::string> bytes = assets.get(candidate);
        // An asset that fails to decompress is passed over just like an absent one.
        if (!bytes) continue;
        ServedAsset served;
        served.path = candidate;
        // Must come before the move below, as the type is read from the same bytes.
        served.content_type = content_type_for(candidate, *bytes);
        served.bytes = std::move(*bytes);
        if (ends_with_ci(candidate, ".html")) {
            // Hashes are looked up by the candidate found, not the requested path, so a request
            // that fell back to the start page gets that page's hashes.
            served.content_security_policy = policy_with_hashes(policy, assets.csp_hashes(candidate));
        }
        return served;
    }
    return std::nullopt;
}

}  // namespace tarvix_uploader_lib::window
