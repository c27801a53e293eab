/*
 * Checks the in-process mock of the upload service, mostly by sending real sample replays and
 * comparing the exact JSON answer and the outcome the client derives from it. An upload passes a
 * forced-failure scenario, the request checks, a summary parse with patch and mode tests, then a
 * full parse with plausibility checks before it is accepted. Answers that skip or refuse a parsed
 * replay are remembered by file hash and repeated without parsing. The fixture shares one manual
 * clock with its servers, so time moves only when a test moves it. Sample bytes and parsed records
 * are cached for the whole program, and tests alter copies of them.
 */
#include "mock/mock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "json/json.hpp"
#include "logging.hpp"
#include "replay_parser/match_record.hpp"
#include "support/test_support.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "util/digest.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace {

using namespace tarvix_uploader_lib;
using mock::MockServer;
using mock::MockUploadAnswer;
using mock::ReplayReader;
using model::SkipReason;
using model::UploadStatus;
using tarvix_api::UploadOutcome;
using tarvix_api::UploadRequest;
using test_support::ScopedEnv;
using test_support::TempDir;
using std::chrono::days;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace rp = replay_parser;

using Bytes = std::vector<std::uint8_t>;

// Later than every sample replay, so that none of them lies in the future.
const auto kNow = std::chrono::sys_days{std::chrono::year{2024} / 6 / 1};
// Compared as a whole, both inside the JSON of an accepted upload and as the message of the queued
// status, so the two must stay identical to the text the mock sends.
constexpr const char* kAcceptedMessage = "Dry run: validated & queued on mock server (not uploaded to tarvix.gg)";

// Samples: Storm League, valid, 2.55.3; the same in Quick Match; an ARAM match that lasted 113 s;
// a PTR match; a match against the computer; a brawl; an old match without a scoreboard.
constexpr const char* kStormLeague = "HanamuraSL1_89566.StormReplay";
constexpr const char* kQuickMatch = "MissingWorkSetSlotId1.StormReplay";
constexpr const char* kAram = "SilverCity1_85267.StormReplay";
constexpr const char* kShortAram = "LostCavernTeamAllLeft1.StormReplay";
constexpr const char* kPtr = "HanamuraTemple2_67679.StormReplay";
constexpr const char* kVersusAi = "AIDragonShire1_75589.StormReplay";
constexpr const char* kBrawl = "EscapeFromBraxis(Heroic)1_70200.StormReplay";
constexpr const char* kNoScoreboard = "TowersofDoom1_39445.StormReplay";
constexpr const char* kVolskaya = "VolskayaFoundry1_77548.StormReplay";
// The fingerprint expected for kStormLeague, written out rather than computed, so that a change in
// how the parser derives fingerprints fails here instead of passing unnoticed on both sides of the
// comparison.
constexpr const char* kStormLeagueFingerprint = "00023916-d318-c78d-6f57-9593c2754bfd";

/// A policy that lets every sample through its patch and mode tests.
policy::CutoffPolicy open_policy() {
    policy::CutoffPolicy p;
    p.windowSize = 10;
    p.activeMajorPatch = "2.55.4";
    // No patch lies below this minimum, so the patch test cannot refuse a sample. The game types
    // keep the policy's defaults, under which brawls and matches against the computer are still
    // refused; tests that need those modes set allowedGameTypes themselves.
    p.minMajorPatch = "0.0.0";
    return p;
}

// Reads each sample from disk once and hands out shared, constant bytes, so large replays are not
// copied per request. The lock is held during the read as well, because the test with simultaneous
// uploads calls this from several threads.
std::shared_ptr<const Bytes> sample(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const Bytes>> cache;
    std::lock_guard lock(mutex);
    // A new name gets a null pointer here, which the next line fills. If the read throws, the null
    // stays in the map and the next call tries the file again.
    auto& bytes = cache[name];
    if (!bytes) bytes = std::make_shared<const Bytes>(test_support::read_bytes(test_support::replay_dir() / name));
    return bytes;
}

// The default name carries the extension the mock asks for, so a test about something else does
// not fail on the name. A null pointer for the bytes is allowed and makes a request without
// content.
UploadRequest request_of(std::shared_ptr<const Bytes> bytes, std::string file_name = "match.StormReplay") {
    UploadRequest r;
    r.file_name = std::move(file_name);
    r.data = std::move(bytes);
    return r;
}

UploadRequest sample_request(const std::string& name) { return request_of(sample(name), name); }

std::shared_ptr<const Bytes> bytes_of(std::string_view text) {
    return std::make_shared<const Bytes>(text.begin(), text.end());
}

// The mock reports and remembers a file under this lower-case hex digest of its bytes, so the
// file's name plays no part in recognising it.
std::string hash_of(const std::string& name) { return util::sha256_hex(*sample(name)); }

json::Value body_of(const MockUploadAnswer& answer) { return json::parse(answer.body); }

std::string text_at(const MockUploadAnswer& answer, std::string_view key) {
    const json::Value body = body_of(answer);
    const json::Value* v = body.find(key);
    // A missing key turns into a visible text, so the comparison fails with a readable message
    // instead of dereferencing a null pointer and ending the whole test program.
    return v != nullptr ? v->string() : "<absent>";
}

// Sets only the status and the pause. Tests add the skip code, fingerprint, policy or flags they
// expect and then compare the whole outcome, so a field the client fills unexpectedly shows up as
// a difference.
UploadOutcome outcome(UploadStatus status, std::optional<std::int64_t> pause = std::nullopt) {
    UploadOutcome o;
    o.status = std::move(status);
    if (pause) o.pause_secs = seconds{*pause};
    return o;
}

/// The real parser, counting its calls, with the match record altered before the mock sees it
/// (the record of each sample is parsed once per test program).
struct CountingReader {
    // The counters sit behind shared pointers because reader() returns functions that move into
    // the server. Those functions and the test must count on the same object, and it must live as
    // long as either of them.
    std::shared_ptr<std::atomic<int>> summaries = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> records = std::make_shared<std::atomic<int>>(0);
    // Left empty, both alterations are skipped and the parser's own result reaches the mock.
    std::function<void(rp::ReplaySummary&)> alter_summary;
    std::function<void(rp::MatchRecord&)> alter_record;

    // The functions capture copies of the alterations as they are at this call, so a test must set
    // alter_summary and alter_record first; a later change would not reach the server.
    ReplayReader reader() const {
        return ReplayReader{
            [summaries = summaries, alter = alter_summary](const ReplayReader::Bytes& bytes, std::string_view name) {
                // Counted before parsing, so that a parse that fails counts as well.
                // FullParseFailureIsRememberedButASummaryFailureIsParsedAgain relies on this to
                // see that unreadable bytes are tried at each upload.
                ++*summaries;
                rp::ReplaySummary s = rp::parse_replay_summary(bytes, name);
                if (alter) alter(s);
                return s;
            },
            [records = records, alter = alter_record](const ReplayReader::Bytes& bytes, std::string_view name) {
                ++*records;
                rp::MatchRecord r = cached_record(*bytes, name);
                if (alter) alter(r);
                return r;
            },
        };
    }

    // Returns a copy of the record, so alter_record can change it without spoiling the cache for
    // later tests. The key is the hash of the content, so a record is found again whatever name
    // the bytes come under.
    static rp::MatchRecord cached_record(const Bytes& bytes, std::string_view name) {
        static std::mutex mutex;
        static std::map<std::string, rp::MatchRecord> cache;
        const std::string key = util::sha256_hex(bytes);
        {
            std::lock_guard lock(mutex);
            if (const auto it = cache.find(key); it != cache.end()) return it->second;
        }
        // Parsed outside the lock, so that a slow parse does not hold up lookups of other samples.
        // Nothing is stored if it throws, and a damaged replay is therefore parsed afresh on every
        // call.
        rp::MatchRecord record = rp::parse_replay_for_validation(bytes, name);
        std::lock_guard lock(mutex);
        // Two threads may both have missed the cache and parsed the same bytes. emplace keeps the
        // entry that came first, and both callers get a copy of that one.
        return cache.emplace(key, std::move(record)).first->second;
    }
};

class MockTest : public ::testing::Test {
protected:
    // Servers hold the same clock object, so a test can move time after creating its server and
    // reach limits of seconds or days without waiting.
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(kNow);
    // Removes the variable for the test, because a scenario set in the surrounding environment
    // would force its failure on every upload and break nearly all expectations here.
    ScopedEnv no_scenario{"TARVIX_MOCK_SCENARIO", std::nullopt};

    // Each call builds a fresh server that remembers no upload, result or pairing. Tests that
    // change the policy or the parser pass their own; the clock is always the fixture's.
    std::shared_ptr<MockServer> make(policy::CutoffPolicy policy = open_policy(), ReplayReader reader = ReplayReader::parser()) {
        return std::make_shared<MockServer>(std::move(policy), clock, std::move(reader));
    }
};

// ---------------------------------------------------------------------------------------------
// Pairing and account status

TEST_F(MockTest, PairingConfirmsAtTheFirstStatusThreeSecondsAfterTheChallenge) {
    // The log goes to a directory of this test's own, so the count of confirmation lines at the
    // end is not disturbed by other tests.
    TempDir logs;
    logging::install_logger();
    logging::init_logging(logs.path());
    auto server = make();

    const model::AccountStatus unpaired = server->account_status();
    model::AccountStatus expected_unpaired;
    expected_unpaired.installId = "mock-dry-run-install";
    expected_unpaired.standing = "established";
    expected_unpaired.maxClaimedToons = 10;
    EXPECT_EQ(unpaired, expected_unpaired);

    const model::PairingChallenge challenge = server->pair_start();
    // The challenge expires ten minutes after the clock's present time: 600000 ms.
    EXPECT_EQ(challenge, (model::PairingChallenge{"Q4D-J8W", "https://www.tarvix.gg/profile",
                                                  util::unix_millis(kNow) + 600000}));

    // One millisecond short of the three seconds, the account must still be unpaired; the next
    // advance reaches exactly 3000 ms, which already counts as confirmed.
    clock->advance(milliseconds{2999});
    EXPECT_FALSE(server->account_status().paired);
    clock->advance(milliseconds{1});
    model::AccountStatus expected_paired;
    expected_paired.paired = true;
    expected_paired.installId = "mock-dry-run-install";
    expected_paired.standing = "trusted";
    expected_paired.maskedEmail = "d***o@tarvix.gg";
    expected_paired.subscriptionStatus = "pro";
    expected_paired.linkedBattletags = {{"DemoPlayer#1234", 1, true}};
    expected_paired.unlinkedDiscoveredCount = 1;
    expected_paired.maxClaimedToons = 10;
    EXPECT_EQ(server->account_status(), expected_paired);
    // Asked a second time, the status must be the same and must not confirm again; the count of
    // log lines below would otherwise come out higher.
    EXPECT_EQ(server->account_status(), expected_paired);

    // A new challenge drops the pairing until the user confirms again.
    (void)server->pair_start();
    clock->advance(milliseconds{2999});
    EXPECT_FALSE(server->account_status().paired);
    clock->advance(milliseconds{1});
    EXPECT_TRUE(server->account_status().paired);

    // Unpairing a pending pairing cancels it for good.
    (void)server->pair_start();
    server->unpair();
    // Far past the three seconds, so a pairing that was still pending after unpair() would have
    // completed by now.
    clock->advance(seconds{10});
    EXPECT_FALSE(server->account_status().paired);

    const std::string log = test_support::read_file(logs.path() / "logs" / "tarvix-uploader.log");
    const std::string confirmed = "INFO  tarvix_uploader_lib::mock_server] [DRY RUN \u2022 MOCK SERVER] Simulated "
                                  "browser pairing confirmation completed\n";
    std::size_t confirmations = 0;
    for (auto at = log.find(confirmed); at != std::string::npos; at = log.find(confirmed, at + 1)) ++confirmations;
    // Three challenges were started, but only the first two were left to complete. The third was
    // cancelled, and repeated status calls on a finished pairing write no further line.
    EXPECT_EQ(confirmations, 2u) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("] [DRY RUN \u2022 MOCK SERVER] POST /api/uploader/pair/start -> Q4D-J8W\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("] [DRY RUN \u2022 MOCK SERVER] DELETE /api/uploader/me -> unpaired\n"));
}

TEST_F(MockTest, ClockBeforeTheEpochStartsAtZeroAndLeavesThePairingPending) {
    // Five seconds before the epoch cannot be written as unsigned milliseconds and counts as zero,
    // so the challenge expires at 0 + 600000. Four seconds later the clock is still a second
    // before the epoch and nothing has elapsed. At three seconds past it, 3000 - 0 reaches the
    // limit and the pairing completes.
    clock->set(std::chrono::system_clock::time_point{} - seconds{5});
    auto server = make();
    EXPECT_EQ(server->pair_start().expiresAtMs, 600000u);
    clock->advance(seconds{4});
    EXPECT_FALSE(server->account_status().paired);
    // Once the clock reads sensibly the pending pairing completes.
    clock->set(std::chrono::system_clock::time_point{} + seconds{3});
    EXPECT_TRUE(server->account_status().paired);
}

// ---------------------------------------------------------------------------------------------
// Hash preflight

TEST_F(MockTest, PreflightLooksUpNormalisedKeysAndAnswersWithTheCallersTexts) {
    auto server = make();
    const std::string hash(64, 'a');
    server->store_result(hash, {"NO_WINNER", "Match has no recorded winner.", std::nullopt, std::nullopt, std::nullopt,
                                "skipped", 200});
    // Spaces, a tab and capitals surround a key that was stored in plain lower case. The lookup
    // has to normalise it, but the answer must repeat this text exactly, since the caller matches
    // the entries against what it sent.
    const std::string asked = "  " + util::ascii_upper(hash) + "\t";
    const std::vector<std::string> hashes{asked, "   ", "unknown"};
    const auto response = server->check_hashes(hashes, {});
    EXPECT_TRUE(response.existingHashes.empty());
    EXPECT_EQ(response.skippedHashes, (std::vector<tarvix_api::SkippedHashEntry>{{asked, "NO_WINNER"}}));
    // The mock holds only a copy of the program's policy: handed back, it would be adopted as the
    // service's.
    EXPECT_EQ(response.cutoffPolicy, std::nullopt);
}

TEST_F(MockTest, PreflightListsAtMostOneHundredStoredAnswersInTheGivenOrder) {
    auto server = make();
    std::vector<std::string> hashes;
    for (int i = 0; i < 150; ++i) {
        // Pads the number to 64 hex digits, the length of a SHA-256 hash, so 10 becomes 63 zeros
        // and an "a". All 150 keys are distinct, and each has a stored answer that could be
        // listed.
        hashes.push_back(fmt::format("{:064x}", i));
        server->store_result(hashes.back(), {"PTR_REGION", "m", std::nullopt, std::nullopt, std::nullopt,
                                             "skipped", 200});
    }
    const auto response = server->check_hashes(hashes, {});
    // Must stop the test when it fails, because the loop below indexes 100 entries and would read
    // past the end of a shorter list.
    ASSERT_EQ(response.skippedHashes.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(response.skippedHashes[i].hash, hashes[i]);
}

TEST_F(MockTest, EmptyPreflightCarriesNoPolicyAndLogs) {
    TempDir logs;
    logging::install_logger();
    logging::init_logging(logs.path());
    auto server = make();
    policy::CutoffPolicy fetched = open_policy();
    fetched.minMajorPatch = "2.56.0";
    fetched.version = "fetched";
    // Puts a policy in force that differs from the one the server started with, so that handing
    // back either of them would be noticed in the comparison below.
    server->set_policy(fetched);

    // The policy in force is the program's own (copied in from its fetch): not an answer to adopt.
    const auto response = server->check_hashes({}, {});
    EXPECT_EQ(response, (tarvix_api::CheckHashesResponse{{}, {}, {}, std::nullopt}));
    EXPECT_THAT(test_support::read_file(logs.path() / "logs" / "tarvix-uploader.log"),
                ::testing::HasSubstr("[DRY RUN \u2022 MOCK SERVER] check-hashes: 0 hashes, 0 fingerprints -> 0 "
                                     "existing hashes, 0 existing fingerprints, 0 skipped\n"));
}

// ---------------------------------------------------------------------------------------------
// Forced failures

TEST_F(MockTest, ScenariosAnswerEveryUploadWithTheirFailureAndChangeNothing) {
    struct Case {
        const char* value;
        std::uint16_t http;
        std::string body;
        std::optional<std::uint64_t> pause;
        UploadOutcome expected;
    };
    UploadOutcome upgrade = outcome(UploadStatus::forbidden("Please upgrade Tarvix Uploader to the latest version."));
    upgrade.upgrade_required = true;
    // The server's answer asks for a pause of 3600, yet the outcome expected here has none: an
    // exhausted daily quota is marked by its flag, unlike the short rate limit, which passes its 5
    // seconds on.
    UploadOutcome quota = outcome(UploadStatus::rate_limited("Daily upload quota of 1500 replays exceeded for new standing"));
    quota.daily_quota = true;
    const std::string rate_body =
        R"({"success":false,"status":"rate_limited","code":"INSTALL_RATE","error":"Mock server rate limit triggered"})";
    // The text itself contains a closing parenthesis followed by a quote, which would end an
    // ordinary raw string, hence the extra delimiter.
    const std::string forbidden_body =
        R"~({"success":false,"status":"forbidden","code":"INSTALL_SUSPENDED","error":"Uploader install is suspended (mock scenario)"})~";
    // A scenario can be named by a word or by its HTTP status, and outer spaces and letter case do
    // not matter. The expected values cover the body, the status, the pause and what the client
    // makes of them.
    const std::vector<Case> cases{
        {"  FORBIDDEN ", 403, forbidden_body, std::nullopt,
         outcome(UploadStatus::forbidden("Uploader install is suspended (mock scenario)"))},
        {"403", 403, forbidden_body, std::nullopt,
         outcome(UploadStatus::forbidden("Uploader install is suspended (mock scenario)"))},
        {"RATE_LIMIT", 429, rate_body, 5, outcome(UploadStatus::rate_limited("Mock server rate limit triggered"), 5)},
        {"429", 429, rate_body, 5, outcome(UploadStatus::rate_limited("Mock server rate limit triggered"), 5)},
        {"daily_quota", 429,
         R"({"success":false,"status":"rate_limited","code":"DAILY_QUOTA","error":"Daily upload quota of 1500 replays exceeded for new standing"})",
         3600, quota},
        {"unauthorized", 401,
         R"~({"success":false,"status":"unauthorized","code":"INVALID_TOKEN","error":"Unauthorized uploader token (mock scenario)"})~",
         std::nullopt, outcome(UploadStatus::unauthorized("Unauthorized uploader token (mock scenario)"))},
        {"426", 426,
         R"({"success":false,"status":"rejected","code":"CLIENT_UPGRADE_REQUIRED","error":"Please upgrade Tarvix Uploader to the latest version."})",
         std::nullopt, upgrade},
        {"service_unavailable", 503,
         R"({"success":false,"status":"error","code":"DB_UNAVAILABLE","error":"Database temporarily unavailable. Please retry."})",
         5, outcome(UploadStatus::error("Database temporarily unavailable. Please retry."), 5)},
    };
    auto server = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Set after the server was created and changed on every round, so the mock has to read the
        // variable at each upload rather than once at construction.
        ScopedEnv scenario("TARVIX_MOCK_SCENARIO", c.value);
        // Even an empty file gets the scenario's answer, and a valid replay is not taken in.
        const MockUploadAnswer empty = server->upload_replay(request_of(nullptr, ""));
        EXPECT_EQ(empty, (MockUploadAnswer{c.body, c.http, c.pause}));
        // The valid sample must get the very same answer as the empty request, which shows that
        // the scenario is decided before the content of the request is looked at.
        EXPECT_EQ(server->upload_replay(sample_request(kStormLeague)), empty);
        EXPECT_EQ(mock::resolve_upload_answer(empty), c.expected);
    }
    // The variable is out of scope here, so these calls see the normal state: none of the uploads
    // was counted, and none left an answer behind.
    EXPECT_EQ(server->account_status().acceptedUploads, 0u);
    EXPECT_TRUE(server->check_hashes(std::vector<std::string>{hash_of(kStormLeague)}, {}).skippedHashes.empty());
}

TEST_F(MockTest, UnknownScenarioIsIgnored) {
    auto server = make();
    // A near miss such as "ratelimit" without its underscore, a blank value or an unlisted status
    // forces nothing. The empty request then reaches the ordinary checks and is refused as an
    // invalid file.
    for (const char* value : {"ratelimit", "", "   ", "404"}) {
        ScopedEnv scenario("TARVIX_MOCK_SCENARIO", value);
        EXPECT_EQ(text_at(server->upload_replay(request_of(nullptr)), "code"), "INVALID_FILE") << value;
    }
}

// ---------------------------------------------------------------------------------------------
// Request checks

TEST_F(MockTest, RequestChecksRefuseBadRequestsInOrder) {
    // Bytes that pass every request check but the archive header, so that a request that gets
    // this answer has passed all the checks before it.
    const auto bad_header = bytes_of(std::string("MPQ\x1c", 4) + "rest");
    const std::string format_error = "Invalid file format: Missing Blizzard MPQ header";
    struct Case {
        const char* label;
        UploadRequest request;
        std::uint16_t http;
        std::string code;
        std::string error;
    };
    auto with_toon = [&](std::string toon) {
        UploadRequest r = request_of(bad_header);
        r.owner_toon = std::move(toon);
        return r;
    };
    // Nine characters of prefix and 56 digits make 65 bytes, one too many. The same text cut to 64
    // bytes is the longest toon that passes, so the pair marks both sides of the limit.
    const std::string long_toon = "1-Hero-1-" + std::string(56, '1');  // 65 bytes
    const std::string longest_toon = long_toon.substr(0, 64);
    // A toon has three or four parts with "Hero" in exactly this case and digits elsewhere; outer
    // spaces are ignored and a blank toon counts as none. The extension may be in capitals and the
    // name may be missing. The last two requests have an accepted header but no archive behind it,
    // so they pass on to the parser and fail there with 422.
    const std::vector<Case> cases{
        {"four-part toon", with_toon("1-Hero-1-123"), 400, "INVALID_FILE", format_error},
        {"three-part toon", with_toon("1-Hero-123"), 400, "INVALID_FILE", format_error},
        {"toon with spaces", with_toon(" 2-Hero-1-5\n"), 400, "INVALID_FILE", format_error},
        {"blank toon", with_toon("   "), 400, "INVALID_FILE", format_error},
        {"64-byte toon", with_toon(longest_toon), 400, "INVALID_FILE", format_error},
        {"lower-case hero", with_toon("1-hero-1-123"), 400, "INVALID_TOON", "Invalid ownerToon format"},
        {"empty part", with_toon("1-Hero--123"), 400, "INVALID_TOON", "Invalid ownerToon format"},
        {"letter", with_toon("1-Hero-1-12a"), 400, "INVALID_TOON", "Invalid ownerToon format"},
        {"five parts", with_toon("1-Hero-1-2-3"), 400, "INVALID_TOON", "Invalid ownerToon format"},
        {"65-byte toon", with_toon(long_toon), 400, "INVALID_TOON", "Invalid ownerToon format"},
        {"no bytes", request_of(nullptr), 400, "INVALID_FILE", "File is empty"},
        {"empty bytes", request_of(bytes_of("")), 400, "INVALID_FILE", "File is empty"},
        {"wrong extension", request_of(bad_header, "match.StormReplay.zip"), 400, "INVALID_FILE",
         "File must have a .StormReplay extension"},
        {"extension in capitals", request_of(bad_header, "MATCH.STORMREPLAY"), 400, "INVALID_FILE", format_error},
        {"no file name", request_of(bad_header, ""), 400, "INVALID_FILE", format_error},
        {"three bytes", request_of(bytes_of("MPQ")), 400, "INVALID_FILE", format_error},
        {"user-data header", request_of(bytes_of(std::string("MPQ\x1b", 4) + "junk")), 422, "CORRUPT_REPLAY", ""},
        {"archive header", request_of(bytes_of(std::string("MPQ\x1a", 4) + "junk")), 422, "CORRUPT_REPLAY", ""},
    };
    auto server = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const MockUploadAnswer answer = server->upload_replay(c.request);
        EXPECT_EQ(answer.http_status, c.http);
        EXPECT_EQ(text_at(answer, "code"), c.code);
        // Only the refusals with status 400 have a fixed text. Those with 422 carry the parser's
        // message, so for them the status and the code are enough.
        if (c.http == 400) {
            EXPECT_EQ(answer.body, fmt::format(R"({{"success":false,"status":"rejected","code":"{}","error":"{}"}})",
                                               c.code, c.error));
            EXPECT_EQ(mock::resolve_upload_answer(answer), outcome(UploadStatus::rejected(c.error)));
        }
    }
}

TEST_F(MockTest, SizeLimitIsThePolicysOrTenMebibytes) {
    // Exactly 10 * 1024 * 1024 bytes, the largest size allowed. The fourth header byte is one the
    // mock does not accept, so passing the size check shows up as INVALID_FILE and no parse is
    // attempted.
    Bytes at_limit(10'485'760, 0);
    at_limit[0] = 'M', at_limit[1] = 'P', at_limit[2] = 'Q', at_limit[3] = 0x1c;
    auto server = make();
    EXPECT_EQ(text_at(server->upload_replay(request_of(std::make_shared<const Bytes>(at_limit))), "code"),
              "INVALID_FILE");

    // One byte over the limit. The earlier request was given its own copy of the buffer, so
    // growing this one does not affect it.
    at_limit.push_back(0);
    const MockUploadAnswer too_large = server->upload_replay(request_of(std::make_shared<const Bytes>(at_limit)));
    EXPECT_EQ(too_large, (MockUploadAnswer{
                             R"({"success":false,"status":"rejected","code":"TOO_LARGE","error":"File exceeds 10 MB limit"})",
                             413, std::nullopt}));
    // The answer calls the file rejected, but the client turns the code TOO_LARGE into a skip. The
    // expected outcome therefore differs in kind from the body.
    UploadOutcome skipped = outcome(UploadStatus::skipped(SkipReason::TooLarge));
    skipped.skip_code = "TOO_LARGE";
    EXPECT_EQ(mock::resolve_upload_answer(too_large), skipped);

    // A policy's own limit applies; the message still names 10 MB.
    policy::CutoffPolicy small = open_policy();
    // With a limit of four, the five bytes of the first request are too many. The four of the
    // second are just allowed and get as far as the parser, which finds them corrupt.
    small.maxFileSizeBytes = 4;
    server->set_policy(small);
    EXPECT_EQ(server->upload_replay(request_of(bytes_of("MPQ\x1b!"))).body, too_large.body);
    EXPECT_EQ(text_at(server->upload_replay(request_of(bytes_of("MPQ\x1b"))), "code"), "CORRUPT_REPLAY");
}

// ---------------------------------------------------------------------------------------------
// Policy tests and remembered answers

TEST_F(MockTest, PatchSkipIsRememberedAndRepeatedWithoutParsingEvenUnderANewPolicy) {
    policy::CutoffPolicy strict = open_policy();
    strict.minMajorPatch = "2.56.0";
    CountingReader counting;
    auto server = make(strict, counting.reader());
    const std::string key = hash_of(kStormLeague);

    const MockUploadAnswer first = server->upload_replay(sample_request(kStormLeague));
    EXPECT_EQ(first.http_status, 200);
    EXPECT_EQ(first.body, R"({"success":true,"status":"skipped","skipped":true,"code":"UNSUPPORTED_PATCH","fileHash":")" +
                              key + R"(","replayHash":")" + key +
                              R"(","patchVersion":"2.55.3.89566","gameType":"Storm League","message":"Patch 2.55.3 is older than cutoff","cutoffPolicy":)" +
                              json::write(policy::to_json(strict)) + "}");
    UploadOutcome expected = outcome(UploadStatus::skipped(SkipReason::UnsupportedPatch));
    expected.skip_code = "UNSUPPORTED_PATCH";
    // The first answer carries the policy that caused the skip, and the client reports it in its
    // outcome, so that it can learn of a cutoff it did not know.
    expected.cutoff_policy = strict;
    EXPECT_EQ(mock::resolve_upload_answer(first), expected);

    // The new policy would let this patch through. The skip is still repeated, because the
    // remembered answer is found before the policy is consulted.
    server->set_policy(open_policy());
    UploadRequest again = sample_request(kStormLeague);
    again.file_hash = util::ascii_upper(key);  // the client's hash, in any letter case
    const MockUploadAnswer repeat = server->upload_replay(again);
    EXPECT_EQ(repeat.http_status, 200);
    EXPECT_EQ(repeat.body, R"({"success":true,"status":"skipped","skipped":true,"code":"UNSUPPORTED_PATCH","replayHash":")" +
                               key + R"(","fileHash":")" + key + R"(","fingerprint":")" + kStormLeagueFingerprint +
                               R"(","gameType":"Storm League","patchVersion":"2.55.3.89566","message":"Patch 2.55.3 is older than cutoff","error":null})");
    // The repeat differs from the first answer in two ways that reach the outcome: it no longer
    // carries the policy, and it adds the fingerprint.
    expected.cutoff_policy.reset();
    expected.fingerprint = kStormLeagueFingerprint;
    EXPECT_EQ(mock::resolve_upload_answer(repeat), expected);
    // Two uploads, one summary parse and no full parse: the patch test needs only the summary, and
    // the repeat needs neither.
    EXPECT_EQ(*counting.summaries, 1);
    EXPECT_EQ(*counting.records, 0);
}

TEST_F(MockTest, ListedPatchPassesBelowTheMinimum) {
    policy::CutoffPolicy p = open_policy();
    p.minMajorPatch = "2.56.0";
    // The sample's 2.55.3 lies below the minimum of 2.56.0, so it can pass only because it is
    // listed here by name.
    p.allowedMajorPatches = {"2.55.3"};
    EXPECT_EQ(make(p)->upload_replay(sample_request(kStormLeague)).http_status, 202);
}

TEST_F(MockTest, TheUploadedBufferIsParsedWhereItLies) {
    // Both parses read the very buffer the client sent; neither works on a copy of the replay.
    const UploadRequest request = sample_request(kStormLeague);
    std::vector<const void*> seen;
    const ReplayReader parser = ReplayReader::parser();
    ReplayReader reader{
        [&](const ReplayReader::Bytes& bytes, std::string_view name) {
            seen.push_back(bytes.get());
            return parser.summary(bytes, name);
        },
        [&](const ReplayReader::Bytes& bytes, std::string_view name) {
            seen.push_back(bytes.get());
            return parser.match_record(bytes, name);
        },
    };
    EXPECT_EQ(make(open_policy(), std::move(reader))->upload_replay(request).http_status, 202);
    // Two entries, one for the summary and one for the match record, and both must be the address
    // of the request's own data. A copy made for either parse would have a different address.
    EXPECT_EQ(seen, (std::vector<const void*>{request.data.get(), request.data.get()}));
}

TEST_F(MockTest, ModeTestSkipsBrawlsAndModesThePolicyDoesNotTake) {
    struct Case {
        const char* file;
        std::vector<std::string> allowed;
        std::optional<std::string> game_type;  // replaces the summary's
        std::optional<std::string> refused;    // the mode named in the skip, or accepted
    };
    // A brawl is refused even when the policy lists it. An empty list stands for the default
    // modes, which take ARAM, Quick Match and Storm League but neither Unranked Draft nor Versus
    // AI. A list that is not empty replaces those defaults, so ["ARAM"] refuses Storm League, and
    // its names match in any letter case.
    const std::vector<Case> cases{
        {kBrawl, {"Brawl"}, std::nullopt, "Brawl"},
        {kBrawl, {}, std::nullopt, "Brawl"},
        {kAram, {}, std::nullopt, std::nullopt},
        {kQuickMatch, {}, std::nullopt, std::nullopt},
        {kStormLeague, {}, std::nullopt, std::nullopt},
        {kStormLeague, {}, "Unranked Draft", "Unranked Draft"},
        {kStormLeague, {"unranked draft"}, "Unranked Draft", std::nullopt},
        {kStormLeague, {"ARAM"}, std::nullopt, "Storm League"},
        {kVersusAi, {}, std::nullopt, "Versus AI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " as " + c.game_type.value_or("recorded"));
        policy::CutoffPolicy p = open_policy();
        p.allowedGameTypes = c.allowed;
        CountingReader counting;
        // Replaces the mode after parsing, which makes it possible to test a mode that no sample
        // has. The function must be set before reader() is called.
        if (c.game_type) counting.alter_summary = [&](rp::ReplaySummary& s) { s.game_type = *c.game_type; };
        auto server = make(p, counting.reader());
        const MockUploadAnswer answer = server->upload_replay(sample_request(c.file));
        if (!c.refused) {
            EXPECT_EQ(answer.http_status, 202) << answer.body;
            continue;
        }
        EXPECT_EQ(answer.http_status, 200);
        const json::Value body = body_of(answer);
        EXPECT_EQ(body.find("code")->string(), "DISALLOWED_MODE");
        EXPECT_EQ(body.find("message")->string(), "Game mode \"" + *c.refused + "\" is not supported");
        // The mode comes from the summary, so a refused replay must not cost a full parse.
        EXPECT_EQ(*counting.records, 0);
        UploadOutcome expected = outcome(UploadStatus::skipped(SkipReason::DisallowedMode));
        expected.skip_code = "DISALLOWED_MODE";
        expected.fingerprint = body.find("fingerprint")->string();
        EXPECT_EQ(mock::resolve_upload_answer(answer), expected);
    }
}

TEST_F(MockTest, ModeSkipBodyAndItsRepeat) {
    const std::string key = hash_of(kVersusAi);
    auto server = make();
    const std::string fingerprint = "a69ec42c-8245-e61a-51e3-b42816387713";
    EXPECT_EQ(server->upload_replay(sample_request(kVersusAi)).body,
              R"({"success":true,"status":"skipped","skipped":true,"code":"DISALLOWED_MODE","fileHash":")" + key +
                  R"(","replayHash":")" + key + R"(","fingerprint":")" + fingerprint +
                  R"(","gameType":"Versus AI","message":"Game mode \"Versus AI\" is not supported"})");
    // The repeat is written from the remembered result, not from the first body. It therefore puts
    // the replay hash first and adds the patch version and an error of null.
    EXPECT_EQ(server->upload_replay(sample_request(kVersusAi)).body,
              R"({"success":true,"status":"skipped","skipped":true,"code":"DISALLOWED_MODE","replayHash":")" + key +
                  R"(","fileHash":")" + key + R"(","fingerprint":")" + fingerprint +
                  R"(","gameType":"Versus AI","patchVersion":"2.47.0.75589","message":"Game mode \"Versus AI\" is not supported","error":null})");
}

// ---------------------------------------------------------------------------------------------
// Unreadable replays

TEST_F(MockTest, FullParseFailureIsRememberedButASummaryFailureIsParsedAgain) {
    policy::CutoffPolicy p = open_policy();
    p.allowedGameTypes = {"Unknown"};  // the sample's mode, so that it reaches the full parse
    CountingReader counting;
    auto server = make(p, counting.reader());
    const std::string key = hash_of(kNoScoreboard);
    const std::string fingerprint = "fe0c690f-a599-2168-d731-3861c0cf4baf";
    const std::string error = "Replay has no end-of-game scoreboard";

    // This replay has a readable summary, so the rejection can name its fingerprint even though
    // the full parse fails. The outcome passes that fingerprint on to the client.
    const MockUploadAnswer first = server->upload_replay(sample_request(kNoScoreboard));
    EXPECT_EQ(first, (MockUploadAnswer{R"({"success":false,"status":"rejected","code":"CORRUPT_REPLAY","fileHash":")" +
                                           key + R"(","replayHash":")" + key + R"(","fingerprint":")" + fingerprint +
                                           R"(","error":")" + error + R"("})",
                                       422, std::nullopt}));
    UploadOutcome expected = outcome(UploadStatus::rejected(error));
    expected.fingerprint = fingerprint;
    EXPECT_EQ(mock::resolve_upload_answer(first), expected);

    const MockUploadAnswer repeat = server->upload_replay(sample_request(kNoScoreboard));
    EXPECT_EQ(repeat.http_status, 422);
    EXPECT_EQ(repeat.body, R"({"success":false,"status":"rejected","skipped":false,"code":"CORRUPT_REPLAY","replayHash":")" +
                               key + R"(","fileHash":")" + key + R"(","fingerprint":")" + fingerprint +
                               R"(","gameType":"Unknown","patchVersion":"0.15.2.39445","message":")" + error +
                               R"(","error":")" + error + R"("})");
    EXPECT_EQ(mock::resolve_upload_answer(repeat), expected);
    // Two uploads but a single full parse, since the second was answered from memory.
    EXPECT_EQ(*counting.records, 1);

    // Bytes the summary cannot read: answered without a fingerprint and never remembered.
    const auto garbage = bytes_of(std::string("MPQ\x1b", 4) + std::string(600, '\x7f'));
    const std::string garbage_key = util::sha256_hex(*garbage);
    for (int i = 0; i < 2; ++i) {
        const json::Value body = body_of(server->upload_replay(request_of(garbage)));
        EXPECT_EQ(body.find("code")->string(), "CORRUPT_REPLAY");
        EXPECT_EQ(body.find("fingerprint"), nullptr);
        EXPECT_FALSE(body.find("error")->string().empty());
    }
    // One summary for the sample, whose repeat needed none, and two for the garbage, which was
    // parsed at both uploads: 1 + 2 = 3.
    EXPECT_EQ(*counting.summaries, 3);
    // A remembered rejection is not listed as a skip: uploaded again, it is rejected again.
    const auto preflight = server->check_hashes(std::vector<std::string>{key, garbage_key}, {});
    EXPECT_TRUE(preflight.skippedHashes.empty());
}

TEST_F(MockTest, ReplayWithoutPlayerIdsIsCorrupt) {
    CountingReader counting;
    // Empties the fingerprint after an otherwise good parse. The mock must treat such a replay as
    // corrupt and leave the fingerprint key out of its answer.
    counting.alter_summary = [](rp::ReplaySummary& s) { s.fingerprint.clear(); };
    const std::string key = hash_of(kAram);
    const MockUploadAnswer answer = make(open_policy(), counting.reader())->upload_replay(sample_request(kAram));
    EXPECT_EQ(answer.body, R"({"success":false,"status":"rejected","code":"CORRUPT_REPLAY","fileHash":")" + key +
                               R"(","replayHash":")" + key + R"(","error":"Replay has no player Battle.net ids"})");
}

TEST_F(MockTest, TruncatedOrDamagedReplaysAreAnsweredAsCorrupt) {
    auto server = make();
    const Bytes& whole = *sample(kShortAram);
    // The sample has to be longer than the largest of these sizes, or the range copied below would
    // run past its end. Even the shortest cut keeps the four header bytes, so every piece reaches
    // the parser.
    std::vector<std::size_t> cuts{4, 16, 64, 512, 1024, 4096};
    // Multiplied before dividing, so that the cuts fall evenly at sixteenths of the file without
    // losing the remainder early; n = 8 cuts it in half.
    for (std::size_t n = 1; n < 16; ++n) cuts.push_back(whole.size() * n / 16);
    // Lacking a single byte at the end must be enough for the answer to be corrupt.
    cuts.push_back(whole.size() - 1);
    for (const std::size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const auto truncated = std::make_shared<const Bytes>(whole.begin(), whole.begin() + static_cast<long>(cut));
        const MockUploadAnswer answer = server->upload_replay(request_of(truncated));
        EXPECT_EQ(answer.http_status, 422);
        EXPECT_EQ(text_at(answer, "code"), "CORRUPT_REPLAY");
    }
    // Every 4096th byte flipped: whatever the damage, an answer comes back.
    Bytes damaged = whole;
    // Starts at offset 4096, which leaves the header whole so that the damage reaches the parser.
    // What the answer says depends on where the flips land, so the test asks only for valid JSON.
    for (std::size_t i = 4096; i < damaged.size(); i += 4096) damaged[i] ^= 0xff;
    const MockUploadAnswer answer = server->upload_replay(request_of(std::make_shared<const Bytes>(damaged)));
    EXPECT_NO_THROW((void)json::parse(answer.body));
}

// ---------------------------------------------------------------------------------------------
// Plausibility

TEST_F(MockTest, PlausibilityChecksSkipOrRejectAndAreRemembered) {
    struct Case {
        const char* label;
        const char* file;
        // Changes the parsed record before the mock judges it; nullptr leaves the sample as it is,
        // for replays that fail a check by themselves.
        std::function<void(rp::MatchRecord&)> alter;
        UploadStatus expected;  // Queued: accepted
        std::string code;
        std::optional<std::chrono::sys_seconds> now = std::nullopt;  // the clock, when not the default
    };
    auto player = [](std::size_t i, std::function<void(rp::MatchPlayer&)> f) {
        // at() throws for a missing index, so a case that names a player the record does not have
        // fails instead of writing outside the roster.
        return [i, f](rp::MatchRecord& r) { f(r.players.at(i)); };
    };
    auto length = [](std::uint32_t secs) { return [secs](rp::MatchRecord& r) { r.game_length_secs = secs; }; };
    auto map = [](std::string name) { return [name](rp::MatchRecord& r) { r.map_name = name; }; };
    // The Storm League sample's game date.
    const auto played = std::chrono::sys_days{std::chrono::year{2023} / 1 / 20} + std::chrono::hours{8} +
                        std::chrono::minutes{41} + seconds{20};
    const UploadStatus accepted = UploadStatus::queued(kAcceptedMessage);
    auto skip = [](SkipReason reason) { return UploadStatus::skipped(reason); };
    auto reject = [](std::string message) { return UploadStatus::rejected(std::move(message)); };

    // The bounds are inclusive: 180 and 5400 seconds pass, 179 and 5401 do not. A game date may
    // lie exactly one day ahead of the clock, but not a second more. One hero may not appear twice
    // on a team in Storm League, but may in Quick Match. A missing winner or an unknown map is
    // only skipped, while a result, roster or date that contradicts itself is rejected.
    const std::vector<Case> cases{
        {"nine players", kStormLeague, [](rp::MatchRecord& r) { r.players.pop_back(); },
         skip(SkipReason::ServerSkipped), "INVALID_ROSTER"},
        {"four against six", kStormLeague, player(0, [](rp::MatchPlayer& p) { p.team = 1; }),
         reject("Teams must be 5 vs 5 (got 4 vs 6)."), "INCONSISTENT_ROSTER"},
        {"no winner",
         kStormLeague, [](rp::MatchRecord& r) { for (auto& p : r.players) p.is_winner = false; },
         skip(SkipReason::NoWinner), "NO_WINNER"},
        {"everyone won",
         kStormLeague, [](rp::MatchRecord& r) { for (auto& p : r.players) p.is_winner = true; },
         reject("Match result is inconsistent (team 0 winners: 5, team 1 winners: 5)."), "INCONSISTENT_RESULT"},
        {"PTR region", kPtr, nullptr, skip(SkipReason::ServerSkipped), "PTR_REGION"},
        {"region 4", kStormLeague, player(3, [](rp::MatchPlayer& p) { p.region = 4; }),
         reject("Unsupported player region 4."), "INVALID_TOON"},
        {"computer players", kVersusAi, nullptr, reject("Player is missing a Battle.net toon id."), "INVALID_TOON"},
        {"duplicate toon",
         kStormLeague,
         [](rp::MatchRecord& r) {
             // Region, realm and id are all copied, since it is the three together that make up
             // the handle checked for duplicates.
             r.players[7].region = r.players[0].region;
             r.players[7].realm = r.players[0].realm;
             r.players[7].toon_id = r.players[0].toon_id;
         },
         reject("Duplicate player toon handle in roster."), "INVALID_TOON"},
        {"first failing player decides",
         kStormLeague,
         [](rp::MatchRecord& r) {
             // Two players are invalid for different reasons. The message must be the one for
             // player 2, so players are checked in roster order and the first failure ends the
             // check.
             r.players[2].toon_id = 0;
             r.players[5].region = 98;
         },
         reject("Player is missing a Battle.net toon id."), "INVALID_TOON"},
        {"hero twice in Storm League",
         kStormLeague, [](rp::MatchRecord& r) { r.players[1].hero = " " + r.players[0].hero + " "; },
         reject("Hero HeroAbathur appears twice on one team."), "INVALID_DRAFT"},
        {"hero twice in Quick Match",
         kQuickMatch, [](rp::MatchRecord& r) { r.players[1].hero = r.players[0].hero; }, accepted, ""},
        {"two Cho'gall",
         kStormLeague,
         [](rp::MatchRecord& r) {
             // This hero is exempt from the rule against doubles in a draft, and the different
             // capitals show that the exemption ignores letter case.
             r.players[0].hero = "Cho'gall";
             r.players[1].hero = "CHO'GALL";
         },
         accepted, ""},
        {"180 s", kStormLeague, length(180), accepted, ""},
        {"5400 s", kStormLeague, length(5400), accepted, ""},
        {"179 s", kStormLeague, length(179), reject("Game length 179s is outside 180-5400s."), "IMPLAUSIBLE_LENGTH"},
        {"5401 s", kStormLeague, length(5401), reject("Game length 5401s is outside 180-5400s."),
         "IMPLAUSIBLE_LENGTH"},
        {"113 s", kShortAram, nullptr, reject("Game length 113s is outside 180-5400s."), "IMPLAUSIBLE_LENGTH"},
        {"no date", kStormLeague, [](rp::MatchRecord& r) { r.game_date = "20 January 2023"; },
         reject("Replay has no valid game date."), "IMPLAUSIBLE_DATE"},
        {"a day ahead", kStormLeague, nullptr, accepted, "", played - days{1}},
        {"a day and a second ahead", kStormLeague, nullptr,
         reject("Game date 2023-01-20T08:41:20+00:00 is in the future."), "IMPLAUSIBLE_DATE",
         played - days{1} - seconds{1}},
        {"unknown map", kStormLeague, map(" Mars Base "), skip(SkipReason::ServerSkipped), "UNKNOWN_MAP"},
        {"no map", kStormLeague, map("  "), skip(SkipReason::ServerSkipped), "UNKNOWN_MAP"},
    };
    // A skipped status holds a reason but no text, so the texts to expect for skips are kept here.
    // The one for an unknown map depends on the map's name and is checked in
    // UnknownMapMessagesNameTheTrimmedMapOrUnknown.
    const std::map<std::string, std::string> messages{
        {"INVALID_ROSTER", "Replay has 9 players; supported modes require 10."},
        {"NO_WINNER", "Match has no recorded winner."},
        {"PTR_REGION", "PTR replays are not supported."},
        {"UNKNOWN_MAP", ""},
    };

    // Matches against the computer are taken, so that their record is checked.
    policy::CutoffPolicy policy = open_policy();
    policy.allowedGameTypes = {"Storm League", "Quick Match", "ARAM", "Versus AI"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The clock belongs to the fixture and outlives the round, so it is set again each time;
        // otherwise the early dates of one case would carry over into the next.
        clock->set(c.now.value_or(kNow));
        CountingReader counting;
        counting.alter_record = c.alter;
        auto server = make(policy, counting.reader());
        const std::string key = hash_of(c.file);

        const MockUploadAnswer answer = server->upload_replay(sample_request(c.file));
        const json::Value body = body_of(answer);
        const std::string fingerprint = body.find("fingerprint")->string();
        UploadOutcome expected = outcome(c.expected);
        expected.fingerprint = fingerprint;
        // Only skips give the client a code. For a rejection the outcome holds the message alone,
        // and the code is checked in the body further down.
        if (c.expected.kind() == UploadStatus::Kind::Skipped) expected.skip_code = c.code;
        EXPECT_EQ(mock::resolve_upload_answer(answer), expected) << answer.body;
        if (c.expected.kind() == UploadStatus::Kind::Queued) {
            EXPECT_EQ(answer.http_status, 202);
            EXPECT_EQ(server->account_status().acceptedUploads, 1u);
            continue;
        }

        const bool rejected = c.expected.kind() == UploadStatus::Kind::Rejected;
        const std::string message = rejected ? c.expected.message() : body.find("message")->string();
        if (const auto known = messages.find(c.code); known != messages.end() && !known->second.empty()) {
            EXPECT_EQ(message, known->second);
        }
        EXPECT_EQ(answer.http_status, rejected ? 422 : 200);
        // A rejection gives its text under both error and message, while a skip leaves error null.
        // Both hash fields hold the same file hash.
        EXPECT_EQ(answer.body,
                  fmt::format(R"({{"success":{},"status":"{}","skipped":{},"code":"{}","fileHash":"{}","replayHash":"{}","fingerprint":"{}","error":{},"message":{}}})",
                              !rejected, rejected ? "rejected" : "skipped", !rejected, c.code, key, key, fingerprint,
                              rejected ? json::quote(message) : "null", json::quote(message)));

        // Remembered: the same answer again without reading the replay; the preflight lists a
        // skip, never a rejection (which an upload then gets again, with its message).
        const MockUploadAnswer repeat = server->upload_replay(sample_request(c.file));
        EXPECT_EQ(repeat.http_status, answer.http_status);
        EXPECT_EQ(text_at(repeat, "code"), c.code);
        EXPECT_EQ(text_at(repeat, "message"), message);
        // Still one after the second upload, so the repeat came from memory without reading the
        // replay.
        EXPECT_EQ(*counting.summaries, 1);
        const std::vector<tarvix_api::SkippedHashEntry> listed =
            rejected ? std::vector<tarvix_api::SkippedHashEntry>{}
                     : std::vector<tarvix_api::SkippedHashEntry>{{key, c.code}};
        EXPECT_EQ(server->check_hashes(std::vector<std::string>{key}, {}).skippedHashes, listed);
        EXPECT_EQ(server->account_status().acceptedUploads, 0u);
    }
}

TEST_F(MockTest, UnknownMapMessagesNameTheTrimmedMapOrUnknown) {
    for (const auto& [map, named] : std::vector<std::pair<std::string, std::string>>{{" Mars Base ", "Mars Base"},
                                                                                     {"", "Unknown"}}) {
        CountingReader counting;
        // The capture copies the name into the function, which the server keeps, so the record
        // gets the untrimmed text and the trimming seen in the message is the mock's own.
        counting.alter_record = [map = map](rp::MatchRecord& r) { r.map_name = map; };
        const MockUploadAnswer answer = make(open_policy(), counting.reader())->upload_replay(sample_request(kAram));
        EXPECT_EQ(text_at(answer, "message"), "Unrecognized battleground \"" + named + "\".");
    }
}

// ---------------------------------------------------------------------------------------------
// Acceptance and duplicates

TEST_F(MockTest, AcceptedReplayIsCountedAndItsSecondUploadIsADuplicate) {
    auto server = make();
    const std::string key = hash_of(kStormLeague);

    const MockUploadAnswer first = server->upload_replay(sample_request(kStormLeague));
    EXPECT_EQ(first.http_status, 202);
    // The id differs from run to run, so it is taken from the answer and only its form is checked:
    // a version 4 UUID has a 4 at the start of the third group and 8, 9, a or b at the start of
    // the fourth.
    const std::string upload_id = text_at(first, "uploadId");
    EXPECT_TRUE(std::regex_match(upload_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << upload_id;
    EXPECT_EQ(first.body,
              R"({"success":true,"status":"queued","queued":true,"duplicate":false,"isDuplicate":false,"uploadId":")" +
                  upload_id + R"(","fileHash":")" + key + R"(","replayHash":")" + key + R"(","fingerprint":")" +
                  kStormLeagueFingerprint +
                  R"(","patchVersion":"2.55.3.89566","mapName":"Hanamura Temple","playersCount":10,"message":")" +
                  kAcceptedMessage + R"("})");
    UploadOutcome queued = outcome(UploadStatus::queued(kAcceptedMessage));
    queued.fingerprint = kStormLeagueFingerprint;
    EXPECT_EQ(mock::resolve_upload_answer(first), queued);
    EXPECT_EQ(server->account_status().acceptedUploads, 1u);

    // The same bytes again are no error: status 200 with a duplicate flag, the known fingerprint
    // and no new upload id. The count of accepted uploads stays at one.
    const MockUploadAnswer second = server->upload_replay(sample_request(kStormLeague));
    EXPECT_EQ(second, (MockUploadAnswer{
                          R"({"success":true,"status":"duplicate","duplicate":true,"isDuplicate":true,"code":"ALREADY_INGESTED","fileHash":")" +
                              key + R"(","replayHash":")" + key + R"(","fingerprint":")" + kStormLeagueFingerprint +
                              R"~(","message":"Replay already ingested (mock server)"})~",
                          200, std::nullopt}));
    UploadOutcome duplicate = outcome(UploadStatus::duplicate());
    duplicate.fingerprint = kStormLeagueFingerprint;
    EXPECT_EQ(mock::resolve_upload_answer(second), duplicate);
    EXPECT_EQ(server->account_status().acceptedUploads, 1u);

    // The preflight knows the file and the match, by hash or by fingerprint, in any letter case.
    const std::string fingerprint_upper = util::ascii_upper(kStormLeagueFingerprint);
    // The second entry is a fingerprint sent in the list of hashes, and it must be found there
    // too. Both come back exactly as sent, including the leading space and the capitals.
    const std::vector<std::string> hashes{" " + util::ascii_upper(key), fingerprint_upper};
    const std::vector<std::string> fingerprints{fingerprint_upper, "00000000-0000-0000-0000-000000000000"};
    const auto preflight = server->check_hashes(hashes, fingerprints);
    EXPECT_EQ(preflight.existingHashes, (std::set<std::string>{hashes[0], fingerprint_upper}));
    EXPECT_EQ(preflight.existingFingerprints, (std::set<std::string>{fingerprint_upper}));
    EXPECT_TRUE(preflight.skippedHashes.empty());
}

TEST_F(MockTest, AcceptedReplayIsJudgedAgainUnderANewPolicyButStaysKnown) {
    auto server = make();
    (void)server->upload_replay(sample_request(kStormLeague));
    policy::CutoffPolicy strict = open_policy();
    strict.minMajorPatch = "2.56.0";
    server->set_policy(strict);
    // Unlike a skip, an acceptance is not simply repeated. The replay goes through the patch test
    // again under the new policy, and that test comes before the check for duplicates.
    EXPECT_EQ(text_at(server->upload_replay(sample_request(kStormLeague)), "code"), "UNSUPPORTED_PATCH");

    // Accepted and remembered as skipped: the preflight reports it only as known.
    const auto preflight = server->check_hashes(std::vector<std::string>{hash_of(kStormLeague)}, {});
    // The file now has both an acceptance and a stored skip. Being known takes precedence, so it
    // is listed once and not under the skipped hashes as well.
    EXPECT_EQ(preflight.existingHashes.size(), 1u);
    EXPECT_TRUE(preflight.skippedHashes.empty());
    EXPECT_EQ(server->account_status().acceptedUploads, 1u);
}

TEST_F(MockTest, SimultaneousUploadsOfOneNewFileAcceptItOnce) {
    auto server = make();
    // Sized before the threads start, so each writes to an element of its own and no lock is
    // needed; the results are read only after all threads have joined.
    std::vector<std::uint16_t> statuses(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        threads.emplace_back([&, i] { statuses[i] = server->upload_replay(sample_request(kAram)).http_status; });
    }
    for (auto& t : threads) t.join();
    std::sort(statuses.begin(), statuses.end());
    // The order in which the threads finish is open, so the statuses are sorted first. Exactly one
    // upload may be accepted with 202; the other three must see it and answer 200 as duplicates.
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{200, 200, 200, 202}));
    EXPECT_EQ(server->account_status().acceptedUploads, 1u);
}

// ---------------------------------------------------------------------------------------------
// The client side: delay, cancellation, and the routing of the service client in dry-run mode

TEST_F(MockTest, MockedUploadWaitsFifteenMillisecondsAndLogsTheExchange) {
    TempDir logs;
    logging::install_logger();
    logging::init_logging(logs.path());
    auto server = make();
    // Calls through the interface the service client uses. This path returns the finished outcome
    // instead of the raw answer, and adds the delay, the cancellation and the log line.
    tarvix_api::MockBackend& backend = *server;

    const UploadOutcome accepted = backend.upload_replay(sample_request(kAram), {});
    EXPECT_EQ(accepted.status, UploadStatus::queued(kAcceptedMessage));
    // The manual clock records the sleeps asked of it, so the delay can be checked exactly: one
    // sleep of 15 ms.
    EXPECT_EQ(clock->sleeps(), std::vector<milliseconds>{milliseconds{15}});
    EXPECT_THAT(test_support::read_file(logs.path() / "logs" / "tarvix-uploader.log"),
                ::testing::HasSubstr(fmt::format("[DRY RUN \u2022 MOCK SERVER] POST /api/upload-replay {} ({} bytes) "
                                                 "-> HTTP 202\n",
                                                 kAram, sample(kAram)->size())));

    std::stop_source stop;
    // Stopped before the upload begins, so the call must report the cancellation, and the valid
    // replay must not be added to the accepted uploads.
    stop.request_stop();
    EXPECT_EQ(backend.upload_replay(sample_request(kStormLeague), stop.get_token()),
              outcome(UploadStatus::error("Upload cancelled")));
    EXPECT_EQ(server->account_status().acceptedUploads, 1u);
}

TEST_F(MockTest, ServiceClientRoutesUploadsPreflightAndAccountToTheMock) {
    TempDir dir;
    // The token path lies in a temporary directory, so the test neither finds nor changes a real
    // install token, and the last checks can tell whether one was written.
    auto auth = auth::AuthState::open_isolated(dir.path() / "token", clock);
    auto server = make();
    tarvix_api::ApiClient api(auth, server, clock);

    const UploadOutcome accepted = api.upload_replay(sample_request(kVolskaya));
    EXPECT_EQ(accepted.status, UploadStatus::queued(kAcceptedMessage));
    // One list mixes a file hash, a match fingerprint and an id the mock has never seen. The
    // client must return the first two and leave out the third. The fingerprint comes from the
    // outcome of the upload just made, so that upload has to succeed first.
    const std::vector<std::string> ids{hash_of(kVolskaya), *accepted.fingerprint, std::string(64, 'f')};
    EXPECT_EQ(api.check_ids(ids), (std::set<std::string>{ids[0], ids[1]}));

    const auto challenge = api.start_pairing();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge.value().verifyCode, "Q4D-J8W");
    // Exactly the time the mock needs to confirm a pairing, so the next status call is the one
    // that completes it.
    clock->advance(seconds{3});
    const auto status = api.account_status();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status.value().paired);
    EXPECT_EQ(status.value().acceptedUploads, 1u);
    EXPECT_TRUE(static_cast<bool>(api.unpair()));
    EXPECT_FALSE(api.account_status().value().paired);

    // Nothing of it needed an install token.
    EXPECT_EQ(auth->cached_token(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "token"));
}

}  // namespace
