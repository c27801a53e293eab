#pragma once
/// The built web page compiled into the program: a constant table of Brotli-compressed files with
/// the content-security-policy hashes of its scripts, and the rules by which the window's own
/// origin is answered from it. The table itself is generated at build time from the page's build
/// output (tools/embed_assets.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix_uploader_lib::window {

/// Which directive a hash source belongs to.
enum class HashKind : std::uint8_t { Script, Style };

/// One hash source of the policy, written as it appears there: "'sha256-<base64>'".
struct CspHash {
    HashKind kind = HashKind::Script;
    std::string_view source;
};

/// One file of the page: its absolute path ("/index.html"), its Brotli-compressed bytes and the
/// size they decompress to.
struct EmbeddedAsset {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
    std::size_t plain_size = 0;
};

/// The hashes of one HTML file's own inline scripts and styles.
struct PageHashes {
    std::string_view path;
    std::span<const CspHash> hashes;
};

/// The page's files and hash lists. Holds views of constant data only: cheap to copy, immutable.
class AssetSet {
public:
    /// `table` must be sorted by path (the generator writes it so).
    AssetSet(std::span<const EmbeddedAsset> table, std::span<const CspHash> global_hashes,
             std::span<const PageHashes> page_hashes)
        : table_(table), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

    /// The decompressed bytes of `path` ("/assets/x.js"); nullopt when the table has no such path
    /// or its bytes do not decompress.
    [[nodiscard]] std::optional<std::string> get(std::string_view path) const;
    /// True when the table holds `path`.
    [[nodiscard]] bool contains(std::string_view path) const { return find(path) != nullptr; }
    /// The hashes the policy of an HTML file gets: the global list, then the file's own list.
    [[nodiscard]] std::vector<CspHash> csp_hashes(std::string_view html_path) const;

    [[nodiscard]] std::span<const EmbeddedAsset> entries() const { return table_; }
    [[nodiscard]] std::span<const CspHash> global_hashes() const { return global_hashes_; }

private:
    [[nodiscard]] const EmbeddedAsset* find(std::string_view path) const;

    std::span<const EmbeddedAsset> table_;
    std::span<const CspHash> global_hashes_;
    std::span<const PageHashes> page_hashes_;
};

/// The asset set compiled into this program (generated at build time).
[[nodiscard]] AssetSet embedded_assets();

/// The answer to one request of the page for its own origin.
struct ServedAsset {
    /// The table path that answered ("/index.html" for every unknown path).
    std::string path;
    std::string bytes;
    std::string content_type;
    /// The policy to send with it; only HTML files carry one.
    std::optional<std::string> content_security_policy;
};

/// Answers `request_path` (percent escapes still in it) from `assets`: the path itself, else the
/// path with ".html", else with "/index.html", else the entry page. HTML answers carry `policy`
/// with the set's hashes added. nullopt only when the set lacks even "/index.html".
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetSet& assets, std::string_view request_path,
                                                     std::string_view policy);

/// The content type of a file: SVG by its extension; anything else by its leading bytes, and by its
/// extension when they tell nothing or only plain text.
[[nodiscard]] std::string content_type_for(std::string_view path, std::string_view bytes);

/// `policy` with each script hash added to its "script-src" directive and each style hash to its
/// "style-src" directive (only where the policy has that directive).
[[nodiscard]] std::string policy_with_hashes(std::string_view policy, std::span<const CspHash> hashes);

/// Decodes "%XX" escapes; a "%" not followed by two hexadecimal digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

}  // namespace tarvix_uploader_lib::window
