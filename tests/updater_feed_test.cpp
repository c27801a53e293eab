// The update feed: versions, signatures (minisign's own files and the test's libsodium ones), and
// a fake feed served over TLS on 127.0.0.1 with a certificate only the test's client trusts.

#include "desktop/minisign.hpp"
#include "desktop/semver.hpp"
#include "desktop/update_feed.hpp"
#include "runtime/clock.hpp"
#include "tarvix_api/http.hpp"

#include "raw_answer_server.hpp"
#include "tarvix_api_fake_service.hpp"
#include "updater_signing.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace api = tarvix_uploader_lib::tarvix_api;
using fake_service::Answer;
using fake_service::FakeService;
using raw_answer::RawAnswerServer;
using updater_test::b64;
using updater_test::MinisignToolKey;
using updater_test::SodiumKey;

// ---------------------------------------------------------------------------------------------
// Versions

TEST(SemVer, OrderOfReleases) {
    // Each is lower than the next.
    const char* ordered[] = {"0.6.0",        "0.6.1-alpha",  "0.6.1-alpha.1", "0.6.1-alpha.beta", "0.6.1-beta",
                             "0.6.1-beta.2", "0.6.1-beta.11", "0.6.1-rc.1",   "0.6.1",            "0.6.1+build.1",
                             "0.6.2",        "0.10.0",        "1.0.0"};
    // Compares neighbours, so thirteen entries give twelve pairs, and a new version has to be
    // inserted at its exact rank. The pair beta.2 and beta.11 would fail if numeric identifiers
    // were compared as text, and 0.6.2 before 0.10.0 does the same for the minor number.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = desktop::parse_semver(ordered[i]);
        auto b = desktop::parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a.ok() && b.ok()) << ordered[i] << " " << ordered[i + 1];
        EXPECT_LT(a.value(), b.value()) << ordered[i] << " < " << ordered[i + 1];
        // Parsing has to lose nothing: the text written back must equal the input, pre-release and
        // build parts included. The last entry serves just as an upper neighbour and is not
        // written back.
        EXPECT_EQ(desktop::to_string(a.value()), ordered[i]);
    }
    // Build metadata: numbers by value, then the one written with more leading zeros higher, so
    // two versions compare equal only when they are the same text.
    const char* builds[] = {"1.0.0", "1.0.0+0", "1.0.0+00", "1.0.0+1", "1.0.0+01", "1.0.0+2", "1.0.0+10", "1.0.0+a",
                            "1.0.0+a.1"};
    for (std::size_t i = 0; i + 1 < std::size(builds); ++i) {
        // Takes the value without a check first, as every text in this table is expected to parse.
        const auto a = desktop::parse_semver(builds[i]).value();
        const auto b = desktop::parse_semver(builds[i + 1]).value();
        EXPECT_LT(a, b) << builds[i] << " < " << builds[i + 1];
        // Checked apart from the order, so an equality that ignored build metadata would show up
        // here: 1.0.0+0 and 1.0.0+00 must differ.
        EXPECT_NE(a, b) << builds[i];
    }
}

TEST(SemVer, MalformedVersionsAreRefusedWithTheirReason) {
    // Each text is paired with its complete message, which is compared exactly, so rewording an
    // error in the parser means changing this table too. The trailing blank in "1.2.3 " shows that
    // input is not trimmed before it is parsed.
    const std::pair<const char*, const char*> cases[] = {
        {"v1.2.3", "unexpected character 'v' while parsing major version number"},
        {"1.2", "unexpected end of input while parsing patch version number"},
        {"1.02.3", "invalid leading zero in minor version number"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.2.3/..", "unexpected character '/' after patch version number"},
        {"", "empty string, expected a semver version"},
    };
    for (const auto& [text, error] : cases) {
        auto v = desktop::parse_semver(text);
        // Stops the test here when a text parses after all, because there is then no error to read
        // on the next line.
        ASSERT_FALSE(v.ok()) << text;
        EXPECT_EQ(v.error(), error) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Signatures

constexpr std::string_view kRelease = "#!/bin/sh\necho new release\n";

TEST(ReleaseSignature, MinisignToolSignaturesInBothFormsVerify) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    // The legacy form signs the file itself, the other form a hash of it. The decoder has to tell
    // them apart from the signature alone, which the prehashed flag below confirms.
    for (bool legacy : {false, true}) {
        const std::string sig = key.sign(kRelease, "", legacy);
        ASSERT_FALSE(sig.empty());
        auto decoded = desktop::decode_minisign_signature(sig);
        ASSERT_TRUE(decoded.ok());
        EXPECT_EQ(decoded.value().prehashed, !legacy);
        // The signature and key files go in as base64 of the whole file text. The files hold
        // base64 lines themselves, so the key and signature bytes are encoded twice on the way in.
        auto ok = desktop::verify_release(kRelease, b64(sig), b64(key.public_file()), "0.7.0");
        EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
    }
}

TEST(ReleaseSignature, OwnLibsodiumSignaturesInBothFormsVerifyAndTheToolAgrees) {
    SodiumKey key;
    // Works in both directions: the updater accepts what the test's libsodium key signs, and the
    // minisign tool accepts the same signature. Without the second check, a mistake shared by the
    // signing helper and the verifier could go unnoticed.
    for (bool prehashed : {true, false}) {
        const std::string sig = key.sign(kRelease, prehashed);
        auto ok = desktop::verify_release(kRelease, b64(sig), b64(key.public_file()), "0.7.0");
        EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
        // The tool gets the plain file texts here, without the outer base64 that verify_release
        // expects.
        EXPECT_TRUE(MinisignToolKey::tool_verifies(key.public_file(), kRelease, sig)) << prehashed;
    }
}

/// The signature file with its trusted comment line replaced (the global signature kept).
std::string with_trusted_comment(const std::string& sig, const std::string& comment) {
    // The search includes the preceding newline, so the words match just at the start of a line;
    // adding 1 steps over that newline. The signature text must contain such a line after its
    // first one.
    const std::size_t start = sig.find("\ntrusted comment: ") + 1;
    // The line must end in a newline: the newline found here is kept by the final substr, which
    // would throw if the search had found nothing.
    const std::size_t end = sig.find('\n', start);
    return sig.substr(0, start) + "trusted comment: " + comment + sig.substr(end);
}

/// The signature file with the bytes of its base64 line `index` (1: signature, 3: global
/// signature) changed by `alter` and encoded again.
template <class Alter>
std::string with_altered_line(const std::string& sig, int index, Alter alter) {
    std::size_t start = 0;
    // Each round moves past one newline, so index 1 lands on the second line and index 3 on the
    // fourth. The text needs at least that many line ends.
    for (int i = 0; i < index; ++i) start = sig.find('\n', start) + 1;
    const std::size_t end = sig.find('\n', start);
    std::string bin = desktop::base64_decode(sig.substr(start, end - start)).value();
    // Receives the decoded bytes by reference and changes them in place. Encoding them again keeps
    // the line valid base64, so a refusal comes from the changed content and not from a decoding
    // error.
    alter(bin);
    return sig.substr(0, start) + b64(bin) + sig.substr(end);
}

TEST(ReleaseSignature, EveryAlterationIsRefused) {
    MinisignToolKey tool;
    ASSERT_TRUE(tool.ok());
    MinisignToolKey other_tool;
    ASSERT_TRUE(other_tool.ok());
    SodiumKey own;
    SodiumKey own_other_id({8, 7, 6, 5, 4, 3, 2, 1});

    std::string altered(kRelease);
    // Flips the lowest bit of the sixth byte, turning "#!/bin/sh" into "#!/bio/sh". The length
    // stays the same, so the difference lies in the content alone.
    altered[5] ^= 0x01;
    const std::string tool_sig = tool.sign(kRelease);
    const std::string tool_legacy_sig = tool.sign(kRelease, "", true);

    // One attempt: the data, the signature and key files as plain text, and the exact error
    // expected. The loop below adds the outer base64.
    struct Case {
        const char* name;
        std::string data;
        std::string signature_file;
        std::string public_file;
        std::string_view error;
    };
    // Each case breaks one thing in an otherwise matching set. The signature line starts with two
    // algorithm letters, "ED" for prehashed and "Ed" for plain, followed by the key id: writing
    // b[1] swaps the form, and flipping a bit of b[2] changes the id. An id that does not match
    // the public key has its own error, separate from that of a signature that fails to verify.
    const Case cases[] = {
        {"altered byte", altered, tool_sig, tool.public_file(), desktop::kMinisignInvalidSignature},
        {"altered byte, legacy form", altered, tool_legacy_sig, tool.public_file(),
         desktop::kMinisignInvalidSignature},
        {"altered byte, own prehashed", altered, own.sign(kRelease, true), own.public_file(),
         desktop::kMinisignInvalidSignature},
        {"altered byte, own plain", altered, own.sign(kRelease, false), own.public_file(),
         desktop::kMinisignInvalidSignature},
        {"another tool key", std::string(kRelease), other_tool.sign(kRelease), tool.public_file(),
         desktop::kMinisignUnexpectedKeyId},
        {"another key id", std::string(kRelease), own_other_id.sign(kRelease), own.public_file(),
         desktop::kMinisignUnexpectedKeyId},
        {"altered trusted comment", std::string(kRelease), with_trusted_comment(tool_sig, "timestamp:1\tfile:evil"),
         tool.public_file(), desktop::kMinisignInvalidSignature},
        {"altered trusted comment, own", std::string(kRelease),
         with_trusted_comment(own.sign(kRelease), "timestamp:1700000001"), own.public_file(),
         desktop::kMinisignInvalidSignature},
        {"altered global signature", std::string(kRelease),
         with_altered_line(tool_sig, 3, [](std::string& b) { b[10] ^= 0x01; }), tool.public_file(),
         desktop::kMinisignInvalidSignature},
        {"prehashed relabelled as plain", std::string(kRelease),
         with_altered_line(tool_sig, 1, [](std::string& b) { b[1] = 'd'; }), tool.public_file(),
         desktop::kMinisignInvalidSignature},
        {"plain relabelled as prehashed", std::string(kRelease),
         with_altered_line(tool_legacy_sig, 1, [](std::string& b) { b[1] = 'D'; }), tool.public_file(),
         desktop::kMinisignInvalidSignature},
        {"key id altered in the signature", std::string(kRelease),
         with_altered_line(tool_sig, 1, [](std::string& b) { b[2] ^= 0x01; }), tool.public_file(),
         desktop::kMinisignUnexpectedKeyId},
    };
    for (const Case& c : cases) {
        auto r = desktop::verify_release(c.data, b64(c.signature_file), b64(c.public_file), "0.7.0");
        // A case that verifies ends the test at once, since the result then holds no error to
        // compare.
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(ReleaseSignature, MalformedTextsFailWithTheirDecodingError) {
    SodiumKey key;
    const std::string pub = b64(key.public_file());
    std::string unknown_algorithm = key.sign(kRelease);
    {
        // Re-encode the signature line with the algorithm "Ex".
        const std::size_t start = unknown_algorithm.find('\n') + 1;
        // From here the signature line is cut out, decoded, changed and put back, leaving the
        // other lines as they were signed.
        const std::size_t end = unknown_algorithm.find('\n', start);
        auto bin = desktop::base64_decode(unknown_algorithm.substr(start, end - start)).value();
        bin[1] = 'x';
        unknown_algorithm = unknown_algorithm.substr(0, start) + b64(bin) + unknown_algorithm.substr(end);
    }
    // The cases get one layer further each time: the outer base64, the text inside it, the layout
    // of the signature file, and its algorithm. In the first, symbol 32 is the blank at offset 3,
    // right after "not". The second is valid base64 of bytes that are not UTF-8, and its message
    // quotes the encoded form, so the expected text is built with the same b64 call.
    const std::pair<std::string, std::string> cases[] = {
        {"not base64!", "Invalid symbol 32, offset 3."},
        {b64("\xff\xfe not text"), "The signature " + b64("\xff\xfe not text") +
                                       " could not be decoded, please check if it is a valid base64 string."},
        {b64("just some text\n"), std::string(desktop::kMinisignInvalidEncoding)},
        {b64(unknown_algorithm), std::string(desktop::kMinisignUnsupportedAlgorithm)},
    };
    for (const auto& [signature, error] : cases) {
        auto r = desktop::verify_release(kRelease, signature, pub, "0.7.0");
        ASSERT_FALSE(r.ok()) << signature;
        EXPECT_EQ(r.error(), error);
    }
    // A public key of another algorithm.
    std::string bin = "EX" + std::string(40, 'k');
    // The key has the right size, 2 algorithm letters plus 40 bytes for the 8-byte id and the
    // 32-byte key, so its length is no reason to refuse it. The signature is a real one, which
    // leaves the letters "EX" as the cause of the error.
    auto r = desktop::verify_release(kRelease, b64(key.sign(kRelease)), b64("untrusted comment: k\n" + b64(bin) + "\n"),
                                     "0.7.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), desktop::kMinisignUnexpectedAlgorithm);
}

TEST(ReleaseSignature, TrustedCommentVersionMustNameTheOfferedRelease) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    const std::string pub = b64(key.public_file());
    // The trusted comment is covered by the global signature, so the version named in it can be
    // relied on once that signature verifies. Its fields are separated by a tab.
    const std::string signed_v = key.sign(kRelease, "timestamp:1700000000\tversion:v0.7.0");
    EXPECT_TRUE(desktop::verify_release(kRelease, b64(signed_v), pub, "0.7.0").ok());
    // A leading "v" makes no difference on either side: the comment says v0.7.0, and both 0.7.0
    // and v0.7.0 are accepted as the offered version.
    EXPECT_TRUE(desktop::verify_release(kRelease, b64(signed_v), pub, "v0.7.0").ok());
    // The signature still matches the bytes here, so the refusal comes from comparing versions.
    // The message gives both without the "v".
    auto mismatch = desktop::verify_release(kRelease, b64(signed_v), pub, "0.8.0");
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(),
              "The update was signed for version 0.7.0 but the update endpoint announced version 0.8.0. The endpoint "
              "response may have been tampered with to force installing a different release.");
}

TEST(ReleaseSignature, BuiltinKeyIsAMinisignPublicKeyFile) {
    const auto settings = desktop::builtin_updater_settings();
    EXPECT_EQ(settings.endpoints, (std::vector<std::string>{"https://downloads.tarvix.gg/latest.json",
                                                            "https://www.tarvix.gg/downloads/latest.json"}));
    // 152 is a multiple of 4, as padded base64 requires. A key cut or extended while being pasted
    // is noticed here, before decoding is tried.
    EXPECT_EQ(settings.pubkey.size(), 152u);
    auto file = desktop::base64_decode(settings.pubkey);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(desktop::decode_minisign_public_key(file.value()).ok());
}

// ---------------------------------------------------------------------------------------------
// The feed over TLS

/// A client that trusts only the test's own certificate, with the updater's user agent.
std::shared_ptr<const api::HttpClient> trusting_client() {
    // The certificate is handed to this client's configuration alone, so the trust does not spread
    // to other clients in the process. The version in the user agent matches the running version
    // that the feeds in this file are built with.
    api::HttpClientConfig config;
    config.user_agent = desktop::updater_user_agent("0.6.1");
    config.trusted_certificates_pem = fake_service::TestCertificate::get().pem;
    return std::make_shared<api::HttpClient>(config);
}

// One server, one signing key and one client that belong together: make() gives the feed the
// public half of the key that manifest() signs with, and both the endpoints and the download links
// are built on this server's address. Texts made by one rig therefore do not fit another.
struct FeedRig {
    FakeService feed{FakeService::Scheme::Https};
    SodiumKey key;
    std::shared_ptr<const api::HttpClient> http = trusting_client();

    [[nodiscard]] std::shared_ptr<desktop::UpdateFeed> make(std::vector<std::string> endpoints,
                                                            desktop::FeedLimits limits = {}) const {
        // Sets 0.6.1 as the running version, so a release has to be higher than that to be
        // offered. The empty argument before the limits leaves the platform settings at their
        // defaults.
        auto built = desktop::UpdateFeed::build({std::move(endpoints), b64(key.public_file())}, http, "0.6.1", {}, limits);
        // An ASSERT cannot be used in a function that returns a value, hence EXPECT, which records
        // the failure and carries on to the return.
        EXPECT_TRUE(built.ok());
        return built.value();
    }
    [[nodiscard]] std::string url(const std::string& path) const { return feed.base_url() + path; }
    /// A manifest offering `version` at /release for the given platform keys.
    [[nodiscard]] std::string manifest(const std::string& version, const std::vector<std::string>& keys,
                                       std::string_view bytes = kRelease) const {
        json::Object platforms;
        for (const auto& k : keys) {
            // Every key gets the same link and a signature over the same bytes, so these manifests
            // cannot show which key was chosen.
            platforms.push(k, json::Object{{"url", url("/release")}, {"signature", b64(key.sign(bytes))}});
        }
        return json::write(json::Object{{"version", version}, {"notes", "n"}, {"pub_date", nullptr},
                                        {"platforms", std::move(platforms)}});
    }
};

TEST(UpdateFeed, BuildNeedsAnEndpoint) {
    // The key "k" is no valid key either, but the error expected is the one about the missing
    // endpoints.
    auto built = desktop::UpdateFeed::build({{}, "k"}, trusting_client(), "0.6.1");
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error(), "Updater does not have any endpoints set.");
}

TEST(UpdateFeed, EndpointAnswersDecideTheCheck) {
    // Endpoints are asked in order, /a and then /b. The number of requests seen by /b tells
    // whether the first answer ended the check (0) or let it go on (1), which the outcome alone
    // would not always show.
    struct Case {
        const char* name;
        std::vector<Answer> first;   // answers of /a
        std::vector<Answer> second;  // answers of /b
        bool first_closed;           // /a points at a port where nothing listens
        std::string outcome;         // "none", "0.7.0" or the error
        std::size_t second_asked;
    };
    FeedRig rig;
    // Serves as a marker in the table: its links and signature belong to this outer rig, so each
    // case swaps it for a manifest of its own.
    const std::string good = rig.manifest("0.7.0", {"linux-x86_64"});
    const int closed = fake_service::closed_port();
    const std::string closed_url = "https://127.0.0.1:" + std::to_string(closed) + "/a";
    // A 204 or a success that is not JSON settles the check at once. A failed status, an
    // unreachable host or a manifest with missing or bad fields passes the turn to /b. When /b has
    // nothing either, the error of /a is reported if it had one of its own: a later 404 does not
    // replace it, and two 404s give the general message.
    const Case cases[] = {
        {"204 ends the check", {Answer(204, "")}, {Answer(200, good)}, false, "none", 0},
        {"500 then a manifest", {Answer(500, "oops")}, {Answer(200, good)}, false, "0.7.0", 1},
        {"unreachable then 404", {}, {Answer(404, "")}, true, "error sending request for url (" + closed_url + ")", 1},
        {"both 404", {Answer(404, "")}, {Answer(404, "")}, false,
         "Could not fetch a valid release JSON from the remote", 1},
        {"not JSON ends the check", {Answer(200, "<html>", {}, "text/html")}, {Answer(200, good)}, false,
         "error decoding response body", 0},
        {"bad manifest then 404", {Answer(200, R"({"platforms":{}})")}, {Answer(404, "")}, false,
         "missing field `version`", 1},
        {"bad manifest then a manifest", {Answer(200, R"({"version":"x.y"})")}, {Answer(200, good)}, false, "0.7.0", 1},
        {"no url without platforms", {Answer(200, R"({"version":"0.7.0","signature":"s"})")}, {Answer(404, "")}, false,
         "the `url` field was not set on the updater response", 1},
        {"no signature without platforms", {Answer(200, R"({"version":"0.7.0","url":"u"})")}, {Answer(404, "")}, false,
         "the `signature` field was not set on the updater response", 1},
    };
    for (const Case& c : cases) {
        // A new server per case starts with no scripted answers and with request counts at zero,
        // so the count of /b belongs to this case alone.
        FeedRig r;
        const std::string manifest_text = r.manifest("0.7.0", {"linux-x86_64"});
        // Takes the answers by value, so the constant table stays unchanged, and replaces each
        // body equal to the marker with this rig's manifest. Other bodies pass through as written.
        auto fix = [&](std::vector<Answer> answers) {
            for (auto& a : answers) {
                if (a.body == good) a.body = manifest_text;
            }
            return answers;
        };
        if (!c.first.empty()) r.feed.script("GET", "/a", fix(c.first));
        r.feed.script("GET", "/b", fix(c.second));
        const std::string first = c.first_closed ? closed_url : r.url("/a");
        auto checked = r.make({first, r.url("/b")})->check();
        std::string outcome;
        if (!checked.ok()) {
            outcome = checked.error();
        } else {
            // A successful check without a release means there is nothing newer. It becomes "none"
            // so that one string can stand for all three results.
            outcome = checked.value() ? checked.value()->version : "none";
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        EXPECT_EQ(r.feed.count("/b"), c.second_asked) << c.name;
    }
}

TEST(UpdateFeed, ABodyCutShortMattersOnlyInASuccess) {
    struct Case {
        const char* name;
        std::string head;  // status line and headers of the cut answer
        std::string outcome;
        std::size_t second_asked;
    };
    const Case cases[] = {
        // The body of a failed answer is never read: the next endpoint decides alone.
        {"cut 500 then 404", "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n",
         "Could not fetch a valid release JSON from the remote", 1},
        // A success that cannot be read whole ends the check like one that is not JSON.
        {"cut 200 then a manifest", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
         "request or response body error", 0},
    };
    for (const Case& c : cases) {
        FeedRig r;
        // The second endpoint gets the answer that would expose a mistake: a good manifest when
        // the check should have ended, so going on would yield 0.7.0 instead of the expected
        // error.
        const bool success = c.second_asked == 0;
        r.feed.script("GET", "/b", {success ? Answer(200, r.manifest("0.7.0", {"linux-x86_64"})) : Answer(404, "")});
        // The head promises 500 bytes, but just the 11 characters of {"version": follow, so the
        // body can never be complete.
        RawAnswerServer cut(c.head + "Content-Length: 500\r\nConnection: close\r\n\r\n{\"version\":");
        auto checked = r.make({cut.url(), r.url("/b")})->check();
        // One request also shows that the cut answer is not asked for again.
        EXPECT_EQ(cut.requests(), 1) << c.name;
        ASSERT_FALSE(checked.ok()) << c.name;
        EXPECT_EQ(checked.error(), c.outcome) << c.name;
        EXPECT_EQ(r.feed.count("/b"), c.second_asked) << c.name;
    }
}

TEST(UpdateFeed, PlatformKeysAndVersions) {
    struct Case {
        std::string version;
        std::vector<std::string> keys;
        std::string outcome;
    };
    const std::string not_found =
        "None of the fallback platforms `[\"linux-x86_64-bin\", \"linux-x86_64\"]` were found in the response "
        "`platforms` object";
    // The key with "-bin" wins over the plain one, even when the plain one comes first in the
    // manifest. A version equal to or lower than the running 0.6.1 gives "none", and 0.6.1-rc.1
    // counts as lower because a pre-release ranks below its release. The "v" of v0.7.0 is gone
    // from the reported version.
    const Case cases[] = {
        {"0.7.0", {"linux-x86_64-bin"}, "0.7.0 /bin"},
        {"0.7.0", {"linux-x86_64"}, "0.7.0 /plain"},
        {"0.7.0", {"linux-x86_64", "linux-x86_64-bin"}, "0.7.0 /bin"},
        {"0.7.0", {"windows-x86_64-nsis", "linux-aarch64"}, not_found},
        {"0.6.1", {"windows-x86_64"}, not_found},  // the lookup comes first, newer or not
        {"v0.7.0", {"linux-x86_64"}, "0.7.0 /plain"},
        {"0.6.2-beta.1", {"linux-x86_64"}, "0.6.2-beta.1 /plain"},
        {"0.6.1", {"linux-x86_64"}, "none"},
        {"0.6.0", {"linux-x86_64"}, "none"},
        {"0.6.1-rc.1", {"linux-x86_64"}, "none"},
        {"1.0.0", {"linux-x86_64"}, "1.0.0 /plain"},
    };
    for (const Case& c : cases) {
        FeedRig r;
        json::Object platforms;
        for (const auto& k : c.keys) {
            // Gives the two keys different paths, so the link in the result reveals which entry
            // was picked.
            const std::string path = k == "linux-x86_64-bin" ? "/bin" : "/plain";
            // The signature is a mere "s": a check passes it on without verifying it, which
            // happens on download.
            platforms.push(k, json::Object{{"url", r.url(path)}, {"signature", "s"}});
        }
        r.feed.script("GET", "/latest.json",
                      {Answer(200, json::write(json::Object{{"version", c.version}, {"platforms", std::move(platforms)}}))});
        auto checked = r.make({r.url("/latest.json")})->check();
        std::string outcome;
        if (!checked.ok()) {
            outcome = checked.error();
        } else if (checked.value()) {
            // Cuts the server address off the link, leaving for example "0.7.0 /bin", since the
            // address differs from rig to rig.
            outcome = checked.value()->version + " " + checked.value()->url.substr(r.feed.base_url().size());
        } else {
            outcome = "none";
        }
        EXPECT_EQ(outcome, c.outcome) << c.version;
    }
}

TEST(UpdateFeed, TopLevelReleaseAppliesWithoutPlatforms) {
    FeedRig r;
    r.feed.script("GET", "/latest.json",
                  {Answer(200, json::write(json::Object{{"version", "0.8.0"}, {"url", r.url("/x")}, {"signature", "s"}}))});
    auto checked = r.make({r.url("/latest.json")})->check();
    ASSERT_TRUE(checked.ok() && checked.value());
    // Compares the whole release, so the link and signature must come through exactly as the
    // manifest gave them.
    EXPECT_EQ(*checked.value(), (desktop::UpdateRelease{"0.8.0", r.url("/x"), "s"}));
}

TEST(UpdateFeed, RequestsCarryTheirHeadersAndEndpointVariablesAreFilledIn) {
    FeedRig r;
    r.feed.script("GET", "/linux/x86_64/0.6.1/bin.json", {Answer(204, "")});
    // One placeholder is written percent-encoded, as a URL library may leave it, and has to be
    // filled in like the others. The values come out as linux, x86_64, 0.6.1 and bin, which is the
    // path scripted above.
    auto checked = r.make({r.url("/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}.json")})->check();
    ASSERT_TRUE(checked.ok());
    const auto seen = r.feed.requests("/linux/x86_64/0.6.1/bin.json");
    // Guards the element access below: with a placeholder left unfilled, the request would go to
    // another path and this list would be empty.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "tarvix-uploader-updater/0.6.1");
}

TEST(UpdateFeed, OnlyAClientThatTrustsTheTestCertificateGetsThrough) {
    FeedRig r;
    r.feed.script("GET", "/latest.json", {Answer(204, "")});
    auto untrusting = std::make_shared<api::HttpClient>(api::HttpClientConfig{});
    // Building succeeds with "k" as the key, so the key's form is not checked at this point and
    // the failure below comes from the connection.
    auto feed = desktop::UpdateFeed::build({{r.url("/latest.json")}, "k"}, untrusting, "0.6.1").value();
    auto checked = feed->check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "error sending request for url (" + r.url("/latest.json") + ")");
    // The TLS handshake fails before any HTTP request is sent, so the server has nothing to count.
    EXPECT_EQ(r.feed.count("/latest.json"), 0u);
}

TEST(UpdateFeed, DownloadIsVerifiedBeforeItIsReturned) {
    FeedRig r;
    const std::string sig = b64(r.key.sign(kRelease));
    std::string tampered(kRelease);
    // Replaces the final newline, keeping the length, so size checks cannot catch the change and
    // the signature has to.
    tampered.back() = '!';
    r.feed.script("GET", "/ok", {Answer(200, std::string(kRelease), {}, "application/octet-stream")});
    r.feed.script("GET", "/partial", {Answer(206, std::string(kRelease), {}, "application/octet-stream")});
    r.feed.script("GET", "/tampered", {Answer(200, tampered, {}, "application/octet-stream")});
    r.feed.script("GET", "/gone", {Answer(404, "", {}, "text/plain")});
    r.feed.script("GET", "/cached", {Answer(304, "", {}, "text/plain")});
    r.feed.script("GET", "/big", {Answer(200, std::string(5000, 'x'), {}, "application/octet-stream")});
    desktop::FeedLimits limits;
    limits.max_download_bytes = 4096;
    // The endpoint is needed to build the feed but is not asked in this test: download() is handed
    // its release directly.
    auto feed = r.make({r.url("/latest.json")}, limits);

    // A 206 is accepted like a 200 as long as the bytes verify, while a 304 is refused like a 404.
    // The 5000 bytes of /big exceed the cap of 4096, and that error is reported rather than one
    // about the signature.
    const std::pair<std::string, std::string> cases[] = {
        {"/ok", "verified"},
        {"/partial", "verified"},
        {"/tampered", std::string(desktop::kMinisignInvalidSignature)},
        {"/gone", "`Download request failed with status: 404 Not Found`"},
        {"/cached", "`Download request failed with status: 304 Not Modified`"},
        {"/big", "Update v0.7.0 is larger than the 4096 bytes the updater accepts; it was not downloaded."},
    };
    for (const auto& [path, outcome] : cases) {
        // The same signature, made for the untouched release, goes with every path, so the outcome
        // depends on the answer alone.
        auto bytes = feed->download({"0.7.0", r.url(path), sig});
        if (outcome == "verified") {
            ASSERT_TRUE(bytes.ok()) << path << ": " << bytes.error();
            EXPECT_EQ(bytes.value(), kRelease);
        } else {
            ASSERT_FALSE(bytes.ok()) << path;
            EXPECT_EQ(bytes.error(), outcome) << path;
        }
    }
    // Downloads ask for raw bytes, unlike checks, which ask for application/json.
    EXPECT_EQ(r.feed.requests("/ok").at(0).header("Accept"), "application/octet-stream");
}

TEST(UpdateFeed, AStalledOrOversizedDownloadEndsWithoutWaitingForItsBody) {
    struct Case {
        const char* name;
        std::string raw;  // what the server sends before it falls silent, the connection open
        std::string error;
    };
    const std::string stalled =
        "The download of update v0.7.0 stalled: nothing arrived for 60 s. Check for updates to try again.";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // The last case announces 1048577 bytes, one more than the cap of 1024 * 1024, and sends none
    // of them. The first two differ in whether the answer's head has arrived, and both must end
    // with the same stall message.
    const Case cases[] = {
        {"silent after part of the body", head + "Content-Length: 2000\r\n\r\n" + std::string(100, 'x'), stalled},
        {"silent before its head", "", stalled},
        // Nothing of the body is waited for: the head alone refuses it.
        {"announces more than the cap", head + "Content-Length: 1048577\r\n\r\n",
         "Update v0.7.0 is larger than the 1 MiB the updater accepts; it was not downloaded."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawAnswerServer server(c.raw, RawAnswerServer::After::HoldOpen);
        // Time on this clock passes when the test advances it, so a 60 s stall can be played
        // through without waiting for it.
        auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
        api::HttpClientConfig config;
        config.clock = clock;
        // Supplies the signing key and an endpoint address. Its own client is not used, because
        // the feed here needs the one that runs on the manual clock.
        FeedRig r;
        desktop::FeedLimits limits;
        limits.max_download_bytes = 1024 * 1024;
        // Far beyond what the stall takes here; a download that waited for the body would end on it.
        limits.download_timeout = std::chrono::seconds{20};
        auto feed = desktop::UpdateFeed::build({{r.url("/latest.json")}, b64(r.key.public_file())},
                                               std::make_shared<api::HttpClient>(config), "0.6.1", {}, limits)
                        .value();
        // Runs on a second thread because download() blocks while the test moves the clock. The
        // lambda holds references to locals of this round, which stay valid because the future is
        // declared after them and its destructor waits for the task.
        auto download = std::async(std::launch::async, [&] {
            return feed->download({"0.7.0", server.url("/release"), b64(r.key.sign(kRelease))});
        });
        // The client's clock moves past the stall limit for as long as the download waits, once the
        // request is there: moved before, the stall would end the transfer before it was sent.
        ASSERT_TRUE(test_support::wait_until([&] { return server.requests() == 1; }));
        // Advancing once would not be enough, as the client may start measuring its wait only
        // afterwards. Each round gives the download 20 ms of real time and then jumps 61 s, just
        // over the limit of 60 s, until it returns.
        while (download.wait_for(std::chrono::milliseconds{20}) != std::future_status::ready) {
            clock->advance(std::chrono::seconds{61});
        }
        const auto bytes = download.get();
        ASSERT_FALSE(bytes.ok());
        EXPECT_EQ(bytes.error(), c.error);
        // Still one request after the failure: a stalled or refused download is not retried by
        // itself.
        EXPECT_EQ(server.requests(), 1);
    }
}

}  // namespace
