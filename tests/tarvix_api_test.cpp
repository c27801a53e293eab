#include "tarvix_api/tarvix_api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "json/json.hpp"
#include "program_version.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "tarvix_api/requests.hpp"
#include "tarvix_api_fake_service.hpp"
#include "util/unicode.hpp"

namespace {

using namespace tarvix_uploader_lib;
using namespace tarvix_uploader_lib::tarvix_api;
using fake_service::Answer;
using fake_service::FakeService;
using test_support::ScopedEnv;
using test_support::TempDir;
using model::SkipReason;
using model::UploadStatus;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Ids = std::vector<std::string>;

// The wire form of test_policy(). The tests embed this text in answers and compare the parsed
// result with that function, so the two have to change together. It has no "version" key, which
// covers the case of a policy without one.
constexpr const char* kPolicyJson =
    R"({"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.55.4","allowedMajorPatches":["2.57.0"]})";
// The wire form of other_policy(). It differs from kPolicyJson in its window size and patches and
// adds a version, so a test that receives both can tell which one the client kept.
constexpr const char* kOtherPolicyJson =
    R"({"windowSize":5,"activeMajorPatch":"2.58.0","minMajorPatch":"2.56.0","allowedMajorPatches":[],"version":"v2"})";

// Leaves `version` at its default, because kPolicyJson does not carry that key; setting it here
// would break the comparisons.
policy::CutoffPolicy test_policy() {
    policy::CutoffPolicy p;
    p.windowSize = 10;
    p.activeMajorPatch = "2.57.0";
    p.minMajorPatch = "2.55.4";
    p.allowedMajorPatches = {"2.57.0"};
    return p;
}

// `allowedMajorPatches` stays at its default and stands for the empty list in kOtherPolicyJson.
policy::CutoffPolicy other_policy() {
    policy::CutoffPolicy p;
    p.windowSize = 5;
    p.activeMajorPatch = "2.58.0";
    p.minMajorPatch = "2.56.0";
    p.version = "v2";
    return p;
}

// Sets nothing but the status. Tests compare whole outcomes, so a pause, fingerprint, skip code or
// policy that the client adds unasked shows up as a difference.
UploadOutcome outcome(UploadStatus status) {
    UploadOutcome o;
    o.status = std::move(status);
    return o;
}

// Takes the outcome by value so that it can wrap a freshly built one. The pause tells the caller
// how long to hold back after a passing failure: without a Retry-After the tests expect 15 s after
// a 503, 30 s after a 429 and 10 s once the attempts are used up.
UploadOutcome with_pause(UploadOutcome o, std::int64_t secs) {
    o.pause_secs = seconds{secs};
    return o;
}

// ---------------------------------------------------------------------------------------------
// Classification of upload answers

TEST(ClassifyUploadResponseTest, RulesInOrder) {
    // Builds an expected skip. The code is optional because {"skipped":true} names none and yields
    // ServerSkipped. It is expected exactly as the service sent it, so " UNSUPPORTED_PATCH" keeps
    // its leading space even though the reason was recognised.
    auto skipped = [](SkipReason reason, std::optional<std::string> code, std::optional<std::string> fp = {},
                      std::optional<policy::CutoffPolicy> p = {}) {
        UploadOutcome o = outcome(UploadStatus::skipped(reason));
        o.skip_code = std::move(code);
        o.fingerprint = std::move(fp);
        o.cutoff_policy = std::move(p);
        return o;
    };
    // An upgrade demand has the same status as a block; the `upgrade_required` flag is what tells
    // the two apart.
    auto upgrade = [](std::string message) {
        UploadOutcome o = outcome(UploadStatus::forbidden(std::move(message)));
        o.upgrade_required = true;
        return o;
    };
    // Fingerprints are expected trimmed: " f2 " arrives as "f2", and one made of blanks counts as
    // absent, as in the duplicate case that has no fp() around it.
    auto fp = [](UploadOutcome o, std::string f) {
        o.fingerprint = std::move(f);
        return o;
    };
    // Nests the policy inside a skip answer to show that both are read from the same body.
    const std::string policy_body = std::string(R"({"status":"skipped","code":"NO_WINNER","cutoffPolicy":)") +
                                    kPolicyJson + "}";
    // A readable body whose status settles nothing. At HTTP 500 the expected failure text is this
    // whole body, not its "boom" message.
    const std::string error_body = R"({"status":"error","message":"boom"})";
    // `expected` is either a finished UploadOutcome or one of the conditions that the client still
    // has to act on, such as TokenRejected (register again), Throttled and Unavailable (pause) or
    // Failed (retry).
    struct Case {
        int status;
        std::string body;
        UploadAnswer expected;
    };
    // The rows pin which rule wins. A 401 with code UNSUPPORTED_PATCH is a skip, so the exact code
    // beats the status; with a leading space the same code loses to the 401 and gives
    // TokenRejected. A 413 beats "status":"queued", and "unauthorized" beats DAILY_QUOTA. Without
    // a text of its own, a readable body gets "Processed replay" at 200 and "Error" at the failing
    // statuses shown. A wrong type or a repeated key makes the whole body unreadable, so
    // {"status":"rejected","success":null} at 200 still counts as queued.
    const Case cases[] = {
        // status only: unreadable bodies
        {200, "", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, "not json", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"success":false})", outcome(UploadStatus::queued("Queued for parsing"))},
        {400, "", outcome(UploadStatus::rejected("Rejected (HTTP 400)"))},
        {422, "bad replay", outcome(UploadStatus::rejected("bad replay"))},
        {401, " ", TokenRejected{"Unauthorized uploader token"}},
        {403, "", outcome(UploadStatus::forbidden("Uploader install is blocked"))},
        {403, "go away", outcome(UploadStatus::forbidden("go away"))},
        {413, "whatever", skipped(SkipReason::TooLarge, "TOO_LARGE")},
        {426, "", upgrade("Uploader upgrade required")},
        {429, "slow down", Throttled{"Rate limited (HTTP 429)"}},
        {503, "", Unavailable{"Service unavailable (HTTP 503)"}},
        {504, "gateway", Unavailable{"gateway"}},
        {500, "", Failed{"HTTP 500"}},
        {302, "", Failed{"HTTP 302"}},
        // readable bodies
        {200, R"({"success":true})", outcome(UploadStatus::queued("Processed replay"))},
        {200, R"({"success":true,"message":"thanks"})", outcome(UploadStatus::queued("thanks"))},
        {200, R"({"status":"queued","message":""})", outcome(UploadStatus::queued(""))},
        {500, error_body, Failed{error_body}},
        {200, R"({"status":"rejected","error":"corrupt"})", outcome(UploadStatus::rejected("corrupt"))},
        {429, R"({"code":"DAILY_QUOTA","error":"Quota used"})", QuotaReached{"Quota used"}},
        {429, R"({"code":"DAILY_QUOTA"})",
         QuotaReached{"Daily upload quota reached \xE2\x80\x94 remaining replays can be uploaded tomorrow"}},
        {429, R"({"code":"DAILY_QUOTA","message":"  "})", QuotaReached{"  "}},
        {429, R"({"code":"DAILY_QUOTA","status":"unauthorized"})", TokenRejected{"Error"}},
        {401, R"({"code":"UNSUPPORTED_PATCH"})", skipped(SkipReason::UnsupportedPatch, "UNSUPPORTED_PATCH")},
        {403, R"({"code":"UNSUPPORTED_PATCH","fingerprint":"f-1"})",
         skipped(SkipReason::UnsupportedPatch, "UNSUPPORTED_PATCH", "f-1")},
        {200, R"({"code":" UNSUPPORTED_PATCH","status":"skipped"})",
         skipped(SkipReason::UnsupportedPatch, " UNSUPPORTED_PATCH")},
        {401, R"({"code":" UNSUPPORTED_PATCH"})", TokenRejected{"Error"}},
        {200, R"({"code":"UPGRADE_REQUIRED","success":true})", outcome(UploadStatus::queued("Processed replay"))},
        {200, R"({"status":"upgrade_required","message":"update","fingerprint":"f"})", fp(upgrade("update"), "f")},
        {200, R"({"code":"CLIENT_TOO_OLD"})", upgrade("Processed replay")},
        {413, R"({"status":"queued"})", skipped(SkipReason::TooLarge, "TOO_LARGE")},
        {200, R"({"code":"TOO_LARGE","fingerprint":" f2 "})", skipped(SkipReason::TooLarge, "TOO_LARGE", "f2")},
        {403, R"({"fingerprint":"f"})", outcome(UploadStatus::forbidden("Error"))},
        {401, R"({"status":"queued"})", TokenRejected{"Error"}},
        {200, R"({"code":"INVALID_TOKEN","message":"bad token"})", TokenRejected{"bad token"}},
        {200, R"({"code":"INSTALL_BANNED","error":"banned"})", outcome(UploadStatus::forbidden("banned"))},
        {200, R"({"status":"rate_limited"})", Throttled{"Processed replay"}},
        {200, R"({"code":"QUEUE_UNAVAILABLE"})", Unavailable{"Processed replay"}},
        {200, R"({"status":"duplicate","fingerprint":"   "})", outcome(UploadStatus::duplicate())},
        {200, R"({"isDuplicate":true,"fingerprint":"f"})", fp(outcome(UploadStatus::duplicate()), "f")},
        {200, R"({"skipped":true})", skipped(SkipReason::ServerSkipped, std::nullopt)},
        {200, R"({"status":"skipped","code":"BRAWL"})", skipped(SkipReason::Brawl, "BRAWL")},
        {500, R"({"queued":true})", outcome(UploadStatus::queued("Error"))},
        {200, policy_body, skipped(SkipReason::NoWinner, "NO_WINNER", std::nullopt, test_policy())},
        {200, R"({"status":"somethingelse"})", outcome(UploadStatus::queued("Queued for parsing"))},
        {500, R"({"status":"somethingelse"})", Failed{R"({"status":"somethingelse"})"}},
        // unreadable readable-looking bodies fall back to the status
        {200, R"({"status":"rejected","cutoffPolicy":{"windowSize":1}})", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"status":"rejected","fingerprint":"a","fingerprint":"b"})",
         outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"status":"rejected","quotaResetAt":5})", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"status":"rejected","success":null})", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"status":"rejected"} x)", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"status":7})", outcome(UploadStatus::queued("Queued for parsing"))},
        {200, R"({"status":null,"message":null,"success":true})", outcome(UploadStatus::queued("Processed replay"))},
        // the array form of all twelve fields
        {200, R"([false,"rejected",null,null,null,null,null,null,null,"no",null,null])",
         outcome(UploadStatus::rejected("no"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        // The table keeps statuses as int for plain literals; they run from 200 to 504, so
        // narrowing them to 16 bits loses nothing.
        EXPECT_EQ(classify_upload_response(static_cast<std::uint16_t>(c.status), c.body), c.expected);
    }
}

// The header is read as a trimmed whole number or as a date relative to `now`; if neither works,
// the fallback is used. The result then goes through a clamp to 1..300 seconds, which also covers
// the fallback: 0 becomes 1 and 1000 becomes 300.
TEST(RetryAfterTest, HeaderForms) {
    // A fixed time keeps the date rows exact: 22:14:50 is 90 seconds after 22:13:20.
    const auto now = std::chrono::system_clock::time_point{seconds{1'700'000'000}};  // Tue, 14 Nov 2023 22:13:20 GMT
    struct Case {
        std::optional<std::string> header;
        std::int64_t fallback;
        std::int64_t expected;
    };
    // 18446744073709551615 still fits 64 bits and is clamped to 300; one more overflows and gives
    // the fallback of 30. Zones are applied, so 23:14:50 +0100 is again 90 seconds away, while
    // 23:14:50 GMT is 3690 seconds away and clamped to 300. A date in the past gives 1, not the
    // fallback. An impossible day, a wrong weekday or the zone letter J makes the date unreadable.
    const Case cases[] = {
        {std::nullopt, 30, 30},
        {std::nullopt, 0, 1},
        {std::nullopt, 1000, 300},
        {"120", 30, 120},
        {" 45 ", 30, 45},
        {"\t60\t", 30, 60},
        {"0", 30, 1},
        {"86400", 30, 300},
        {"18446744073709551615", 30, 300},
        {"18446744073709551616", 30, 30},
        {"+5", 30, 30},
        {"-5", 30, 30},
        {"soon", 30, 30},
        {"   ", 30, 30},
        {"12\x01", 30, 30},
        {"Tue, 14 Nov 2023 22:14:50 GMT", 30, 90},
        {"14 Nov 2023 22:14:50 GMT", 30, 90},
        {"Tue, 14 Nov 2023 22:14:50 UTC", 30, 90},
        {"Tue, 14 Nov 2023 23:14:50 +0100", 30, 90},
        {"Tue, 14 Nov 2023 22:00:00 GMT", 30, 1},
        {"Tue, 14 Nov 2023 23:14:50 GMT", 15, 300},
        {"Tue, 31 Nov 2023 22:14:50 GMT", 15, 15},
        {"Xyz, 14 Nov 2023 22:14:50 GMT", 15, 15},
        {"Wed, 14 Nov 2023 22:14:50 GMT", 15, 15},  // the 14th was a Tuesday
        {"14 Nov 2023 22:14:50 Z", 30, 90},
        {"14 Nov 2023 22:14:50 A", 30, 90},
        {"14 Nov 2023 22:14:50 J", 30, 30},
        {"14 Nov 1011 22:14:50 GMT", 30, 1},  // far from today: no overflow
        {"31 Dec 9999 23:59:59 GMT", 30, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("<none>"));
        // An empty optional stands for an answer without the header. The view otherwise points
        // into `c.header`, which outlives the call.
        std::optional<std::string_view> header;
        if (c.header) header = *c.header;
        EXPECT_EQ(retry_after_secs(header, seconds{c.fallback}, now).count(), c.expected);
    }
    // A clock between two seconds: the wait is truncated toward zero.
    EXPECT_EQ(retry_after_secs("Tue, 14 Nov 2023 22:14:50 GMT", seconds{30}, now + milliseconds{1}).count(), 89);
}

// ---------------------------------------------------------------------------------------------
// The client against a service on 127.0.0.1

/// A dry-run stand-in that records what reached it.
class RecordingMock final : public MockBackend {
public:
    // Counts the calls that replace network traffic. set_policy() does not add to it, since it
    // receives a policy instead of answering a request.
    std::atomic<int> calls{0};
    // Stays empty until a policy is handed over, which lets the dry-run test show that a null
    // policy from the service is not passed on.
    std::optional<policy::CutoffPolicy> policy;

    // "success" with the text "mock" appears nowhere in the classification table, so a test can
    // recognise that the outcome came from here and not from the service.
    UploadOutcome upload_replay(UploadRequest, std::stop_token) override {
        ++calls;
        return outcome(UploadStatus::success("mock"));
    }
    // Reports the hashes it was given as already known and ignores the fingerprints. That makes
    // the split in check_ids() visible: of "h2" and "f-1" just "h2" comes back.
    CheckHashesResponse check_hashes(std::span<const std::string> hashes, std::span<const std::string>) override {
        ++calls;
        CheckHashesResponse r;
        r.existingHashes.insert(hashes.begin(), hashes.end());
        return r;
    }
    model::PairingChallenge pair_start() override {
        ++calls;
        return {"ABC-123", "https://tarvix.gg/claim", 600000};
    }
    // `paired` is set because a default AccountStatus is unpaired; without it the dry-run result
    // would look like the answer given when there is no token.
    model::AccountStatus account_status() override {
        ++calls;
        model::AccountStatus s;
        s.paired = true;
        return s;
    }
    void unpair() override { ++calls; }
    void set_policy(policy::CutoffPolicy p) override { policy = std::move(p); }
};

// Googletest builds a new fixture for each test, so tests share no port, token file or clock. The
// members depend on their order: `base` needs the running service's address, and `state` needs
// both the folder and the clock.
class ApiClientTest : public ::testing::Test {
protected:
    FakeService service;
    // The two extra slashes are deliberate input. Tests look for paths such as "/api/patch" in the
    // service's record, so the client has to drop trailing slashes before it appends a path.
    ScopedEnv base{"TARVIX_API_BASE_URL", service.base_url() + "//"};
    TempDir dir;
    // Shared by the AuthState and the client. Advancing it moves the hourly re-registration
    // allowance, and the client's back-offs can be read from its sleeps().
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
    std::shared_ptr<auth::AuthState> state = auth::AuthState::open_isolated(dir.path() / "token", clock);
    // Null unless client(true) has run. A null backend means the client uses the network; once
    // set, it is also passed to clients made later in the same test.
    std::shared_ptr<RecordingMock> mock;

    // Each call makes a new client over the same AuthState. A token or a block therefore carries
    // over from one client() expression to the next, and tests that go on after a block have to
    // clear it first.
    std::unique_ptr<ApiClient> client(bool dry_run = false) {
        if (dry_run) mock = std::make_shared<RecordingMock>();
        return std::make_unique<ApiClient>(state, mock, clock);
    }

    // The six bytes include a zero after "MPQ", so code that treats the data as a C string would
    // send three bytes and fail the comparison. Without an owner the request has no owner field of
    // its own to send.
    static UploadRequest replay(std::optional<std::string> owner = std::nullopt) {
        UploadRequest r;
        r.file_name = "match.StormReplay";
        r.file_hash = "abc";
        r.owner_toon = std::move(owner);
        r.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'M', 'P', 'Q', 0, 1, 2});
        return r;
    }

    // The address as the client is expected to print it in error texts, that is without the extra
    // slashes of `base`.
    std::string url(const std::string& path) const { return service.base_url() + path; }
};

// Follows one upload from end to end. The answer carries no message, so the outcome shows the
// default text, while the fingerprint is passed through. The saved token has to be used as it is:
// the last check would fail if the client registered anyway.
TEST_F(ApiClientTest, UploadSendsTheReplayAsAMultipartForm) {
    state->save_token("tok-1");
    service.script("POST", "/api/upload-replay", {Answer{200, R"({"status":"queued","fingerprint":"fp"})"}});
    auto result = client()->upload_replay(replay("2-Hero-1-42"));
    UploadOutcome expected = outcome(UploadStatus::queued("Processed replay"));
    expected.fingerprint = "fp";
    EXPECT_EQ(result, expected);

    const auto seen = service.requests("/api/upload-replay");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(seen[0].header("x-uploader-client"), "tarvix-uploader");
    EXPECT_EQ(seen[0].header("User-Agent"), "tarvix-uploader/" + std::string(tarvix_uploader_lib::kProgramVersion));
    ASSERT_EQ(seen[0].files.count("file"), 1u);
    const auto& file = seen[0].files.find("file")->second;
    EXPECT_EQ(file.filename, "match.StormReplay");
    EXPECT_EQ(file.content_type, "application/octet-stream");
    // The length is given explicitly because the string constructor would otherwise stop at the
    // zero byte and compare three bytes instead of six.
    EXPECT_EQ(file.content, std::string("MPQ\0\1\2", 6));
    ASSERT_EQ(seen[0].files.count("ownerToon"), 1u);
    EXPECT_EQ(seen[0].files.find("ownerToon")->second.content, "2-Hero-1-42");
    EXPECT_TRUE(service.requests("/api/uploader/register").empty());
}

TEST_F(ApiClientTest, AFormPartIsSentFromTheSharedBufferItself) {
    // A replay's bytes go out from the one buffer the pipeline read them into: several MiB and
    // any byte value, whole, without a copy held in the request.
    service.script("POST", "/api/upload-replay", {Answer{200, "{}"}});
    // 3 MiB plus 7 bytes, 3145735 in all. The odd tail is there to show a transfer that drops its
    // last partial block.
    std::vector<std::uint8_t> pattern((3u << 20) + 7);
    // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so byte 0 is 0
    // but byte 256 is 1. A block that is repeated, lost or swapped therefore changes the content
    // and not just its length.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(pattern));
    HttpRequest request = service_request("POST", url("/api/upload-replay"));
    FormPart part;
    part.name = "file";
    // Shares ownership of the buffer instead of filling the part's own `data`, which the last
    // check of this test expects to be still empty after the send.
    part.bytes = bytes;
    part.file_name = "x.StormReplay";
    request.form.push_back(std::move(part));
    const HttpClient http;
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(http.send(request)));
    const auto seen = service.requests("/api/upload-replay");
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].files.count("file"), 1u);
    EXPECT_EQ(seen[0].files.find("file")->second.content, std::string(bytes->begin(), bytes->end()));
    EXPECT_TRUE(request.form[0].data.empty());
}

// Separates answers that end an upload at once from those that are tried again. A 503 or 429 is
// sent once and turned into a pause for the caller, while a 500 is sent up to three times with a
// growing wait between. A quota answer carries its own flag and no pause.
TEST_F(ApiClientTest, UploadAnswersAttemptsAndBackOffs) {
    const std::string skipped_body =
        std::string(R"({"status":"skipped","code":"NO_WINNER","fingerprint":" fp-1 ","cutoffPolicy":)") + kPolicyJson + "}";
    UploadOutcome skipped = outcome(UploadStatus::skipped(SkipReason::NoWinner));
    skipped.skip_code = "NO_WINNER";
    skipped.fingerprint = "fp-1";
    skipped.cutoff_policy = test_policy();
    UploadOutcome quota = outcome(UploadStatus::rate_limited("Quota used"));
    quota.daily_quota = true;

    struct Case {
        const char* name;
        std::vector<Answer> answers;
        UploadOutcome expected;
        std::size_t sends;
        // A range is needed because the wait is not a fixed number: the first lies between 2000
        // and 2500 ms, the second between 4000 and 5000 ms, up to a quarter above the base.
        std::vector<std::pair<int, int>> waits;  // accepted range of each back-off, ms
    };
    // The "three 500s" row scripts one answer, which the service repeats. Three sends leave two
    // waits, and the outcome then asks for a pause of 10 s. In "500 then queued" the second send
    // settles the upload, so there is one wait and no pause. A Retry-After of 600 is cut to 300.
    const Case cases[] = {
        {"503 plain text", {{503, "down for maintenance", {}, "text/plain"}},
         with_pause(outcome(UploadStatus::error("down for maintenance")), 15), 1, {}},
        {"503 with Retry-After", {{503, "", {{"Retry-After", "40"}}}},
         with_pause(outcome(UploadStatus::error("Service unavailable (HTTP 503)")), 40), 1, {}},
        {"429 Retry-After 120", {{429, "", {{"Retry-After", "120"}}}},
         with_pause(outcome(UploadStatus::rate_limited("Rate limited (HTTP 429)")), 120), 1, {}},
        {"429 Retry-After 600", {{429, "", {{"Retry-After", "600"}}}},
         with_pause(outcome(UploadStatus::rate_limited("Rate limited (HTTP 429)")), 300), 1, {}},
        {"429 without Retry-After", {{429, ""}},
         with_pause(outcome(UploadStatus::rate_limited("Rate limited (HTTP 429)")), 30), 1, {}},
        {"daily quota", {{429, R"({"code":"DAILY_QUOTA","error":"Quota used"})"}}, quota, 1, {}},
        {"three 500s", {{500, ""}}, with_pause(outcome(UploadStatus::error("HTTP 500")), 10), 3,
         {{2000, 2500}, {4000, 5000}}},
        {"500 then queued", {{500, ""}, {200, R"({"status":"queued"})"}},
         outcome(UploadStatus::queued("Processed replay")), 2, {{2000, 2500}}},
        {"403 with an empty message", {{403, R"({"message":""})"}}, outcome(UploadStatus::forbidden("")), 1, {}},
        {"skipped with policy", {{200, skipped_body}}, skipped, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A service, token file and clock of its own per row keep the send counts and recorded
        // sleeps at zero to begin with.
        FakeService s;
        ScopedEnv env("TARVIX_API_BASE_URL", s.base_url());
        auto manual = std::make_shared<runtime::ManualClock>();
        TempDir d;
        auto st = auth::AuthState::open_isolated(d.path() / "token", manual);
        st->save_token("tok");
        s.script("POST", "/api/upload-replay", c.answers);
        ApiClient api(st, nullptr, manual);
        EXPECT_EQ(api.upload_replay(replay()), c.expected);
        EXPECT_EQ(s.count("/api/upload-replay"), c.sends);
        const auto waits = manual->sleeps();
        // Has to stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(waits.size(), c.waits.size());
        for (std::size_t i = 0; i < waits.size(); ++i) {
            EXPECT_GE(waits[i].count(), c.waits[i].first);
            EXPECT_LE(waits[i].count(), c.waits[i].second);
        }
        // None of the rows may leave a block behind. That includes the 403 whose message is empty;
        // a 403 with a text does block, as LongServiceTextsAreCutToAnExcerpt shows.
        EXPECT_FALSE(st->blocked_message());
    }
}

TEST_F(ApiClientTest, RedirectedUploadKeepsItsMethodAndBody) {
    // Redirects are followed to https only: the service here speaks https.
    FakeService secure(FakeService::Scheme::Https);
    ScopedEnv env("TARVIX_API_BASE_URL", secure.base_url());
    HttpClientConfig config;
    // The certificate is self-signed, so without naming it here the TLS handshake would fail
    // before a redirect could be seen.
    config.trusted_certificates_pem = fake_service::TestCertificate::get().pem;
    const HttpClient http(config);
    // The client is handed a pointer to `http`, which is declared first and so outlives it.
    ApiClient api(state, nullptr, clock, &http);
    state->save_token("tok-1");
    const std::string moved = "/moved/upload-replay";
    // What a GET of the new address fetches: the web app's index page.
    secure.script("GET", moved, {Answer{200, "<html>app</html>", {}, "text/html"}});
    secure.script("POST", moved, {Answer{200, R"({"status":"queued","message":"stored"})"}});
    // HTTP clients commonly turn a POST into a GET after 301, 302 or 303, and keep it for 307 and
    // 308. Here the five codes must behave alike: with a GET the replay would be lost, and the
    // index page's 200 could pass for a stored upload.
    for (const int code : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(code);
        secure.script("POST", "/api/upload-replay",
                      {Answer{code, "moved", {{"Location", secure.base_url() + moved}}, "text/plain"}});
        // The target's record grows over the loop, so the check below is for one more request than
        // before and reads the last one.
        const std::size_t before = secure.count(moved);
        EXPECT_EQ(api.upload_replay(replay("2-Hero-1-42")), outcome(UploadStatus::queued("stored")));
        const auto seen = secure.requests(moved);
        ASSERT_EQ(seen.size(), before + 1);
        const auto& last = seen.back();
        EXPECT_EQ(last.method, "POST");
        EXPECT_EQ(last.header("Authorization"), "Bearer tok-1");
        ASSERT_EQ(last.files.count("file"), 1u);
        EXPECT_EQ(last.files.find("file")->second.content, std::string("MPQ\0\1\2", 6));
        ASSERT_EQ(last.files.count("ownerToon"), 1u);
        EXPECT_EQ(last.files.find("ownerToon")->second.content, "2-Hero-1-42");
    }
    // Goes over the whole record of the service, so a stray GET to either address fails the test
    // even if the right POST followed it.
    for (const auto& s : secure.requests()) EXPECT_EQ(s.method, "POST") << s.path;
}

// The body is one byte over the cap. Although the status is 200, the answer cannot be read and so
// does not count as queued: the upload is handled like a failed transfer, with three sends and a
// pause of 10 s.
TEST_F(ApiClientTest, UploadAnsweredPastTheSizeCapIsNotSettled) {
    state->save_token("tok");
    service.script("POST", "/api/upload-replay",
                   {Answer{200, std::string(kMaxAnswerBytes + 1, ' '), {}, "application/octet-stream"}});
    EXPECT_EQ(client()->upload_replay(replay()),
              with_pause(outcome(UploadStatus::error("response too large for url (" + url("/api/upload-replay") + ")")),
                         10));
    EXPECT_EQ(service.count("/api/upload-replay"), 3u);
}

TEST_F(ApiClientTest, LongServiceTextsAreCutToAnExcerpt) {
    // An error page of megabytes must not land whole in every history row, log line and status.
    // One ASCII byte, then two-byte characters: a cut at the byte limit would split one.
    std::string page = "x";
    while (page.size() < 7'800'000) page += "\xC3\xA9";
    // A megabyte of it as a JSON error text (written with escapes, it must stay under the answer cap).
    const std::string json_error = json::write(json::Value(json::Object{{"error", page.substr(0, 1'000'001)}}));
    // The lower bound leaves room for the three-byte ellipsis and for a two-byte character that
    // did not fit, but not for a cut that throws away much more. The 101 bytes compared at the end
    // are the "x" and 50 whole characters.
    auto check_excerpt = [&](const std::string& text) {
        EXPECT_LE(text.size(), kMaxServiceTextBytes);
        EXPECT_GT(text.size(), kMaxServiceTextBytes - 8);
        EXPECT_TRUE(util::is_valid_utf8(text));
        EXPECT_TRUE(text.ends_with("\u2026"));
        EXPECT_EQ(text.substr(0, 101), page.substr(0, 101));
    };
    state->save_token("tok");
    {
        SCOPED_TRACE("500 with a plain-text page, three times");
        service.script("POST", "/api/upload-replay", {Answer{500, page, {}, "text/plain; charset=utf-8"}});
        const auto result = client()->upload_replay(replay());
        ASSERT_EQ(result.status.kind(), model::UploadStatusKind::Error);
        check_excerpt(result.status.message());
    }
    {
        SCOPED_TRACE("403 whose error is the page");
        service.script("POST", "/api/upload-replay", {Answer{403, json_error}});
        const auto result = client()->upload_replay(replay());
        ASSERT_EQ(result.status.kind(), model::UploadStatusKind::Forbidden);
        check_excerpt(result.status.message());
        ASSERT_TRUE(state->blocked_message());
        check_excerpt(*state->blocked_message());
        // The 403 has blocked the install; left in place, the block would end the account status
        // call below before it reached the service.
        state->clear_blocked();
    }
    {
        SCOPED_TRACE("account status 500 with the page as its error");
        service.script("GET", "/api/uploader/me", {Answer{500, json_error}});
        const auto result = client()->account_status();
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().starts_with("Failed to load account status: x\xC3\xA9"));
        // The cap applies to the service's text, and the client's own prefix comes on top. The
        // prefix "Failed to load account status: " has 31 characters, which the 64 bytes of slack
        // cover.
        EXPECT_LE(result.error().size(), kMaxServiceTextBytes + 64);
    }
}

// A refused connection is retried like a 500. The two recorded sleeps are the waits between three
// attempts, since no service is there to count them.
TEST_F(ApiClientTest, UploadThatCannotConnectTriesThreeTimes) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(fake_service::closed_port());
    ScopedEnv env("TARVIX_API_BASE_URL", dead);
    state->save_token("tok");
    auto result = client()->upload_replay(replay());
    EXPECT_EQ(result, with_pause(outcome(UploadStatus::error("error sending request for url (" + dead +
                                                             "/api/upload-replay)")),
                                 10));
    EXPECT_EQ(clock->sleeps().size(), 2u);
}

// Two limits meet here: one re-registration per upload and one per hour. The three blocks share
// the clock and the AuthState, so their order matters: the second relies on the allowance that the
// first used up.
TEST_F(ApiClientTest, RejectedTokenReregistersOncePerUpload) {
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-new"})"}});
    {
        SCOPED_TRACE("two 401s: one re-registration, then Unauthorized");
        state->save_token("tok-old");
        // One scripted answer repeats, so the resend with the new token is refused as well and
        // ends the upload.
        service.script("POST", "/api/upload-replay", {Answer{401, R"({"error":"expired"})"}});
        EXPECT_EQ(client()->upload_replay(replay()), outcome(UploadStatus::unauthorized("expired")));
        const auto sends = service.requests("/api/upload-replay");
        ASSERT_EQ(sends.size(), 2u);
        EXPECT_EQ(sends[0].header("Authorization"), "Bearer tok-old");
        EXPECT_EQ(sends[1].header("Authorization"), "Bearer tok-new");
        EXPECT_EQ(service.count("/api/uploader/register"), 1u);
        // The resend after a re-registration follows at once, without the back-off that a 500
        // gets.
        EXPECT_TRUE(clock->sleeps().empty());
        EXPECT_EQ(state->cached_token(), "tok-new");  // the second 401 does not re-register
    }
    {
        SCOPED_TRACE("re-registration used within the hour: Unauthorized after one send");
        // Ten minutes later the hour is not over, so the 401 is final after a single send, and its
        // empty body gives the default text.
        clock->advance(std::chrono::minutes{10});
        state->save_token("tok-again");
        service.script("POST", "/api/upload-replay", {Answer{401, ""}});
        const auto before = service.count("/api/upload-replay");
        EXPECT_EQ(client()->upload_replay(replay()),
                  outcome(UploadStatus::unauthorized("Unauthorized uploader token")));
        EXPECT_EQ(service.count("/api/upload-replay"), before + 1);
    }
    {
        SCOPED_TRACE("500, 500, then a 401 allowed to re-register: Max retries exceeded");
        clock->advance(std::chrono::hours{2});
        state->save_token("tok-3");
        // The 401 arrives on the third attempt. A new token would be allowed again, but no attempt
        // is left to use it, so the upload ends with a text of its own and without the pause that
        // three 500s bring.
        service.script("POST", "/api/upload-replay", {Answer{500, ""}, Answer{500, ""}, Answer{401, ""}});
        EXPECT_EQ(client()->upload_replay(replay()), outcome(UploadStatus::error("Max retries exceeded")));
    }
}

TEST_F(ApiClientTest, UpgradeDemandBlocksLaterUploads) {
    state->save_token("tok");
    service.script("POST", "/api/upload-replay", {Answer{426, R"({"error":"Update the uploader"})"}});
    auto api = client();
    UploadOutcome expected = outcome(UploadStatus::forbidden("Update the uploader"));
    expected.upgrade_required = true;
    EXPECT_EQ(api->upload_replay(replay()), expected);
    EXPECT_EQ(state->blocked_message(), "Update the uploader");
    EXPECT_TRUE(state->upgrade_required());

    // The second upload is answered from the AuthState, with the same text and upgrade flag as the
    // first; the count of one below proves that nothing was sent.
    EXPECT_EQ(api->upload_replay(replay()), expected);
    EXPECT_EQ(service.count("/api/upload-replay"), 1u);
}

// A registration that fails with a 500 does not hold up the upload, which goes out anonymously.
// BlockedRegistrationEndsTheUpload covers the opposite case, a 403.
TEST_F(ApiClientTest, FailedRegistrationUploadsWithoutToken) {
    service.script("POST", "/api/uploader/register", {Answer{500, ""}});
    service.script("POST", "/api/upload-replay", {Answer{200, R"({"success":true})"}});
    EXPECT_EQ(client()->upload_replay(replay("3-Hero-1-7")), outcome(UploadStatus::queued("Processed replay")));
    const auto sends = service.requests("/api/upload-replay");
    ASSERT_EQ(sends.size(), 1u);
    // header() returns an empty string both for a missing header and for an empty one, so
    // has_header() is needed to show that it was left out.
    EXPECT_FALSE(sends[0].has_header("Authorization"));
    // The replay's own toon joins the registration's owner toons.
    const auto registrations = service.requests("/api/uploader/register");
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_THAT(registrations[0].body, ::testing::HasSubstr(R"("ownerToons":["3-Hero-1-7"])"));
}

// A 403 on registration is a refusal of the install itself, so the replay must not be sent without
// a token, as it would be after a 500. The service's text is kept behind a prefix that names the
// failed step.
TEST_F(ApiClientTest, BlockedRegistrationEndsTheUpload) {
    service.script("POST", "/api/uploader/register", {Answer{403, R"({"error":"banned"})"}});
    EXPECT_EQ(client()->upload_replay(replay()),
              outcome(UploadStatus::forbidden("Uploader registration failed: banned")));
    EXPECT_EQ(service.count("/api/upload-replay"), 0u);
}

TEST_F(ApiClientTest, ConcurrentUploadsShareOneRegistration) {
    Answer slow{200, R"({"token":"shared-token"})"};
    slow.delay = milliseconds{200};  // keeps the first registration in flight while the others queue
    service.script("POST", "/api/uploader/register", {slow});
    service.script("POST", "/api/upload-replay", {Answer{200, R"({"status":"duplicate"})"}});
    auto api = client();
    std::vector<std::thread> uploads;
    for (int i = 0; i < 4; ++i) uploads.emplace_back([&] { EXPECT_EQ(api->upload_replay(replay()).status, UploadStatus::duplicate()); });
    // Joining first makes sure that the uploads are finished before the service's record is
    // counted.
    for (auto& t : uploads) t.join();
    // One registration for four uploads means that the callers that waited took over the token the
    // first one obtained instead of asking for their own.
    EXPECT_EQ(service.count("/api/uploader/register"), 1u);
    for (const auto& seen : service.requests("/api/upload-replay")) {
        EXPECT_EQ(seen.header("Authorization"), "Bearer shared-token");
    }
}

TEST_F(ApiClientTest, StopEndsTheUploadWithoutFurtherAttempts) {
    state->save_token("tok");
    std::stop_source stop;
    // The handler runs on the service's thread, so the stop comes while the request is already
    // under way. A 500 would normally be retried; after the stop there must be no second send, and
    // the outcome must not ask the caller for a pause.
    service.on("POST", "/api/upload-replay", [&](const httplib::Request&) {
        stop.request_stop();
        return Answer{500, ""};
    });
    const auto result = client()->upload_replay(replay(), stop.get_token());
    EXPECT_EQ(result.status.kind(), model::UploadStatusKind::Error);
    EXPECT_FALSE(result.pause_secs);
    EXPECT_EQ(service.count("/api/upload-replay"), 1u);
}

// The program's end (or a cancelled command) stops every request it waits for: the service holds
// each answer back for longer than any of them may take to end, and the call must come back while
// the service still holds it.
TEST_F(ApiClientTest, EveryRequestEndsWhileTheServiceStillHoldsItWhenTheCallerStops) {
    using Call = std::function<bool(ApiClient&, std::stop_token)>;  // true: the call succeeded
    // `with_token` decides which request goes out first. With a token the named route is called
    // directly; start_pairing() without one has to register before it can pair, which is how the
    // last row reaches the registration route.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        bool with_token;
        Call call;
    };
    const std::vector<Case> cases = {
        {"cut-off policy", "GET", "/api/patch", false,
         [](ApiClient& api, std::stop_token stop) { return api.fetch_cutoff_policy(stop).ok(); }},
        {"lobby scout", "POST", "/api/players/lobby-scout", false,
         [](ApiClient& api, std::stop_token stop) { return api.lobby_scout(LobbyScoutRequest{}, stop).ok(); }},
        {"account status", "GET", "/api/uploader/me", true,
         [](ApiClient& api, std::stop_token stop) { return api.account_status(stop).ok(); }},
        {"unpairing", "DELETE", "/api/uploader/me", true,
         [](ApiClient& api, std::stop_token stop) { return api.unpair(stop).ok(); }},
        {"pairing start", "POST", "/api/uploader/pair/start", true,
         [](ApiClient& api, std::stop_token stop) { return api.start_pairing(stop).ok(); }},
        {"registration before pairing", "POST", "/api/uploader/register", false,
         [](ApiClient& api, std::stop_token stop) { return api.start_pairing(stop).ok(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService held;
        ScopedEnv held_base{"TARVIX_API_BASE_URL", held.base_url()};
        state->clear_token();
        if (c.with_token) state->save_token("tok");
        // Shorter than each request's own time limit: without the stop the call would wait for it.
        fake_service::Stall stall(Answer{200, R"({"token":"new"})"}, seconds{10});
        std::stop_source stop;
        // The stop is requested when the request has arrived, not before, so what is tested is the
        // end of a running transfer and not the refusal to start one.
        held.on(c.method, c.path, stall.handler([&] { stop.request_stop(); }));
        EXPECT_FALSE(c.call(*client(), stop.get_token()));
        // The stall counts an answer once it is released or its 10 seconds are over. Zero means
        // that the call returned before either happened.
        EXPECT_EQ(stall.answered(), 0u) << "the call ended only with the service's answer";
        // Wakes the service's waiting thread, so that taking down `held` does not have to sit out
        // the rest of the limit.
        stall.release();
    }
}

TEST_F(ApiClientTest, AStoppedCallerLeavesTheQueueForARegistration) {
    FakeService held;
    fake_service::Stall stall(Answer{200, R"({"token":"first"})"}, seconds{20});
    held.on("POST", "/api/uploader/register", stall.handler());
    std::thread first([&] { (void)auth::ensure_install_token(http_client(), *state, held.base_url(), {}); });
    // The first registration must be on the wire before the second caller starts; otherwise the
    // second could become the one that registers.
    ASSERT_TRUE(stall.wait_arrivals(1));

    std::stop_source stop;
    // Stopped before the call, so the second caller has to give up its place in the queue at once
    // instead of waiting for the first.
    stop.request_stop();
    const auto waiting = auth::ensure_install_token(http_client(), *state, held.base_url(), {}, stop.get_token());
    ASSERT_FALSE(waiting.ok()) << waiting.value();
    // The text is that of a failed send, although this caller sent nothing: the service's count at
    // the end is still one.
    EXPECT_EQ(waiting.error(), "Failed to register uploader install: error sending request for url (" +
                                   held.base_url() + "/api/uploader/register)");
    EXPECT_EQ(stall.answered(), 0u);
    // Has to come before the join, because the first thread is waiting for an answer that is held
    // for up to 20 seconds.
    stall.release();
    first.join();
    EXPECT_EQ(held.count("/api/uploader/register"), 1u);
}

TEST_F(ApiClientTest, UploadsEndOnAStallNotOnATotalTime) {
    // Each upload below takes longer than a small request may; only a stalled one may end early.
    auto client_with = [](long bytes_per_second, int stall_seconds) {
        HttpClientConfig config;
        // Short enough that the uploads below would fail if it applied to them; it is meant for
        // the small requests.
        config.total_timeout = milliseconds{800};
        // A transfer ends when it stays below this rate for this long. The three blocks vary the
        // pair to set waiting, slow and stuck uploads apart.
        config.stall_limit = StallLimit{bytes_per_second, seconds{stall_seconds}};
        return config;
    };
    state->save_token("tok");
    UploadRequest big = replay();
    // 1 MiB is large enough for the pace of the service to matter, unlike the six bytes of
    // replay().
    big.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(std::size_t{1} << 20, 0x5A));
    const Answer queued{200, R"({"status":"queued"})"};
    {
        SCOPED_TRACE("a service that takes its time to answer is sent the replay once");
        const HttpClient http(client_with(1, 10));
        ApiClient api(state, nullptr, clock, &http);
        Answer thinking = queued;
        // The 2 s of silence exceed the total limit of 800 ms but not the 10 s stall window, so
        // the upload succeeds with one send.
        thinking.delay = milliseconds{2000};
        service.script("POST", "/api/upload-replay", {thinking});
        EXPECT_EQ(api.upload_replay(replay()), outcome(UploadStatus::queued("Processed replay")));
        EXPECT_EQ(service.count("/api/upload-replay"), 1u);
        // A small request keeps its total limit.
        service.script("GET", "/api/patch", {thinking});
        // The same 2 s answer fails this request, which is bound by the 800 ms.
        EXPECT_FALSE(api.fetch_cutoff_policy().ok());
    }
    // Sends what follows to the reader that keeps to read_pace(). The service records the path
    // without "/slow", so the answers are still scripted under the plain route.
    ScopedEnv slow_base("TARVIX_API_BASE_URL", service.base_url() + "/slow");
    {
        SCOPED_TRACE("a slow but working link carries the whole replay once");
        const HttpClient http(client_with(1024, 2));
        ApiClient api(state, nullptr, clock, &http);
        service.read_pace(milliseconds{10});  // a few KiB every 10 ms: 1 MiB takes seconds
        service.script("POST", "/api/upload-replay", {queued});
        EXPECT_EQ(api.upload_replay(big), outcome(UploadStatus::queued("Processed replay")));
        const auto seen = service.requests("/api/upload-replay");
        // One of the two requests is from the first block, so the slow upload was sent once and
        // not repeated.
        ASSERT_EQ(seen.size(), 2u);
        // The paced reader collects the contents of the form's parts in `body`. This replay has no
        // owner, so the file is all that is in there and the sizes can be compared directly.
        EXPECT_EQ(seen.back().body.size(), big.data->size());
    }
    {
        SCOPED_TRACE("a transfer the service stops reading ends on the stall");
        // The service reads one chunk and then pauses for an hour, so 10,000,000 bytes per second
        // cannot be kept up and the transfer ends after about a second. It is then reported like a
        // request that could not be sent.
        const HttpClient http(client_with(10'000'000, 1));
        ApiClient api(state, nullptr, clock, &http);
        service.read_pace(std::chrono::hours{1});
        EXPECT_EQ(api.upload_replay(big),
                  with_pause(outcome(UploadStatus::error("error sending request for url (" + service.base_url() +
                                                         "/slow/api/upload-replay)")),
                             10));
    }
}

TEST_F(ApiClientTest, OwnerToonsFillOnceFromTheProvider) {
    // The counter and the answers are shared because the provider is stored in `state`, a fixture
    // member that outlives the locals of this test.
    auto calls = std::make_shared<int>(0);
    auto answers = std::make_shared<std::vector<std::vector<std::string>>>(std::vector<std::vector<std::string>>{
        {},
        {"1-Hero-1-1", "1-Hero-1-1", "1-hero-1-1", "1-Hero-1-2", "1-Hero-1-3", "1-Hero-1-4", "1-Hero-1-5",
         "1-Hero-1-6", "1-Hero-1-7", "1-Hero-1-8", "1-Hero-1-9"},
        {"never asked"},
    });
    state->set_owner_toon_provider([calls, answers] { return (*answers)[static_cast<std::size_t>((*calls)++)]; });
    auto api = client();
    // An empty answer is not remembered, so the provider is asked again on the next call.
    EXPECT_TRUE(api->owner_toons().empty());
    // Eleven names shrink to ten when the repeated "1-Hero-1-1" is dropped; "1-hero-1-1" stays
    // because case counts. The list is then cut to eight, which loses the names ending in 8 and 9.
    const std::vector<std::string> expected{"1-Hero-1-1", "1-hero-1-1", "1-Hero-1-2", "1-Hero-1-3",
                                            "1-Hero-1-4", "1-Hero-1-5", "1-Hero-1-6", "1-Hero-1-7"};
    EXPECT_EQ(api->owner_toons(), expected);
    EXPECT_EQ(api->owner_toons(), expected);
    // The third call used the stored list; asking again would have returned "never asked".
    EXPECT_EQ(*calls, 2);
}

// ---------------------------------------------------------------------------------------------
// Hash preflight

std::vector<std::string> numbered(const std::string& prefix, int n) {
    std::vector<std::string> out;
    // Numbers start at 0, so the number in an id is also its index: "h500" opens the second batch
    // of 500.
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

TEST_F(ApiClientTest, PreflightSendsBatchesAndMergesAnswers) {
    state->save_token("tok");
    service.script("POST", "/api/upload-replay/check-hashes",
                   {
                       Answer{200, std::string(R"({"existingHashes":["h0"],"cutoffPolicy":)") + kPolicyJson + "}"},
                       Answer{200, std::string(R"({"existing_hashes":["h500"],"existingFingerprints":["f-1"],)"
                                               R"("skipped_hashes":[{"hash":"h501","code":"UNSUPPORTED_PATCH","x":1}],)"
                                               R"("cutoffPolicy":)") +
                                       kOtherPolicyJson + "}"},
                       Answer{200, R"({"existingHashes":["h1000"],"skippedHashes":[{"hash":"h1001"}]})"},
                   });
    // 1200 hashes need three requests. The 300 fingerprints fit into the first, and the other two
    // carry an empty list.
    const auto hashes = numbered("h", 1200);
    const auto fingerprints = numbered("f-", 300);
    const auto answer = client()->check_hashes(hashes, fingerprints);

    CheckHashesResponse expected;
    // "h1000" is missing on purpose. The third answer holds a skipped entry without a code, which
    // makes that whole answer unreadable, so its readable part is dropped too. The second answer
    // counts in full, although it uses the snake_case keys and has an unknown field.
    expected.existingHashes = {"h0", "h500"};
    expected.existingFingerprints = {"f-1"};
    expected.skippedHashes = {SkippedHashEntry{"h501", "UNSUPPORTED_PATCH"}};
    // Both readable answers bring a policy, and the later one replaces the earlier.
    expected.cutoffPolicy = other_policy();
    EXPECT_EQ(answer, expected);

    const auto sent = service.requests("/api/upload-replay/check-hashes");
    ASSERT_EQ(sent.size(), 3u);
    const std::pair<std::size_t, std::size_t> sizes[] = {{500, 300}, {500, 0}, {200, 0}};
    for (std::size_t i = 0; i < 3; ++i) {
        const json::Value body = json::parse(sent[i].body);
        EXPECT_EQ(body.find("hashes")->array().size(), sizes[i].first);
        EXPECT_EQ(body.find("fingerprints")->array().size(), sizes[i].second);
        // Shows that the batches follow each other without a gap or an overlap: they begin with
        // h0, h500 and h1000.
        EXPECT_EQ(body.find("hashes")->array().front().string(), "h" + std::to_string(i * 500));
        EXPECT_EQ(sent[i].header("Authorization"), "Bearer tok");
        EXPECT_EQ(sent[i].header("x-uploader-client"), "tarvix-uploader");
    }
}

TEST_F(ApiClientTest, PreflightStopsAtABlockAndSkipsFailedBatches) {
    state->save_token("tok");
    {
        SCOPED_TRACE("403 on the second of three batches");
        service.script("POST", "/api/upload-replay/check-hashes",
                       {Answer{200, R"({"existingHashes":["h1"]})"}, Answer{403, "  \n", {}, "text/plain"}});
        // Three batches would be needed, but the 403 ends the run after the second. What the first
        // one found is still returned, and the blank body is replaced by the default text.
        const auto answer = client()->check_hashes(numbered("h", 1200), {});
        EXPECT_EQ(answer.existingHashes, std::set<std::string>{"h1"});
        EXPECT_EQ(service.count("/api/upload-replay/check-hashes"), 2u);
        EXPECT_EQ(state->blocked_message(), "Uploader install is blocked");
        // A new client over the same AuthState still finds the block and returns an empty answer
        // without a request.
        EXPECT_EQ(client()->check_hashes(numbered("h", 3), {}), CheckHashesResponse{});
        EXPECT_EQ(service.count("/api/upload-replay/check-hashes"), 2u);
        state->clear_blocked();
    }
    {
        SCOPED_TRACE("426 marks an upgrade demand");
        service.script("POST", "/api/upload-replay/check-hashes", {Answer{426, "", {}, "text/plain"}});
        (void)client()->check_hashes(Ids{"h"}, {});
        EXPECT_EQ(state->blocked_message(), "Uploader upgrade required");
        EXPECT_TRUE(state->upgrade_required());
        state->clear_blocked();
    }
    {
        SCOPED_TRACE("500, a repeated key and a network-free empty call");
        service.script("POST", "/api/upload-replay/check-hashes",
                       {Answer{500, ""}, Answer{200, R"({"existingHashes":["a"],"existingHashes":["b"]})"}});
        // 1000 hashes make two batches. The first fails with a 500, the second has a repeated key
        // and cannot be read, so neither contributes anything, and neither raises an error.
        EXPECT_EQ(client()->check_hashes(numbered("h", 1000), {}), CheckHashesResponse{});
        const auto before = service.count("/api/upload-replay/check-hashes");
        EXPECT_EQ(client()->check_hashes({}, {}), CheckHashesResponse{});
        EXPECT_EQ(service.count("/api/upload-replay/check-hashes"), before);
    }
}

TEST_F(ApiClientTest, PreflightResendsOnceAfterA401) {
    state->save_token("tok-old");
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-new"})"}});
    service.script("POST", "/api/upload-replay/check-hashes",
                   {Answer{401, ""}, Answer{200, R"({"existingHashes":["h0"]})"}});
    // The batch refused with the 401 is sent again with the new token, so its hashes do not go
    // missing from the result.
    EXPECT_EQ(client()->check_hashes(Ids{"h0"}, {}).existingHashes, std::set<std::string>{"h0"});
    const auto sent = service.requests("/api/upload-replay/check-hashes");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer tok-new");
}

TEST_F(ApiClientTest, CheckIdsSplitsHashesFromFingerprints) {
    state->save_token("tok");
    service.script("POST", "/api/upload-replay/check-hashes",
                   {Answer{200, R"({"existingHashes":["abc123"],"existingFingerprints":["1-2-3","9-9"]})"}});
    const std::vector<std::string> ids{"abc123", "1-2-3", "def456"};
    // The result merges hashes and fingerprints into one set, and "9-9" shows that it holds what
    // the service reports, even an id that was not asked for. The extra parentheses keep the macro
    // from splitting the braced list at its commas.
    EXPECT_EQ(client()->check_ids(ids), (std::set<std::string>{"1-2-3", "9-9", "abc123"}));
    const json::Value body = json::parse(service.requests()[0].body);
    // "1-2-3" went out as a fingerprint and the ids without a hyphen as hashes, with their order
    // kept.
    EXPECT_EQ(json::write(body), R"({"hashes":["abc123","def456"],"fingerprints":["1-2-3"]})");
}

// ---------------------------------------------------------------------------------------------
// Cut-off policy

TEST_F(ApiClientTest, PolicyFetchAnswers) {
    // The token is there so that the missing Authorization header, checked further down, shows
    // that this route leaves it out on purpose.
    state->save_token("tok");
    struct Case {
        Answer answer;
        std::optional<policy::CutoffPolicy> policy;
        std::string error;
    };
    const std::string with_extra = std::string(R"({"other":{"a":1},"cutoffPolicy":)") + kPolicyJson + "}";
    // There are three kinds of result: a policy, a valid answer without one, and an error. The
    // array form is read by position, so "[]" is an answer without a policy, one element is the
    // policy, and two are too many. A policy without minMajorPatch fails the whole answer instead
    // of being taken in part. A status without a known reason phrase still gets a text.
    const Case cases[] = {
        {{200, "{}"}, std::nullopt, ""},
        {{200, R"({"cutoffPolicy":null})"}, std::nullopt, ""},
        {{200, with_extra}, test_policy(), ""},
        {{200, "[]"}, std::nullopt, ""},
        {{200, std::string("[") + kPolicyJson + "]"}, test_policy(), ""},
        {{200, std::string("[") + kPolicyJson + "," + kPolicyJson + "]"}, std::nullopt, "error decoding response body"},
        {{200, R"({"cutoffPolicy":{"windowSize":1,"activeMajorPatch":"a","allowedMajorPatches":[]}})"}, std::nullopt,
         "error decoding response body"},
        {{200, ""}, std::nullopt, "error decoding response body"},
        {{200, "null"}, std::nullopt, "error decoding response body"},
        {{200, "{} x"}, std::nullopt, "error decoding response body"},
        {{404, "{}"}, std::nullopt, "HTTP 404 Not Found"},
        {{503, ""}, std::nullopt, "HTTP 503 Service Unavailable"},
        {{599, ""}, std::nullopt, "HTTP 599 <unknown status code>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.answer.body);
        // Scripting the route again replaces the previous handler, so each row starts with its own
        // answer.
        service.script("GET", "/api/patch", {c.answer});
        auto result = client()->fetch_cutoff_policy();
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), c.policy);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
        }
    }
    for (const auto& seen : service.requests()) {
        EXPECT_EQ(seen.path, "/api/patch");
        EXPECT_EQ(seen.header("x-uploader-client"), "tarvix-uploader");
        EXPECT_FALSE(seen.has_header("Authorization"));
    }

    const std::string dead = "http://127.0.0.1:" + std::to_string(fake_service::closed_port());
    ScopedEnv env("TARVIX_API_BASE_URL", dead);
    auto failed = client()->fetch_cutoff_policy();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "error sending request for url (" + dead + "/api/patch)");
}

// ---------------------------------------------------------------------------------------------
// Account pairing and status

TEST_F(ApiClientTest, PairingRegistersFirstAndReadsTheChallenge) {
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok"})"}});
    service.script("POST", "/api/uploader/pair/start",
                   {Answer{200, R"({"verifyCode":"ABC-123","claimUrl":"https://tarvix.gg/claim/1","expiresAt":1700000600000,"error":"ignored"})"}});
    auto result = client()->start_pairing();
    ASSERT_TRUE(result.ok()) << result.error();
    // The "error" field in the answer has no effect at status 200, since the challenge itself is
    // complete.
    EXPECT_EQ(result.value(), (model::PairingChallenge{"ABC-123", "https://tarvix.gg/claim/1", 1700000600000ULL}));
    const auto seen = service.requests("/api/uploader/pair/start");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(seen[0].header("x-uploader-client"), "tarvix-uploader");
}

TEST_F(ApiClientTest, PairingFailures) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        std::string error;
        std::optional<std::string> blocked;
        bool upgrade;
        std::size_t sends;
        // Defaults to false so that the rows that do not need it can leave it out.
        bool reregistered_lately = false;
    };
    // A challenge needs a readable body, an expiry and an https claim address; if one is missing,
    // the failure has the same text and does not block. A 426 blocks and sets the upgrade flag, a
    // 403 blocks without it, and a 500 does neither. A 401 is sent a second time if a
    // re-registration is still allowed.
    const Case cases[] = {
        {"no expiresAt", {{200, R"({"verifyCode":"A","claimUrl":"https://x.test/c"})"}},
         "Invalid pairing challenge returned by server", std::nullopt, false, 1},
        {"expiresAt null", {{200, R"({"verifyCode":"A","claimUrl":"https://x.test/c","expiresAt":null})"}},
         "Invalid pairing challenge returned by server", std::nullopt, false, 1},
        {"not JSON", {{200, "<html>", {}, "text/html"}}, "Invalid pairing challenge returned by server", std::nullopt,
         false, 1},
        {"claim address not https", {{200, R"({"verifyCode":"A","claimUrl":"http://x.test/c","expiresAt":5})"}},
         "Invalid pairing challenge returned by server", std::nullopt, false, 1},
        {"426 not JSON", {{426, "upgrade!", {}, "text/plain"}}, "HTTP 426", "HTTP 426", true, 1},
        {"403 with error", {{403, R"({"error":"Install banned"})"}}, "Install banned", "Install banned", false, 1},
        {"401 twice", {{401, ""}}, "HTTP 401", std::nullopt, false, 2},
        {"401 with the hour's re-registration used", {{401, R"({"error":"expired"})"}}, "expired", std::nullopt, false,
         1, true},
        {"500 with error", {{500, R"({"error":"oops"})"}}, "oops", std::nullopt, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeService s;
        ScopedEnv env("TARVIX_API_BASE_URL", s.base_url());
        TempDir d;
        auto st = auth::AuthState::open_isolated(d.path() / "token", clock);
        st->save_token("tok");
        s.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-2"})"}});
        s.script("POST", "/api/uploader/pair/start", c.answers);
        clock->advance(std::chrono::hours{2});  // a fresh re-registration allowance
        // Uses up the allowance for this hour, so the 401 that follows is final: one send instead
        // of the two in the row before.
        if (c.reregistered_lately) (void)st->allow_reregistration();
        st->save_token("tok");
        ApiClient api(st, nullptr, clock);
        auto result = api.start_pairing();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(st->blocked_message(), c.blocked);
        EXPECT_EQ(st->upgrade_required(), c.upgrade);
        EXPECT_EQ(s.count("/api/uploader/pair/start"), c.sends);
    }
}

TEST_F(ApiClientTest, AccountStatusAnswers) {
    // The parsed form of the `install` and `account` texts below; a change to either text has to
    // be repeated here.
    model::AccountStatus full;
    full.paired = true;
    full.installId = "inst-1";
    full.standing = "trusted";
    full.acceptedUploads = 42;
    full.maskedEmail = "a***@x.test";
    full.subscriptionStatus = "pro";
    full.linkedBattletags = {model::LinkedBattletagSummary{"Player#1234", 2, true}};
    full.unlinkedDiscoveredCount = 1;
    // The JSON gives just the handle, so the two optional fields behind it are expected to be
    // empty.
    full.claimedToons = {model::ClaimedToonSummary{"2-Hero-1-5", std::nullopt, std::nullopt}};
    full.claimedToonsCount = 1;
    full.effectiveClaimedToonsCount = 1;
    full.maxClaimedToons = 10;
    // What remains when the account is null. `paired` is false although the answer says true, so
    // the client reports an install as paired only together with an account.
    model::AccountStatus install_only = full;
    install_only.paired = false;
    install_only.maskedEmail.reset();
    install_only.subscriptionStatus.reset();
    install_only.linkedBattletags.clear();
    install_only.unlinkedDiscoveredCount = 0;

    const std::string install =
        R"({"id":"inst-1","standing":"trusted","acceptedUploads":42,"claimedToons":[{"handle":"2-Hero-1-5"}],)"
        R"("claimedToonsCount":1,"effectiveClaimedToonsCount":1,"maxClaimedToons":10,"extra":{"x":[1]}})";
    const std::string account =
        R"({"maskedEmail":"a***@x.test","subscriptionStatus":"pro",)"
        R"("linkedBattletags":[{"battletag":"Player#1234","region":2,"isPrimary":true}],"unlinkedDiscoveredCount":1})";

    struct Case {
        const char* name;
        Answer answer;
        std::optional<model::AccountStatus> status;
        std::string error;  // exact text, or a prefix when it ends in "..."
        std::optional<std::string> blocked;
    };
    // The count and region rows show that numbers are checked and not converted: 256, -1 and 2.5
    // make the whole answer invalid, and so does a null where a list or a flag belongs. Missing
    // fields are fine, as "paired without account" shows. A 426 without a text gets the client's
    // own upgrade message.
    const Case cases[] = {
        {"paired", {200, R"({"paired":true,"install":)" + install + R"(,"account":)" + account + "}"}, full, "", {}},
        {"paired without account", {200, R"({"paired":true})"}, model::AccountStatus{}, "", {}},
        {"install with null account", {200, R"({"paired":true,"install":)" + install + R"(,"account":null})"},
         install_only, "", {}},
        {"region 256", {200, R"({"paired":true,"account":{"linkedBattletags":[{"battletag":"a","region":256,"isPrimary":true}]}})"},
         std::nullopt, "Invalid account status response: ...", {}},
        {"negative count", {200, R"({"install":{"acceptedUploads":-1}})"}, std::nullopt,
         "Invalid account status response: ...", {}},
        {"fractional count", {200, R"({"install":{"claimedToonsCount":2.5}})"}, std::nullopt,
         "Invalid account status response: ...", {}},
        {"null list", {200, R"({"install":{"claimedToons":null}})"}, std::nullopt,
         "Invalid account status response: ...", {}},
        {"paired null", {200, R"({"paired":null})"}, std::nullopt, "Invalid account status response: ...", {}},
        {"502 empty", {502, ""}, std::nullopt, "Failed to load account status: HTTP 502", {}},
        {"500 with error", {500, R"({"error":"db down"})"}, std::nullopt, "Failed to load account status: db down", {}},
        {"426 without text", {426, "{}"}, std::nullopt, "Please upgrade Tarvix Replay Uploader",
         "Please upgrade Tarvix Replay Uploader"},
        {"403 with text", {403, R"({"error":"Suspended"})"}, std::nullopt, "Suspended", "Suspended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 426 row leaves a block, which would answer the next row's call without asking the
        // service.
        state->clear_blocked();
        state->save_token("tok");
        service.script("GET", "/api/uploader/me", {c.answer});
        auto result = client()->account_status();
        if (c.status) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), *c.status);
        } else {
            ASSERT_FALSE(result.ok());
            // Cuts the three dots off and compares the rest as a prefix. The second check wants a
            // position in the text, without fixing the column.
            if (c.error.ends_with("...")) {
                EXPECT_THAT(result.error(), ::testing::StartsWith(c.error.substr(0, c.error.size() - 3)));
                EXPECT_THAT(result.error(), ::testing::HasSubstr(" at line 1 column "));
            } else {
                EXPECT_EQ(result.error(), c.error);
            }
        }
        EXPECT_EQ(state->blocked_message(), c.blocked);
    }
    for (const auto& seen : service.requests("/api/uploader/me")) {
        EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
    }
}

TEST_F(ApiClientTest, AccountStatusWithoutTokenOrAfter401) {
    auto api = client();
    // Without a token there is no account to ask about, so the default status comes back as a
    // success and no request is made.
    EXPECT_EQ(api->account_status().value(), model::AccountStatus{});
    EXPECT_TRUE(service.requests().empty());

    state->save_token("tok");
    service.script("GET", "/api/uploader/me", {Answer{401, ""}});
    // A 401 here is reported as "not paired" and not as an error, and it drops the saved token.
    EXPECT_EQ(api->account_status().value(), model::AccountStatus{});
    EXPECT_FALSE(state->cached_token());

    state->save_token("tok");
    state->mark_blocked("blocked");
    // A token is present again, so it is the block that ends this call. The count of one below
    // shows that the service was not asked a second time.
    auto blocked = api->account_status();
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(), "blocked");
    EXPECT_EQ(service.count("/api/uploader/me"), 1u);
}

TEST_F(ApiClientTest, UnpairAnswers) {
    auto api = client();
    ASSERT_TRUE(api->unpair().ok());  // no token: nothing to dissolve
    EXPECT_TRUE(service.requests().empty());

    state->save_token("tok");
    // A block stops uploads and status calls, but the request below still goes out.
    state->mark_blocked("blocked installs can still unpair");
    service.script("DELETE", "/api/uploader/me", {Answer{204, "", {}, "text/plain"}});
    EXPECT_TRUE(api->unpair().ok());
    // Unpairing dissolves the link to the account and not the install, so its token stays in use.
    EXPECT_EQ(state->cached_token(), "tok");

    service.script("DELETE", "/api/uploader/me", {Answer{403, R"({"error":"Not allowed"})"}});
    auto refused = api->unpair();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to disconnect account: Not allowed");
    // Unlike in pairing, a refusal here leaves the existing block message alone, and the 426
    // further down is likewise just reported as a failed disconnect.
    EXPECT_EQ(state->blocked_message(), "blocked installs can still unpair");
    EXPECT_FALSE(state->upgrade_required());

    service.script("DELETE", "/api/uploader/me", {Answer{426, "no json", {}, "text/plain"}});
    EXPECT_EQ(api->unpair().error(), "Failed to disconnect account: HTTP 426");

    service.script("DELETE", "/api/uploader/me", {Answer{401, ""}});
    // A 401 means that the service no longer accepts this token, which is treated as being
    // disconnected: the call succeeds and the token is dropped.
    EXPECT_TRUE(api->unpair().ok());
    EXPECT_FALSE(state->cached_token());
    // The four requests are those answered 204, 403, 426 and 401; the first call, made without a
    // token, sent none.
    EXPECT_EQ(service.count("/api/uploader/me"), 4u);
}

TEST_F(ApiClientTest, AccountNetworkErrors) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(fake_service::closed_port());
    ScopedEnv env("TARVIX_API_BASE_URL", dead);
    state->save_token("tok");
    auto api = client();
    EXPECT_EQ(api->start_pairing().error(),
              "Network error starting pairing: error sending request for url (" + dead + "/api/uploader/pair/start)");
    EXPECT_EQ(api->account_status().error(),
              "Network error contacting Tarvix: error sending request for url (" + dead + "/api/uploader/me)");
    EXPECT_EQ(api->unpair().error(),
              "Network error disconnecting account: error sending request for url (" + dead + "/api/uploader/me)");
    // The client was created before this change and still picks it up, so the base address is read
    // at the time of the call. A text that is no address fails before a connection is tried, and
    // the message then has no address in it.
    ScopedEnv bad("TARVIX_API_BASE_URL", "not a url");
    EXPECT_EQ(api->account_status().error(), "Network error contacting Tarvix: builder error");
}

// ---------------------------------------------------------------------------------------------
// Lobby scout

TEST_F(ApiClientTest, LobbyScoutRequestAndAnswers) {
    state->save_token("tok");
    LobbyScoutRequest request;
    request.region = 2;
    // One player without a party id and one with, so that the request body checked at the end
    // shows both null and a value.
    request.players = {replay_parser::LobbyPlayer{0, 0, "Alpha#1", std::nullopt, 1},
                       replay_parser::LobbyPlayer{5, 1, "Beta#2", "p1", 2}};

    const std::string hero = R"({"hero":"Li Li","gamesPlayed":3,"wins":2,"losses":1,"winRate":0.66,"mmr":2500})";
    const std::string rating = R"({"gameType":"Storm League","mmr":2400,"leagueTier":"gold","isCalibrating":false,)"
                               R"("gamesPlayed":10,"wins":6,"losses":4,"winRate":0.6})";
    // Follows the twelve fields in their order. It is what a player with just the required slot,
    // team, battletag and party size is expected to become.
    model::LobbyPlayerScout minimal{0, 1, "A#1", std::nullopt, 1, std::nullopt, 0, 0, 0, 0.0, {}, {}};
    model::LobbyPlayerScout rich = minimal;
    rich.hero = "Li Li";
    // The answer writes this rate as the integer 1. That is accepted for a fractional field,
    // whereas the count gamesPlayed is refused when it is written as 3.0.
    rich.winRate = 1.0;
    // The answer holds "SL" twice. In this map of modes the later entry wins, while a repeated
    // field of a player, such as "slot", makes the answer invalid.
    rich.ratingsByMode["SL"] = model::LobbyModeRating{"Storm League", 2400, "gold", false, 10, 6, 4, 0.6, {}};
    rich.topHeroes = {model::LobbyHeroStat{"Li Li", 3, 2, 1, 0.66, 2500}};

    // The default is the mode expected when the answer names none; an empty string sent by the
    // service is kept as it is.
    auto players = [](std::vector<model::LobbyPlayerScout> p, std::string mode = "Storm League") {
        LobbyScoutResponse r;
        r.recommendedMode = std::move(mode);
        r.players = std::move(p);
        return r;
    };
    const std::string invalid = "Invalid lobby scout response: error decoding response body";
    struct Case {
        std::string body;
        std::optional<LobbyScoutResponse> expected;  // none: the answer is invalid
    };
    // In the array form a player may stop after the party size, the fifth value, and the rest take
    // defaults. Three values are too few and thirteen are one too many. One bad player or rating
    // spoils the whole answer, so a caller does not get part of a lobby.
    const Case cases[] = {
        {"{}", players({})},
        {R"({"recommendedMode":"","players":[]})", players({}, "")},
        {R"({"recommendedMode":"ARAM","players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"region":9}]})",
         players({minimal}, "ARAM")},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"hero":"Li Li","winRate":1,)"
         R"("ratingsByMode":{"SL":{"gameType":"x","mmr":1,"leagueTier":"y","isCalibrating":true,"gamesPlayed":0,"wins":0,"losses":0,"winRate":0},"SL":)" +
             rating + R"(},"topHeroes":[)" + hero + "]}]}",
         players({rich})},
        {R"({"players":[[0,1,"A#1",null,1]]})", players({minimal})},
        {R"({"players":[[0,1,"A#1"]]})", std::nullopt},
        {R"({"players":[[0,1,"A#1",null,1,null,0,0,0,0,{},[],"extra"]]})", std::nullopt},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"topHeroes":[{"hero":"Li Li","gamesPlayed":3,"wins":2,"losses":1,"winRate":0.5}]}]})",
         std::nullopt},
        {R"({"players":null})", std::nullopt},
        {R"({"recommendedMode":null})", std::nullopt},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1"}]})", std::nullopt},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"gamesPlayed":3.0}]})", std::nullopt},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"gamesPlayed":-1}]})", std::nullopt},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"gamesPlayed":"3"}]})", std::nullopt},
        {R"({"players":[{"slot":0,"slot":0,"team":1,"battletag":"A#1","partySize":1}]})", std::nullopt},
        {R"({"players":[{"slot":0,"team":1,"battletag":"A#1","partySize":1,"ratingsByMode":{"SL":{"gameType":"x","mmr":null,"leagueTier":"y","isCalibrating":true,"gamesPlayed":0,"wins":0,"losses":0,"winRate":0}}}]})",
         std::nullopt},
        {"{} trailing", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        service.script("POST", "/api/players/lobby-scout", {Answer{200, c.body}});
        auto result = client()->lobby_scout(request);
        if (c.expected) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), *c.expected);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), invalid);
        }
    }
    const auto seen = service.requests("/api/players/lobby-scout");
    ASSERT_FALSE(seen.empty());
    // Compared as exact text, so the order of the fields and the written null are fixed as well.
    EXPECT_EQ(seen[0].body,
              R"({"region":2,"players":[{"slot":0,"team":0,"battletag":"Alpha#1","partyId":null,"partySize":1},)"
              R"({"slot":5,"team":1,"battletag":"Beta#2","partyId":"p1","partySize":2}]})");
    EXPECT_EQ(seen[0].header("x-uploader-client"), "tarvix-uploader");
    // A token was saved at the start, so this shows that the lobby lookup leaves it out.
    EXPECT_FALSE(seen[0].has_header("Authorization"));
}

TEST_F(ApiClientTest, LobbyScoutFailureTexts) {
    LobbyScoutRequest request;
    service.script("POST", "/api/players/lobby-scout", {Answer{404, "{}"}});
    EXPECT_EQ(client()->lobby_scout(request).error(),
              "Tarvix (" + url("/api/players/lobby-scout") + ") returned HTTP 404 Not Found");

    const std::string dead = "http://127.0.0.1:" + std::to_string(fake_service::closed_port());
    ScopedEnv env("TARVIX_API_BASE_URL", dead + "/");
    const std::string address = dead + "/api/players/lobby-scout";
    // The base address ends in a slash here, yet `address` has none doubled: the same trimming
    // applies to the request and to both places in the text.
    EXPECT_EQ(client()->lobby_scout(request).error(),
              "Network error contacting Tarvix (" + address + "): error sending request for url (" + address + ")");
}

// ---------------------------------------------------------------------------------------------
// Dry-run routing

TEST_F(ApiClientTest, DryRunKeepsAccountAndUploadCallsOffTheNetwork) {
    state->save_token("tok");
    // Has to come before `mock` is used, because this call is what creates it.
    auto api = client(/*dry_run=*/true);
    EXPECT_EQ(api->upload_replay(replay()).status, UploadStatus::success("mock"));
    EXPECT_EQ(api->check_hashes(Ids{"h"}, {}).existingHashes, std::set<std::string>{"h"});
    EXPECT_EQ(api->check_ids(Ids{"h2", "f-1"}), std::set<std::string>{"h2"});
    EXPECT_TRUE(api->account_status().value().paired);
    EXPECT_EQ(api->start_pairing().value().verifyCode, "ABC-123");
    EXPECT_TRUE(api->unpair().ok());
    // The six are upload, check_hashes, check_ids, account status, pairing and unpairing.
    // check_ids reaches the mock through its check_hashes, which is why it is counted.
    EXPECT_EQ(mock->calls.load(), 6);
    EXPECT_TRUE(service.requests().empty());

    service.script("GET", "/api/patch", {Answer{200, R"({"cutoffPolicy":null})"}});
    // The policy is fetched from the service even in a dry run. A null policy is a valid answer,
    // but it is not handed to the mock.
    EXPECT_FALSE(api->fetch_cutoff_policy().value());
    EXPECT_FALSE(mock->policy);
    service.script("GET", "/api/patch", {Answer{200, std::string(R"({"cutoffPolicy":)") + kPolicyJson + "}"}});
    EXPECT_EQ(api->fetch_cutoff_policy().value(), test_policy());
    // With a real policy the mock gets a copy of what the caller receives, so the dry run can
    // apply the same cut-off.
    EXPECT_EQ(mock->policy, test_policy());

    service.script("POST", "/api/players/lobby-scout", {Answer{200, "{}"}});
    EXPECT_TRUE(api->lobby_scout(LobbyScoutRequest{}).ok());
    EXPECT_EQ(service.count("/api/players/lobby-scout"), 1u);
    EXPECT_EQ(service.count("/api/patch"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Transport safety

TEST(HttpSafetyTest, LoopbackHosts) {
    // The whole 127.x.x.x range counts as loopback, as do ::1 with or without brackets and
    // "localhost" in either case. The other rows are near misses: too few parts, a part over 255,
    // a trailing dot, or a name that merely begins with 127.0.0.1.
    const std::pair<const char*, bool> cases[] = {
        {"localhost", true},  {"LOCALHOST", true},  {"127.0.0.1", true}, {"127.255.3.4", true},
        {"[::1]", true},      {"::1", true},        {"128.0.0.1", false}, {"127.0.0", false},
        {"127.0.0.256", false}, {"localhost.", false}, {"::ffff:127.0.0.1", false}, {"tarvix.gg", false}, {"127.0.0.1.evil.test", false},
    };
    for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

TEST(HttpSafetyTest, TokenNeverTravelsInClearAndRedirectsStayOnHttps) {
    FakeService service;
    HttpClient client;

    // An IPv4-mapped loopback address does not count as loopback here, and would still only reach
    // this machine if the refusal failed.
    HttpRequest secret =
        service_request("GET", "http://[::ffff:127.0.0.1]:" + std::to_string(service.port()) + "/api/patch");
    add_bearer(secret, "tok");
    auto refused = client.send(secret);
    ASSERT_TRUE(std::holds_alternative<TransportError>(refused));
    EXPECT_EQ(std::get<TransportError>(refused).kind, "refused to send the install token over plain http");
    EXPECT_THAT(std::get<TransportError>(refused).describe(), ::testing::EndsWith("/api/patch)"));
    // The refusal has to come before the connection, so the service must have seen nothing at this
    // point.
    EXPECT_TRUE(service.requests().empty());

    // The same request without the token goes out.
    service.script("GET", "/api/ping", {Answer{200, "pong", {}, "text/plain"}});
    auto plain = client.send(service_request("GET", service.base_url() + "/api/ping"));
    ASSERT_TRUE(std::holds_alternative<HttpResponse>(plain));
    EXPECT_EQ(std::get<HttpResponse>(plain).text(), "pong");

    service.script("GET", "/api/patch",
                   {Answer{302, "", {{"Location", service.base_url() + "/elsewhere"}}, "text/plain"}});
    // The target is the same plain-http service. Being on loopback lets the first request through,
    // but a redirect has to lead to https, and the count below shows that the target was not
    // asked.
    auto redirected = client.send(service_request("GET", service.base_url() + "/api/patch"));
    ASSERT_TRUE(std::holds_alternative<TransportError>(redirected));
    EXPECT_EQ(std::get<TransportError>(redirected).kind, "error following redirect");
    EXPECT_EQ(service.count("/elsewhere"), 0u);

    auto bad = client.send(service_request("GET", "ftp://127.0.0.1/x"));
    ASSERT_TRUE(std::holds_alternative<TransportError>(bad));
    EXPECT_EQ(std::get<TransportError>(bad).kind, "builder error");
}

TEST(HttpSafetyTest, FailedTransfersLogLibcurlsReasonBesideTheirOwnText) {
    const HttpClient client;
    const int closed = fake_service::closed_port();
    const std::string port = std::to_string(closed);
    const std::string dead = "http://127.0.0.1:" + port;
    struct Case {
        std::string name;
        std::optional<std::string> proxy;
        std::string url;
        bool stopped = false;
    };
    const std::vector<Case> cases = {
        {"refused", std::nullopt, dead + "/api/patch"},
        // The proxy is what refused: its address is in the reason, the service's is not reached.
        {"refused by the proxy", dead, "http://uploader.example/api/patch"},
        // A request the caller ended says nothing about the network.
        {"stopped", std::nullopt, dead + "/api/patch", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // http_proxy is in lower case because libcurl ignores the upper-case form for plain http.
        // The other variables are overridden so that the machine's own settings can neither add a
        // proxy nor exempt the target from this one.
        const ScopedEnv proxy("http_proxy", c.proxy);
        const ScopedEnv all_proxy("all_proxy", std::nullopt);
        const ScopedEnv no_proxy("no_proxy", std::nullopt);
        const ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
        // Has to exist before the request is sent, since the log lines are written during the
        // call.
        const test_support::LogCapture log;
        std::stop_source stop;
        if (c.stopped) stop.request_stop();

        const HttpResult result = client.send(service_request("GET", c.url), stop.get_token());
        ASSERT_TRUE(std::holds_alternative<TransportError>(result));
        const TransportError& error = std::get<TransportError>(result);
        // What the user is shown stays the client's own text.
        EXPECT_EQ(error.describe(), "error sending request for url (" + c.url + ")");
        const std::vector<std::string> lines = log.messages("tarvix_uploader_lib::tarvix_api");
        if (c.stopped) {
            EXPECT_EQ(error.reason, "");
            EXPECT_THAT(lines, ::testing::IsEmpty());
            continue;
        }
        EXPECT_THAT(error.reason, ::testing::StartsWith("Couldn't connect to server (curl error 7): "));
        EXPECT_THAT(error.reason, ::testing::HasSubstr("127.0.0.1 port " + port));
        // The log line joins the text the user sees with libcurl's reason, so the detail is in the
        // log although describe() leaves it out.
        EXPECT_THAT(lines, ::testing::ElementsAre("GET request failed: error sending request for url (" + c.url +
                                                  "): " + error.reason));
    }
}

/// `data` in the gzip format.
std::string gzip(std::string_view data) {
    // Zeroed because zlib reads the allocator pointers during initialisation and takes null as its
    // default allocator.
    z_stream z{};
    // 15 is the largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones, matching the "gzip" content encoding the answers declare.
    EXPECT_EQ(deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound() gives the largest size the result can have, so a single call with Z_FINISH is
    // enough and must return Z_STREAM_END.
    std::string out(deflateBound(&z, data.size()), '\0');
    // The cast is needed because zlib's input pointer is not const by default; deflate() does not
    // write to the input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer from the upper bound to the bytes actually written; the leftover zeros would
    // otherwise follow the gzip trailer.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(HttpSafetyTest, AnswersPastTheSizeCapAreDropped) {
    FakeService service;
    const HttpClient client;
    // Stays 4096 bytes below the cap, so this body is accepted both as it is and after unpacking.
    const std::string fitting(kMaxAnswerBytes - 4096, 'f');
    const std::string expanding = gzip(std::string(2 * kMaxAnswerBytes, '\0'));
    // Makes sure the packed body is far below the cap. Otherwise its row could pass because of the
    // size on the wire and would not show that the unpacked size is limited.
    ASSERT_LT(expanding.size(), kMaxAnswerBytes / 100);
    struct Case {
        const char* name;
        Answer answer;
        bool dropped;
    };
    const Case cases[] = {
        {"plain body past the cap", Answer{200, std::string(kMaxAnswerBytes + 1, 'x'), {}, "application/octet-stream"}, true},
        {"small gzip body expanding past the cap",
         Answer{200, expanding, {{"Content-Encoding", "gzip"}}, "application/octet-stream"}, true},
        {"error answer past the cap", Answer{500, std::string(kMaxAnswerBytes + 1, 'e'), {}, "application/octet-stream"}, true},
        {"body within the cap", Answer{200, fitting, {}, "application/octet-stream"}, false},
        {"gzip body within the cap", Answer{200, gzip(fitting), {{"Content-Encoding", "gzip"}}, "application/octet-stream"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.script("GET", "/api/patch", {c.answer});
        auto result = client.send(service_request("GET", service.base_url() + "/api/patch"));
        if (c.dropped) {
            ASSERT_TRUE(std::holds_alternative<TransportError>(result));
            EXPECT_EQ(std::get<TransportError>(result).describe(),
                      "response too large for url (" + service.base_url() + "/api/patch)");
        } else {
            ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
            const auto& response = std::get<HttpResponse>(result);
            EXPECT_TRUE(response.body_complete);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both large bodies on a
            // failure.
            EXPECT_TRUE(response.body == fitting);
        }
    }
}

TEST(HttpSafetyTest, BodyTextFollowsTheDeclaredCharset) {
    struct Case {
        std::optional<std::string> content_type;
        std::string body;
        std::string text;
    };
    // Without a usable charset the body is read as UTF-8, and a stray byte such as E9 becomes
    // U+FFFD. ISO-8859-1 is read as windows-1252, so 80 turns into the euro sign. UTF-16 without a
    // byte-order mark is taken as little-endian; FE FF makes it big-endian even when no type is
    // declared. The bodies with zero bytes need an explicit length.
    const Case cases[] = {
        {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
        {"application/json", "caf\xE9", "caf\xEF\xBF\xBD"},
        {"text/plain; charset=ISO-8859-1", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"text/plain;charset=\"windows-1252\"", "caf\xE9", "caf\xC3\xA9"},
        {"application/json; charset=utf-16", std::string("{\0}\0", 4), "{}"},
        {"text/plain; charset=no-such-charset", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"text/plain; charset=ISO-8859-1", "\xEF\xBB\xBF{}", "{}"},  // a byte-order mark decides
        {std::nullopt, "\xFE\xFF" + std::string("\0{\0}", 4), "{}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content_type.value_or("<none>") + " " + c.body);
        HttpResponse response;
        response.status = 200;
        if (c.content_type) response.headers.emplace_back("content-type", *c.content_type);
        response.body = c.body;
        EXPECT_EQ(response.text(), c.text);
    }
    HttpResponse cut;
    cut.body = "{\"status\":";
    // A body that was cut off gives no text at all, so a partial JSON answer is not mistaken for
    // what the service meant to say.
    cut.body_complete = false;
    EXPECT_EQ(cut.text(), "");
}

TEST(HttpSafetyTest, StatusReasonsAndLossyText) {
    EXPECT_EQ(status_with_reason(404), "404 Not Found");
    EXPECT_EQ(status_with_reason(429), "429 Too Many Requests");
    EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
    // One replacement character per broken sequence: the lone FF gives one, and the two bytes E2
    // 82, the start of a three-byte character, give one together and not two.
    EXPECT_EQ(util::utf8_lossy("ok \xC3\xA9 \xFF end \xE2\x82"), "ok \xC3\xA9 \xEF\xBF\xBD end \xEF\xBF\xBD");
}

}  // namespace
