// The page compiled into the program and how its origin is answered.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "window/assets.hpp"
#include "window/config.hpp"

namespace {

using namespace tarvix_uploader_lib;
using window::CspHash;
using window::HashKind;

// Packs small files with brotli, serves requests from them and compares path, type, bytes and
// content security policy with what was put in. SetUp of the fixture packs the files first, then
// fills the asset table, the script hash for all pages and the hashes of the entry page; set()
// builds the AssetSet that serve_asset reads. Other tests call the policy, type and escape
// functions directly. The last one walks the page embedded in the program and works out its script
// hashes anew with OpenSSL.
std::vector<std::uint8_t> brotli(std::string_view plain) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    // Goes in as the room in the buffer and comes back as the number of bytes written, to which
    // the buffer is then cut.
    std::size_t size = out.size();
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns one.
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                      reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string sha256_source(std::string_view bytes) {
    unsigned char digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // 32 digest bytes become 44 base64 characters plus a closing zero, 45 in all; the returned n
    // leaves the zero out.
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)) + "'";
}

/// A small page: entry page, script, style sheet, icon, font, SVG, and pages found by suffix.
class SmallPage : public ::testing::Test {
protected:
    struct File {
        std::string path;
        std::string plain;
        std::vector<std::uint8_t> packed;
    };
    // In ascending path order, as the embedded table is also expected to be. SetUp takes files[2]
    // as the script, so a file added before it shifts that index. The explicit lengths keep zero
    // bytes that would otherwise end the text early.
    std::vector<File> files = {
        {"/about.html", "<!doctype html><p>about</p>", {}},
        {"/assets/index.css", "body{color:red}", {}},
        {"/assets/index.js", "console.log('x')", {}},
        {"/assets/inter.woff2", std::string("wOF2\0\1\0\0", 8), {}},
        {"/docs/index.html", "<html><p>docs</p></html>", {}},
        {"/favicon.ico", std::string("\0\0\1\0\1\0", 6), {}},
        {"/index.html", "<!DOCTYPE html><html><head></head><body><div id=\"root\"></div></body></html>", {}},
        {"/logo.svg", "<?xml version=\"1.0\"?><svg></svg>", {}},
    };
    std::vector<window::EmbeddedAsset> table;
    std::vector<CspHash> global;
    std::string script_hash;
    // Given to /index.html alone, so a test can check that /about.html does not get it.
    std::vector<CspHash> index_own{{HashKind::Style, "'sha256-style'"}};
    std::vector<window::PageHashes> pages;

    void SetUp() override {
        // Packing is a loop of its own before the table is filled, because the entries are made
        // from the packed bytes.
        for (File& f : files) f.packed = brotli(f.plain);
        for (const File& f : files) table.push_back({f.path, f.packed, f.plain.size()});
        script_hash = sha256_source(files[2].plain);
        global.push_back({HashKind::Script, script_hash});
        pages.push_back({"/index.html", index_own});
    }
    [[nodiscard]] window::AssetSet set() const { return window::AssetSet(table, global, pages); }
};

TEST_F(SmallPage, EveryPathOfTheOriginYieldsADocument) {
    struct Case {
        const char* request;
        const char* served;
        const char* type;
        // Whether the answer carries a policy; here that is so for the HTML documents and not for
        // the other types.
        bool policy;
    };
    // A path without a file of its own is tried by suffix: /about finds /about.html and /docs
    // finds /docs/index.html. When nothing fits, as for /settings, the entry page is served.
    // Escapes are decoded before the lookup, so %2E works as the dot in index.js.
    const std::vector<Case> cases = {
        {"", "/index.html", "text/html", true},
        {"/", "/index.html", "text/html", true},
        {"/settings", "/index.html", "text/html", true},
        {"/lobby/", "/index.html", "text/html", true},
        {"/about", "/about.html", "text/html", true},
        {"/docs", "/docs/index.html", "text/html", true},
        {"/assets/index.css", "/assets/index.css", "text/css", false},
        {"/assets/index%2Ejs", "/assets/index.js", "text/javascript", false},
        {"/assets/inter.woff2", "/assets/inter.woff2", "application/font-woff", false},
        {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", false},
        {"/logo.svg", "/logo.svg", "image/svg+xml", false},
        {"/../index.html", "/index.html", "text/html", true},
    };
    const auto assets = set();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = window::serve_asset(assets, c.request, "default-src 'self'; script-src 'self'");
        ASSERT_TRUE(served);
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->content_security_policy.has_value(), c.policy);
        for (const File& f : files) {
            if (f.path == c.served) {
                // Compared with the unpacked text, so serving has to decompress.
                EXPECT_EQ(served->bytes, f.plain);
            }
        }
    }
}

TEST_F(SmallPage, HtmlPolicyGainsTheScriptHashAndThePagesOwnHashes) {
    auto served = window::serve_asset(set(), "/", window::content_security_policy());
    ASSERT_TRUE(served && served->content_security_policy);
    const std::string& policy = *served->content_security_policy;
    // The search text runs from the directive's name to its semicolon, so the hash has to stand
    // last in this very directive.
    EXPECT_NE(policy.find("script-src 'self' " + script_hash + ";"), std::string::npos) << policy;
    EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline' 'sha256-style';"), std::string::npos) << policy;
    auto about = window::serve_asset(set(), "/about.html", window::content_security_policy());
    EXPECT_EQ(about->content_security_policy->find("'sha256-style'"), std::string::npos);
}

TEST(Assets, PolicyHashesGoOnlyIntoDirectivesThePolicyHas) {
    const std::vector<CspHash> hashes = {{HashKind::Script, "'sha256-a'"}, {HashKind::Style, "'sha256-b'"}};
    // The policy has no style-src, so the style hash is left out and no new directive is made for
    // it.
    EXPECT_EQ(window::policy_with_hashes("default-src 'self'; script-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-a'");
    // Names are compared whole: script-src-elem does not count as script-src and gains nothing.
    EXPECT_EQ(window::policy_with_hashes("script-src-elem 'self'; style-src 'none'", hashes),
              "script-src-elem 'self'; style-src 'none' 'sha256-b'");
    EXPECT_EQ(window::policy_with_hashes("", hashes), "");
}

TEST(Assets, ContentTypesBySignatureThenExtension) {
    struct Case {
        const char* path;
        std::string bytes;
        const char* type;
    };
    // The PNG signature decides for x.bin, but the .svg extension goes before it, so the same
    // signature under x.svg gives image/svg+xml. HTML is recognised without an extension even
    // after leading spaces, and an unknown extension with plain bytes ends as
    // application/octet-stream.
    const std::vector<Case> cases = {
        {"/x.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/x.bin", "\x89PNG\r\n\x1a\nrest", "image/png"},
        {"/x.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},
        {"/x.js", "export const a = 1;", "text/javascript"},
        {"/x.mjs", "export {}", "text/javascript"},
        {"/x.json", "{}", "application/json"},
        {"/page", "  <!doctype html><html></html>", "text/html"},
        {"/x.txt", "hello", "text/plain"},
        {"/x.unknown", "hello", "application/octet-stream"},
        {"/x.woff", "wOFFdata", "application/font-woff"},
    };
    for (const Case& c : cases) EXPECT_EQ(window::content_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(Assets, PercentEscapes) {
    EXPECT_EQ(window::percent_decode("/a%20b%2Fc"), "/a b/c");
    // Broken escapes stay as they are: zz is not hexadecimal, and %4 lacks its second digit.
    EXPECT_EQ(window::percent_decode("%zz%4"), "%zz%4");
    EXPECT_EQ(window::percent_decode("100%"), "100%");
    EXPECT_EQ(window::percent_decode("%41%6a"), "Aj");
}

TEST(Assets, CorruptEntryIsAbsentNotGarbage) {
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    const window::EmbeddedAsset table[] = {{"/index.html", junk, 10}};
    window::AssetSet assets(table, {}, {});
    EXPECT_FALSE(assets.get("/index.html"));
    // The entry page is also the last fallback, so when it cannot be unpacked nothing is served at
    // all.
    EXPECT_FALSE(window::serve_asset(assets, "/", ""));
}

TEST(EmbeddedPage, TableDecompressesAndHashesMatchItsScripts) {
    const auto assets = window::embedded_assets();
    ASSERT_TRUE(assets.contains("/index.html"));
    std::vector<std::string> expected;
    std::string previous;
    for (const auto& entry : assets.entries()) {
        // Strictly ascending, which also rules out the same path twice.
        EXPECT_LT(previous, entry.path);
        previous = std::string(entry.path);
        auto bytes = assets.get(entry.path);
        ASSERT_TRUE(bytes) << entry.path;
        EXPECT_EQ(bytes->size(), entry.plain_size);
        // Collected in table order, and the loop below compares by index, so the global hashes
        // have to follow that order too.
        if (entry.path.ends_with(".js")) expected.push_back(sha256_source(*bytes));
    }
    // Without a script the comparison below would pass without checking anything, and
    // expected.front() would have no element.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(assets.global_hashes().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(assets.global_hashes()[i].source, expected[i]);
        // 8 characters of 'sha256- with its opening quote, 44 of base64 and the closing quote make
        // 53.
        EXPECT_EQ(assets.global_hashes()[i].source.size(), 53u);
        EXPECT_EQ(assets.global_hashes()[i].kind, HashKind::Script);
    }
    auto index = window::serve_asset(assets, "/", window::content_security_policy());
    ASSERT_TRUE(index);
    EXPECT_NE(index->content_security_policy->find(expected.front()), std::string::npos);
    // The entry page loads its script as a module from the page's own origin, no inline script.
    EXPECT_NE(index->bytes.find("type=\"module\""), std::string::npos);
}

}  // namespace
