// The shared records: their JSON forms in both directions, the reading of stored upload statuses
// in every shape written over time, the skip-reason conversions and the toon handle rules.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "model/model.hpp"

namespace tarvix_uploader_lib::model {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Adding the day to a nanosecond count gives a time point in nanoseconds, and the cast then brings
// it to the tick of util::SysTime. The 5ns case in UploadedAtHasAFractionOnlyWhenNeeded passes
// only if that tick is fine enough to keep single nanoseconds.
util::SysTime at(sys_days day, std::chrono::nanoseconds since_midnight = 0ns) {
    return std::chrono::time_point_cast<util::SysTime::duration>(day + since_midnight);
}

// The base instant, 2024-05-01T10:00:00Z. It falls on a whole second, so it is written without a
// fraction, and a test that wants one adds it, as in kMay1 + 120ms for ".120Z".
const util::SysTime kMay1 = at(sys_days{2024y / 5 / 1}, 10h);

/// The error text of reading `text` as T: the message with " at line 1 column {c}", where c is
/// the column of the last character of the `nth` occurrence of `anchor` (the whole text when the
/// anchor is empty).
std::string positioned(std::string_view message, std::string_view text, std::string_view anchor = {}, int nth = 1) {
    // The texts are one line long, so a 1-based column equals the count of bytes up to and
    // including that character. Starting from the full size makes the last byte of the text the
    // default position.
    std::size_t end = text.size();
    if (!anchor.empty()) {
        std::size_t pos = std::string_view::npos;
        // The first pass searches from offset 0 and later passes from one past the previous hit.
        // In {"id":"1","id":"2"} the anchor "id" with its quotes is found at offset 1, then at 10.
        // The anchor has to occur at least nth times, as pos is used below without a check.
        for (int i = 0; i < nth; ++i) pos = text.find(anchor, pos == std::string_view::npos ? 0 : pos + 1);
        // One past the anchor as a 0-based offset is the 1-based column of its last character. In
        // {"id":1} the anchor 1 sits at offset 6, so end is 7 and the expected text ends in
        // "column 7".
        end = pos + anchor.size();
    }
    // The line number is fixed at 1, so a case text that contains a line break would not fit this
    // helper.
    return std::string(message) + " at line 1 column " + std::to_string(end);
}

// Turns the outcome of a read into a plain string, so that a refusal can be compared with
// EXPECT_EQ and a wrongly accepted text shows up as a readable mismatch instead of ending the loop
// over the cases.
template <class T>
std::string read_error(std::string_view text) {
    // Only json::Error is caught. Any other exception type leaves the helper and fails the whole
    // test, which keeps an unrelated failure from passing as a refused text.
    try {
        (void)json::from_str<T>(text);
    } catch (const json::Error& e) {
        // what() is used here because it includes the position that positioned() builds. The
        // upload status test that reads from a parsed value compares message() instead, which has
        // no position.
        return e.what();
    }
    return "<read succeeded>";
}

/// A text a reader refuses, the message it gives, and where the message points (see positioned).
struct ReadErrorCase {
    // An owning string, because several cases join their text from parts at run time and a view of
    // that temporary would dangle.
    std::string text;
    // The message and the anchor are views, so they must refer to string literals or to other
    // storage that outlives the case list.
    std::string_view message;
    std::string_view anchor;  // the error points just past its end; empty: the whole text
    // Raised to 2 for duplicate fields, where the key has to be found a second time because the
    // error points at the repeated key and not at the first one.
    int nth = 1;
};

/// Each case's text is refused by T's reader with the case's message at the case's position.
template <class T>
void expect_read_errors(const std::vector<ReadErrorCase>& cases) {
    // EXPECT_EQ does not stop the loop, so one run reports each failing case, and the streamed
    // text tells which one it was.
    for (const ReadErrorCase& c : cases) {
        EXPECT_EQ(read_error<T>(c.text), positioned(c.message, c.text, c.anchor, c.nth)) << c.text;
    }
}

// ---------------------------------------------------------------------------------------------
// SkipReason

TEST(SkipReasonTest, TextsAreExactAndReadBack) {
    // The table drives four conversions per entry: reason to text, text to reason, and the same
    // two through JSON. A new reason needs a row here, since nothing in the test walks the enum by
    // itself.
    const std::vector<std::pair<SkipReason, std::string_view>> cases = {
        {SkipReason::Brawl, "brawl"},
        {SkipReason::OldPatch, "old_patch"},
        {SkipReason::ServerSkipped, "server_skipped"},
        {SkipReason::UnsupportedPatch, "unsupported_patch"},
        {SkipReason::UnknownMode, "unknown_mode"},
        {SkipReason::DisallowedMode, "disallowed_mode"},
        {SkipReason::NoWinner, "no_winner"},
        {SkipReason::TooLarge, "too_large"},
    };
    for (const auto& [reason, text] : cases) {
        EXPECT_EQ(skip_reason_text(reason), text);
        EXPECT_EQ(skip_reason_from_str(text), reason) << text;
        // The quotes are added by hand, which works because the reason texts hold no character
        // that JSON would escape.
        EXPECT_EQ(json::to_string(reason), "\"" + std::string(text) + "\"");
        EXPECT_EQ(json::from_str<SkipReason>("\"" + std::string(text) + "\""), reason);
    }
    // Near misses on the real texts: wrong case, a space at either end, a missing underscore. The
    // lookup neither trims nor folds case, and it answers nullopt rather than a default, which
    // leaves the choice of a fallback to the caller.
    for (std::string_view text : {"Brawl", " brawl", "brawl ", "", "TOO_LARGE", "oldpatch"}) {
        EXPECT_EQ(skip_reason_from_str(text), std::nullopt) << text;
    }
}

// Codes from the service are upper case and are matched after trimming, unlike the stored texts
// above. Whatever is not recognised, including a missing code and the lower-case too_large,
// becomes ServerSkipped instead of an error.
TEST(SkipReasonTest, FromServiceCode) {
    struct Case {
        std::optional<std::string_view> code;
        SkipReason expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, SkipReason::ServerSkipped},
        {"BRAWL", SkipReason::Brawl},
        {"UNSUPPORTED_PATCH", SkipReason::UnsupportedPatch},
        {"UNKNOWN_MODE", SkipReason::UnknownMode},
        {"DISALLOWED_MODE", SkipReason::DisallowedMode},
        {"NO_WINNER", SkipReason::NoWinner},
        {"  TOO_LARGE  ", SkipReason::TooLarge},
        {"\t\nNO_WINNER\r\n", SkipReason::NoWinner},
        {"\u00a0BRAWL\u3000", SkipReason::Brawl},  // Unicode white space is trimmed too
        {"too_large", SkipReason::ServerSkipped},
        {"OLD_PATCH", SkipReason::ServerSkipped},  // the service never makes a replay old_patch
        {"", SkipReason::ServerSkipped},
        {"BRAWL!", SkipReason::ServerSkipped},
    };
    for (const Case& c : cases) {
        // value_or only gives the failure text something to print for the case without a code. The
        // conversion itself receives the optional as it is.
        EXPECT_EQ(skip_reason_from_code(c.code), c.expected) << c.code.value_or("<none>");
    }
}

// ---------------------------------------------------------------------------------------------
// UploadStatus

TEST(UploadStatusTest, WrittenForm) {
    // The type comes first and the message second. Duplicate and InFlight carry no content and
    // write no message key at all, while Skipped stores its reason's text under the same key that
    // the other kinds use for free text. The Error case has quotes in its message to show that
    // they are escaped.
    const std::vector<std::pair<UploadStatus, std::string_view>> cases = {
        {UploadStatus::queued("Waiting"), R"({"type":"Queued","message":"Waiting"})"},
        {UploadStatus::duplicate(), R"({"type":"Duplicate"})"},
        {UploadStatus::in_flight(), R"({"type":"InFlight"})"},
        {UploadStatus::skipped(SkipReason::OldPatch), R"({"type":"Skipped","message":"old_patch"})"},
        {UploadStatus::skipped(SkipReason::TooLarge), R"({"type":"Skipped","message":"too_large"})"},
        {UploadStatus::rejected("Bad replay"), R"({"type":"Rejected","message":"Bad replay"})"},
        {UploadStatus::rate_limited("Slow down"), R"({"type":"RateLimited","message":"Slow down"})"},
        {UploadStatus::unauthorized("No token"), R"({"type":"Unauthorized","message":"No token"})"},
        {UploadStatus::forbidden("Blocked"), R"({"type":"Forbidden","message":"Blocked"})"},
        {UploadStatus::error("Timed \"out\""), R"({"type":"Error","message":"Timed \"out\""})"},
        {UploadStatus::success(""), R"({"type":"Success","message":""})"},
        {UploadStatus::unreadable("Not a replay"), R"({"type":"Unreadable","message":"Not a replay"})"},
    };
    for (const auto& [status, text] : cases) {
        // The status is written once through the value tree and once directly. The two results
        // must be the same text, down to the order of the members.
        EXPECT_EQ(json::write(serialize_upload_status(status)), text);
        EXPECT_EQ(json::to_string(status), text);
        // Every written form reads back as the same status.
        EXPECT_EQ(json::from_str<UploadStatus>(text), status) << text;
    }
}

// Two statuses are equal when both kind and content match: the same message under Error and
// Rejected differs, and so do two Skipped statuses with different reasons. with_message builds a
// status from a kind and a text and decides by the kind what happens to the text.
TEST(UploadStatusTest, KindsCarryOnlyTheirOwnContent) {
    EXPECT_EQ(UploadStatus::skipped(SkipReason::Brawl).skip_reason(), SkipReason::Brawl);
    // Asking a status of another kind for its skip reason is allowed and gives nullopt.
    EXPECT_EQ(UploadStatus::error("x").skip_reason(), std::nullopt);
    EXPECT_NE(UploadStatus::skipped(SkipReason::Brawl), UploadStatus::skipped(SkipReason::NoWinner));
    EXPECT_NE(UploadStatus::error("a"), UploadStatus::error("b"));
    EXPECT_NE(UploadStatus::error("a"), UploadStatus::rejected("a"));
    // Duplicate has no content, so the text is dropped. If it were kept, this status would no
    // longer equal one made by duplicate().
    EXPECT_EQ(UploadStatus::with_message(UploadStatusKind::Duplicate, "ignored"), UploadStatus::duplicate());
    EXPECT_EQ(UploadStatus::with_message(UploadStatusKind::Success, "ok"), UploadStatus::success("ok"));
    // For Skipped the text is read as a reason, so "no_winner" becomes NoWinner. A text that names
    // no reason, such as "whatever" in the next check, falls back to OldPatch and not to
    // ServerSkipped, the fallback used for service codes.
    EXPECT_EQ(UploadStatus::with_message(UploadStatusKind::Skipped, "no_winner"),
              UploadStatus::skipped(SkipReason::NoWinner));
    EXPECT_EQ(UploadStatus::with_message(UploadStatusKind::Skipped, "whatever"),
              UploadStatus::skipped(SkipReason::OldPatch));
    EXPECT_EQ(upload_status_type_name(UploadStatusKind::RateLimited), "RateLimited");
}

// Reading is lenient about the message and strict about the type. A message of an unexpected shape
// gives a default, which is OldPatch for Skipped and an empty text for Error, so that one odd
// entry does not make a stored history unreadable.
TEST(UploadStatusTest, ReadsEveryStoredShape) {
    // An object as a Skipped message counts only if it has exactly one member, named after a
    // reason, with the value null. So {"too_large":null} gives TooLarge, while the value 1, a
    // second member or an unknown name gives OldPatch. For Error, an object is searched for a text
    // member called message, so {"message":{"message":"boom"}} yields "boom".
    const std::vector<std::pair<std::string_view, UploadStatus>> cases = {
        // bare texts
        {R"("Success")", UploadStatus::success("")},
        {R"("Skipped")", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"("InFlight")", UploadStatus::in_flight()},
        // Skipped: the reason comes from the message value
        {R"({"type":"Skipped","message":"brawl"})", UploadStatus::skipped(SkipReason::Brawl)},
        {R"({"type":"Skipped","message":"Brawl"})", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"({"type":"Skipped","message":{"too_large":null}})", UploadStatus::skipped(SkipReason::TooLarge)},
        {R"({"type":"Skipped","message":{"too_large":1}})", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"({"type":"Skipped","message":{"too_large":null,"brawl":null}})", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"({"type":"Skipped","message":{"nope":null}})", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"({"type":"Skipped","message":null})", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"({"type":"Skipped","message":7})", UploadStatus::skipped(SkipReason::OldPatch)},
        {R"({"type":"Skipped"})", UploadStatus::skipped(SkipReason::OldPatch)},
        // message texts of every other shape
        {R"({"type":"Error","message":{"message":"boom"}})", UploadStatus::error("boom")},
        {R"({"type":"Error","message":{"message":5}})", UploadStatus::error("")},
        {R"({"type":"Error","message":42})", UploadStatus::error("")},
        {R"({"type":"Error","message":true})", UploadStatus::error("")},
        {R"({"type":"Error","message":["a"]})", UploadStatus::error("")},
        {R"({"type":"Error","message":null})", UploadStatus::error("")},
        {R"({"type":"Error"})", UploadStatus::error("")},
        // kinds without content ignore the message; unknown members are ignored
        {R"({"type":"Duplicate","message":"already known"})", UploadStatus::duplicate()},
        {R"({"message":"slow","type":"RateLimited","extra":[1,2]})", UploadStatus::rate_limited("slow")},
    };
    for (const auto& [text, expected] : cases) {
        // from_str reads from text and visit_raw_upload_status from an already parsed value. Both
        // entry points must agree on each shape.
        EXPECT_EQ(json::from_str<UploadStatus>(text), expected) << text;
        EXPECT_EQ(visit_raw_upload_status(json::parse(text)), expected) << text;
    }
}

// There are two kinds of failure. A text or an object with a text type has a valid shape, so a
// wrong name is reported with the name itself. Other shapes, among them a repeated key, a missing
// or numeric type, an array and a bare number, give the general message that names no type.
TEST(UploadStatusTest, UnreadableShapesAndUnknownTypesFail) {
    constexpr std::string_view kNoMatch = "data did not match any variant of untagged enum RawUploadStatus";
    // The type name is matched without trimming, which is why the message for " Success" holds two
    // spaces: one ends the fixed part, the other belongs to the text. The repeated keys are
    // noticed only if json::parse keeps both members in the value instead of merging them.
    const std::vector<std::pair<std::string_view, std::string>> cases = {
        {R"({"type":"success"})", "unknown upload status type: success"},
        {R"("queued")", "unknown upload status type: queued"},
        {R"(" Success")", "unknown upload status type:  Success"},
        {R"({"type":"Success","type":"Error"})", std::string(kNoMatch)},
        {R"({"type":"Error","message":"a","message":"b"})", std::string(kNoMatch)},
        {R"({"type":5,"message":"x"})", std::string(kNoMatch)},
        {R"({"message":"x"})", std::string(kNoMatch)},
        {R"(["Success","x"])", std::string(kNoMatch)},
        {"5", std::string(kNoMatch)},
        {"null", std::string(kNoMatch)},
    };
    for (const auto& [text, message] : cases) {
        try {
            (void)visit_raw_upload_status(json::parse(text));
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << "read succeeded: " << text;
        } catch (const json::Error& e) {
            // message() leaves out any position. The value has already been parsed here, so the
            // check is on the wording alone.
            EXPECT_EQ(e.message(), message) << text;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// UploadResult

UploadResult full_result() {
    // A record with every optional set, mostly to distinct values, so that two swapped members
    // would show up in the written form. It has to stay in step with kFullResultJson, which spells
    // out the same record.
    UploadResult r;
    r.id = "7d1c";
    r.file_name = "Cursed Hollow.StormReplay";
    r.file_hash = "ab12";
    r.fingerprint = "fp-1";
    r.tarvix_status = UploadStatus::success("Uploaded");
    r.map_name = "Cursed Hollow";
    r.game_result = "Storm League (2.55)";
    r.game_length_secs = 1234;
    r.player_hero = "Jaina";
    // Set to false on purpose. The written form must contain "player_winner":false, so the writer
    // has to test whether the optional holds a value and not whether that value is true.
    r.player_winner = false;
    r.uploaded_at = kMay1 + 120ms;
    r.batch_mode = true;
    return r;
}

// The written form of full_result(), with members in the order in which they are written. The
// third piece uses the delimiter R"x( because the text "Storm League (2.55)" contains a closing
// bracket followed by a quote, which would end a plain raw string early. The history page test
// embeds this text as well.
constexpr std::string_view kFullResultJson =
    R"({"id":"7d1c","file_name":"Cursed Hollow.StormReplay","file_hash":"ab12","fingerprint":"fp-1",)"
    R"("tarvix_status":{"type":"Success","message":"Uploaded"},"map_name":"Cursed Hollow",)"
    R"x("game_result":"Storm League (2.55)","game_length_secs":1234,"player_hero":"Jaina",)x"
    R"("player_winner":false,"uploaded_at":"2024-05-01T10:00:00.120Z","batch_mode":true})";

TEST(UploadResultTest, WrittenForm) {
    EXPECT_EQ(json::write(serialize_upload_result(full_result())), kFullResultJson);
    EXPECT_EQ(json::to_string(full_result()), kFullResultJson);

    // Absent fingerprint, length, hero and winner are left out; absent map and result are null.
    UploadResult bare;
    bare.id = "1";
    bare.file_name = "a.StormReplay";
    bare.file_hash = "";
    bare.tarvix_status = UploadStatus::duplicate();
    bare.uploaded_at = kMay1;
    // batch_mode is not set above but is still written, so this also pins its default of false.
    EXPECT_EQ(json::to_string(bare),
              R"({"id":"1","file_name":"a.StormReplay","file_hash":"","tarvix_status":{"type":"Duplicate"},)"
              R"("map_name":null,"game_result":null,"uploaded_at":"2024-05-01T10:00:00Z","batch_mode":false})");
}

// The fraction is written with 3, 6 or 9 digits, the shortest of these that holds the value
// exactly: 120ms gives .120, 1us gives .000001 and 5ns gives .000000005. A whole second has
// neither a point nor digits.
TEST(UploadResultTest, UploadedAtHasAFractionOnlyWhenNeeded) {
    // The offsets stay below one second, so the part up to 10:00:00 is the same in each case. The
    // last one is a single nanosecond short of the next second and would expose rounding.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string_view>> cases = {
        {0ns, "2024-05-01T10:00:00Z"},
        {120ms, "2024-05-01T10:00:00.120Z"},
        {1us, "2024-05-01T10:00:00.000001Z"},
        {5ns, "2024-05-01T10:00:00.000000005Z"},
        {999'999'999ns, "2024-05-01T10:00:00.999999999Z"},
    };
    for (const auto& [fraction, text] : cases) {
        UploadResult r = full_result();
        r.uploaded_at = kMay1 + fraction;
        const json::Value v = serialize_upload_result(r);
        // find() is followed without a check, which relies on uploaded_at being a required member
        // that the writer puts into the value.
        EXPECT_EQ(v.find("uploaded_at")->string(), text);
        // and reads back to the same instant
        EXPECT_EQ(json::from_value<UploadResult>(v).uploaded_at, r.uploaded_at) << text;
    }
}

// A stored result may be an object or an array. Objects are matched by name, arrays by position in
// the order of the written members, so the place of a member in the record is part of the stored
// format and cannot be changed freely.
TEST(UploadResultTest, ReadsObjectsAndArrays) {
    UploadResult bare;
    bare.id = "1";
    bare.file_name = "a";
    bare.file_hash = "h";
    bare.tarvix_status = UploadStatus::skipped(SkipReason::Brawl);
    bare.uploaded_at = kMay1;

    UploadResult shifted = bare;  // "+02:00" is converted to UTC
    // The text 10:00:00.5+02:00 is local time two hours ahead of UTC, so the instant is
    // 08:00:00.5Z, which is kMay1 minus 2h plus 500ms. It also shows that a fraction of one digit
    // is accepted on reading.
    shifted.uploaded_at = kMay1 - 2h + 500ms;

    const std::vector<std::pair<std::string_view, UploadResult>> cases = {
        {kFullResultJson, full_result()},
        // any member order; unknown members ignored; null and missing optionals; no batch_mode
        {R"({"uploaded_at":"2024-05-01T10:00:00Z","x":{"y":[1]},"tarvix_status":{"type":"Skipped","message":"brawl"},)"
         R"("file_hash":"h","fingerprint":null,"map_name":null,"player_winner":null,"file_name":"a","id":"1"})",
         bare},
        {R"({"id":"1","file_name":"a","file_hash":"h","tarvix_status":{"type":"Skipped","message":"brawl"},)"
         R"("uploaded_at":"2024-05-01T10:00:00.5+02:00","batch_mode":false})",
         shifted},
        // array forms: eleven values (batch_mode false) or twelve
        {R"(["1","a","h",null,{"type":"Skipped","message":"brawl"},null,null,null,null,null,"2024-05-01T10:00:00Z"])",
         bare},
        {R"(["1","a","h",null,"Skipped",null,null,null,null,null,"2024-05-01T10:00:00Z",true])",
         [] {
             // The lambda is called on the spot to build a record that differs from bare in two
             // ways: the status is the bare text "Skipped", which reads as OldPatch, and the
             // twelfth value sets batch_mode to true.
             UploadResult r;
             r.id = "1";
             r.file_name = "a";
             r.file_hash = "h";
             r.tarvix_status = UploadStatus::skipped(SkipReason::OldPatch);
             r.uploaded_at = kMay1;
             r.batch_mode = true;
             return r;
         }()},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json::from_str<UploadResult>(text), expected) << text;
    }
}

TEST(UploadResultTest, ReadErrorsNameTheFieldAndPosition) {
    // These two members are valid and are joined into the cases below, so that each object lacks
    // or breaks just the one thing it is meant to test.
    const std::string status = R"("tarvix_status":"Success")";
    const std::string when = R"("uploaded_at":"2024-05-01T10:00:00Z")";
    // The anchor shows when a problem is noticed. A missing field is known only at the closing
    // brace, so it points at the end of the text. A repeated key is refused as soon as it is read
    // a second time, before missing fields are looked for. A wrong value stops the read right
    // after that value. 4294967296 is one above the largest u32, and ten array values are one too
    // few because only batch_mode may be left off.
    const std::vector<ReadErrorCase> cases = {
        {R"({"file_name":"a","file_hash":"h",)" + status + "," + when + "}", "missing field `id`", {}},
        {R"({"id":"1","file_hash":"h",)" + status + "," + when + "}", "missing field `file_name`", {}},
        {R"({"id":"1","file_name":"a",)" + status + "," + when + "}", "missing field `file_hash`", {}},
        {R"({"id":"1","file_name":"a","file_hash":"h",)" + when + "}", "missing field `tarvix_status`", {}},
        {R"({"id":"1","file_name":"a","file_hash":"h",)" + status + "}", "missing field `uploaded_at`", {}},
        {R"({"id":"1","id":"2"})", "duplicate field `id`", R"("id")", 2},
        {R"({"batch_mode":true,"batch_mode":false})", "duplicate field `batch_mode`", R"("batch_mode")", 2},
        {R"({"id":"1","file_name":"a","file_hash":"h","tarvix_status":{"type":"success"},)" + when + "}",
         "unknown upload status type: success", R"({"type":"success"})"},
        {R"({"id":"1","file_name":"a","file_hash":"h","tarvix_status":7,)" + when + "}",
         "data did not match any variant of untagged enum RawUploadStatus", ":7"},
        {R"({"id":1})", "invalid type: integer `1`, expected a string", "1"},
        {R"({"game_length_secs":"5"})", "invalid type: string \"5\", expected u32", R"("5")"},
        {R"({"game_length_secs":-1})", "invalid value: integer `-1`, expected u32", "-1"},
        {R"({"game_length_secs":4294967296})", "invalid value: integer `4294967296`, expected u32", "4294967296"},
        {R"({"player_winner":"yes"})", "invalid type: string \"yes\", expected a boolean", R"("yes")"},
        {R"({"uploaded_at":5})", "invalid type: integer `5`, expected a formatted date and time string or a unix timestamp",
         "5"},
        {R"({"uploaded_at":"yesterday"})", "invalid value: string \"yesterday\", expected an RFC 3339 date and time",
         R"("yesterday")"},
        {R"(["1","a","h",null,"Success",null,null,null,null,null])",
         "invalid length 10, expected struct UploadResult with 12 elements", {}},
        {R"("entry")", "invalid type: string \"entry\", expected struct UploadResult", {}},
    };
    expect_read_errors<UploadResult>(cases);
    // A thirteenth value is refused as well.
    EXPECT_NE(read_error<UploadResult>(
                  R"(["1","a","h",null,"Success",null,null,null,null,null,"2024-05-01T10:00:00Z",true,1])"),
              "<read succeeded>");
}

// ---------------------------------------------------------------------------------------------
// Progress payloads

TEST(PayloadTest, WrittenForms) {
    // The payloads are filled by position, so the order of the arguments has to follow the order
    // in which the members are declared.
    EXPECT_EQ(json::to_string(UploadProgressPayload{"id-1", "a.StormReplay", "uploading_tarvix", 60}),
              R"({"id":"id-1","file_name":"a.StormReplay","stage":"uploading_tarvix","progress":60})");
    // The size of 5,000,000,000 is above the 32-bit limit of 4,294,967,295, so a narrower member
    // or writer would change the number.
    EXPECT_EQ(json::to_string(ReplayDetectedPayload{"id-2", "/r/1-Hero-1-2/a.StormReplay", "a.StormReplay",
                                                    5'000'000'000ULL, kMay1 + 1ms}),
              R"({"id":"id-2","file_path":"/r/1-Hero-1-2/a.StormReplay","file_name":"a.StormReplay",)"
              R"("file_size":5000000000,"detected_at":"2024-05-01T10:00:00.001Z"})");
}

// ---------------------------------------------------------------------------------------------
// Lobby records

LobbyHeroStat jaina() { return {"Jaina", 10, 6, 4, 0.6, 2500}; }

// Returns a fresh record per call, so tests can alter their copy, for example by clearing
// topHeroes, without affecting others. The win rate is given as a number and agrees with the
// counts: 30 of 50 is 0.6.
LobbyModeRating storm_league() {
    return {"Storm League", 2600, "Diamond 3", false, 50, 30, 20, 0.6, {jaina()}};
}

TEST(LobbyTest, WrittenForms) {
    // Filled by position. Many neighbouring members are integers, so a member added or moved in
    // the record could shift values without a compile error; the exact texts below would then
    // reveal it.
    LobbyPlayerScout known{1, 0, "Alpha#1234", "party-1", 2, "Jaina", 100, 55, 45, 0.55,
                           {{"Storm League", storm_league()}}, {jaina()}};
    // Party and hero are both absent here, yet they are written differently: partyId stays as
    // null, while hero is left out.
    LobbyPlayerScout unknown{2, 1, "Beta#42", std::nullopt, 1, std::nullopt, 0, 0, 0, 0.0, {}, {}};

    // The expected texts are nested like the records: the hero text goes into the rating text, and
    // both go into the player text. The keys of the lobby records are in camelCase, unlike the
    // snake_case keys of upload results.
    const std::string hero = R"({"hero":"Jaina","gamesPlayed":10,"wins":6,"losses":4,"winRate":0.6,"mmr":2500})";
    const std::string rating = R"({"gameType":"Storm League","mmr":2600,"leagueTier":"Diamond 3","isCalibrating":false,)"
                               R"("gamesPlayed":50,"wins":30,"losses":20,"winRate":0.6,"topHeroes":[)" + hero + "]}";
    const std::string known_json = R"({"slot":1,"team":0,"battletag":"Alpha#1234","partyId":"party-1","partySize":2,)"
                                   R"("hero":"Jaina","gamesPlayed":100,"wins":55,"losses":45,"winRate":0.55,)"
                                   R"("ratingsByMode":{"Storm League":)" + rating + R"(},"topHeroes":[)" + hero + "]}";
    // No hero key, a null party.
    const std::string unknown_json = R"({"slot":2,"team":1,"battletag":"Beta#42","partyId":null,"partySize":1,)"
                                     R"("gamesPlayed":0,"wins":0,"losses":0,"winRate":0.0,"ratingsByMode":{},"topHeroes":[]})";
    // Checked from the innermost record outwards, so a wrong hero text shows up in the smallest
    // comparison first.
    EXPECT_EQ(json::to_string(jaina()), hero);
    EXPECT_EQ(json::to_string(storm_league()), rating);
    EXPECT_EQ(json::to_string(known), known_json);
    EXPECT_EQ(json::to_string(unknown), unknown_json);
    // What is written reads back unchanged.
    EXPECT_EQ(json::from_str<LobbyPlayerScout>(known_json), known);
    EXPECT_EQ(json::from_str<LobbyPlayerScout>(unknown_json), unknown);

    // A win rate that is not a finite number is written as null.
    for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        // JSON has no form for NaN or infinity, so writing the number as it is would give a text
        // that parsers refuse.
        LobbyHeroStat s = jaina();
        s.winRate = rate;
        // The temporary value lives until the end of the full expression, so what find() points to
        // is still valid while write() runs. Splitting this line and keeping only the pointer
        // would leave it dangling.
        EXPECT_EQ(json::write(*json::to_value(s).find("winRate")), "null");
    }

    // detectedMode and gameMap are not set in this first round and their keys are missing from the
    // text, whereas the absent error is written as null.
    ActiveLobby lobby;
    lobby.lobbyHash = "abc";
    lobby.region = 2;
    lobby.detectedAt = kMay1;
    lobby.source = "live";
    lobby.recommendedMode = "Storm League";
    lobby.players = {unknown};
    lobby.loading = true;
    EXPECT_EQ(json::to_string(lobby),
              R"({"lobbyHash":"abc","region":2,"detectedAt":"2024-05-01T10:00:00Z","source":"live",)"
              R"("recommendedMode":"Storm League","players":[)" + unknown_json + R"(],"loading":true,"error":null})");
    // Second round on the same object: the two optional texts now appear between recommendedMode
    // and players, the emptied list is written as [], and error holds a text.
    lobby.detectedMode = "Quick Match";
    lobby.gameMap = "Towers of Doom";
    lobby.players.clear();
    lobby.loading = false;
    lobby.error = "Live lobby scout failed";
    EXPECT_EQ(json::to_string(lobby),
              R"({"lobbyHash":"abc","region":2,"detectedAt":"2024-05-01T10:00:00Z","source":"live",)"
              R"("recommendedMode":"Storm League","detectedMode":"Quick Match","gameMap":"Towers of Doom",)"
              R"("players":[],"loading":false,"error":"Live lobby scout failed"})");
}

// slot, team, battletag and partySize must be present, as the ReadErrors test confirms for two of
// them. The remaining members take defaults when they are missing: no party, no hero, zero counts,
// empty lists.
TEST(LobbyTest, ReadsServiceAnswersWithDefaults) {
    LobbyPlayerScout minimal{3, 1, "Gamma#7", std::nullopt, 1, std::nullopt, 0, 0, 0, 0.0, {}, {}};
    LobbyPlayerScout with_party = minimal;
    with_party.partyId = "party-2";
    with_party.hero = "Muradin";
    // The matching texts give the rate as the integer 1, so a whole number must be accepted where
    // a floating-point value is expected.
    with_party.winRate = 1.0;

    LobbyModeRating no_heroes = storm_league();
    no_heroes.topHeroes.clear();
    LobbyPlayerScout later_mode_wins = minimal;
    // The first entry for this mode in the text has a hero list and the second has none. Expecting
    // an empty list proves that the second entry replaces the first completely and is not merged
    // into it.
    later_mode_wins.ratingsByMode = {{"Storm League", no_heroes}};

    // In the array form values can be dropped only from the end. partyId stands before the
    // required partySize, so it needs an explicit null, and [3,1,"Gamma#7",null,1] is the shortest
    // array tested that is accepted.
    const std::vector<std::pair<std::string, LobbyPlayerScout>> players = {
        {R"({"slot":3,"team":1,"battletag":"Gamma#7","partySize":1})", minimal},
        {R"({"slot":3,"team":1,"battletag":"Gamma#7","partyId":null,"hero":null,"partySize":1,"unknown":{"a":[]}})",
         minimal},
        {R"({"slot":3,"team":1,"battletag":"Gamma#7","partyId":"party-2","partySize":1,"hero":"Muradin","winRate":1})",
         with_party},
        // array form: everything from hero on may be left off, partyId may not
        {R"([3,1,"Gamma#7",null,1])", minimal},
        {R"([3,1,"Gamma#7","party-2",1,"Muradin",0,0,0,1])", with_party},
        // a mode named twice keeps its last value
        {R"({"slot":3,"team":1,"battletag":"Gamma#7","partySize":1,"ratingsByMode":{"Storm League":)" +
             json::to_string(storm_league()) + R"(,"Storm League":)" +
             R"({"gameType":"Storm League","mmr":2600,"leagueTier":"Diamond 3","isCalibrating":false,)"
             R"("gamesPlayed":50,"wins":30,"losses":20,"winRate":0.6}}})",
         later_mode_wins},
    };
    for (const auto& [text, expected] : players) {
        EXPECT_EQ(json::from_str<LobbyPlayerScout>(text), expected) << text;
    }

    // Eight of nine values: topHeroes is last and may be left off, which gives an empty list.
    EXPECT_EQ(json::from_str<LobbyModeRating>(
                  R"(["Storm League",2600,"Diamond 3",false,50,30,20,0.6])"),
              no_heroes);
    EXPECT_EQ(json::from_str<LobbyHeroStat>(R"(["Jaina",10,6,4,0.6,2500])"), jaina());
    // The members come in reverse order. The rating is signed, so -5 is valid, while the counts
    // are unsigned.
    EXPECT_EQ(json::from_str<LobbyHeroStat>(R"({"mmr":-5,"winRate":0,"losses":0,"wins":0,"gamesPlayed":0,"hero":""})"),
              (LobbyHeroStat{"", 0, 0, 0, 0.0, -5}));
}

// A default covers a missing member but not an explicit null: gamesPlayed may be left out, yet
// null is refused for it, and the same goes for topHeroes. Only the optional members partyId and
// hero take null.
TEST(LobbyTest, ReadErrors) {
    // 256 is one above the largest u8, and the reader refuses it instead of wrapping to 0. In the
    // same way 1.5 is not cut to 1 for a count, and a number inside quotes is not converted.
    const std::vector<ReadErrorCase> players = {
        {R"({"slot":3,"team":1,"battletag":"G#7"})", "missing field `partySize`", {}},
        {R"({"team":1,"battletag":"G#7","partySize":1})", "missing field `slot`", {}},
        {R"({"slot":3,"team":1,"battletag":"G#7","partySize":1,"gamesPlayed":null})",
         "invalid type: null, expected u32", "null"},
        {R"({"slot":3,"team":1,"battletag":"G#7","partySize":1,"topHeroes":null})",
         "invalid type: null, expected a sequence", "null"},
        {R"({"slot":256,"team":1,"battletag":"G#7","partySize":1})", "invalid value: integer `256`, expected u8", "256"},
        {R"({"slot":3,"team":1,"battletag":"G#7","partySize":1,"wins":1.5})",
         "invalid type: floating point `1.5`, expected u32", "1.5"},
        {R"({"slot":3,"team":1,"battletag":"G#7","partySize":"1"})", "invalid type: string \"1\", expected u8", R"("1")"},
        {R"({"slot":3,"slot":3})", "duplicate field `slot`", R"("slot")", 2},
        {R"([3,1,"G#7"])", "invalid length 3, expected struct LobbyPlayerScout with 12 elements", {}},
    };
    expect_read_errors<LobbyPlayerScout>(players);
    // 2147483648 is one above the largest i32. The array has seven values and fails because
    // winRate, the eighth, is required; the length in the message still counts the optional ninth.
    const std::vector<ReadErrorCase> ratings = {
        {R"({"gameType":"QM","leagueTier":"","isCalibrating":true,"gamesPlayed":1,"wins":1,"losses":0,"winRate":1})",
         "missing field `mmr`", {}},
        {R"({"gameType":"QM","mmr":2147483648})", "invalid value: integer `2147483648`, expected i32", "2147483648"},
        {R"(["QM",1,"",true,1,1,0])", "invalid length 7, expected struct LobbyModeRating with 9 elements", {}},
    };
    expect_read_errors<LobbyModeRating>(ratings);
    // A hero record has no optional members, so both the object without mmr and the array with
    // five of six values are refused.
    const std::vector<ReadErrorCase> heroes = {
        {R"({"hero":"Jaina","gamesPlayed":1,"wins":1,"losses":0,"winRate":1})", "missing field `mmr`", {}},
        {R"(["Jaina",1,1,0,1])", "invalid length 5, expected struct LobbyHeroStat with 6 elements", {}},
    };
    expect_read_errors<LobbyHeroStat>(heroes);
}

// ---------------------------------------------------------------------------------------------
// Account records

TEST(AccountTest, WrittenForms) {
    // A default-made status is the answer for an install that is not paired. Absent texts are
    // written as null and lists as [], but maxClaimedToons is left out until it has a value.
    AccountStatus not_paired;
    EXPECT_EQ(json::to_string(not_paired),
              R"({"paired":false,"installId":null,"standing":null,"acceptedUploads":0,"maskedEmail":null,)"
              R"("subscriptionStatus":null,"linkedBattletags":[],"unlinkedDiscoveredCount":0,"claimedToons":[],)"
              R"("claimedToonsCount":0,"effectiveClaimedToonsCount":0})");

    // Filled by position. The counts near the end are 3, 2, 1 and 10, all different, so a swap
    // between them would change the text. The second toon has neither region nor battletag, and
    // both keys are still written, as null.
    AccountStatus paired{true,
                         "install-1",
                         "trusted",
                         12,
                         "j***@example.com",
                         "pro",
                         {{"Alpha#1234", 2, true}},
                         3,
                         {{"2-Hero-1-111", 2, "Alpha#1234"}, {"1-Hero-1-5", std::nullopt, std::nullopt}},
                         2,
                         1,
                         10};
    EXPECT_EQ(json::to_string(paired),
              R"({"paired":true,"installId":"install-1","standing":"trusted","acceptedUploads":12,)"
              R"("maskedEmail":"j***@example.com","subscriptionStatus":"pro",)"
              R"("linkedBattletags":[{"battletag":"Alpha#1234","region":2,"isPrimary":true}],)"
              R"("unlinkedDiscoveredCount":3,"claimedToons":[{"handle":"2-Hero-1-111","region":2,"battletag":"Alpha#1234"},)"
              R"({"handle":"1-Hero-1-5","region":null,"battletag":null}],"claimedToonsCount":2,)"
              R"("effectiveClaimedToonsCount":1,"maxClaimedToons":10})");

    // Five different numbers, again so that two swapped members cannot go unnoticed.
    EXPECT_EQ(json::to_string(ToonLimitExceeded{12, 3, 14, 10, 4}),
              R"({"localCount":12,"serverClaimedCount":3,"projectedCount":14,"maxAllowed":10,"pausedFoldersCount":4})");
    // The expiry is a plain number of milliseconds and not a date text like the instants in the
    // other records. The value does not fit into 32 bits.
    EXPECT_EQ(json::to_string(PairingChallenge{"ABCD-1234", "https://example.test/claim", 1'714'557'600'000ULL}),
              R"({"verifyCode":"ABCD-1234","claimUrl":"https://example.test/claim","expiresAtMs":1714557600000})");
}

TEST(AccountTest, ReadsSummaries) {
    // The order differs from the declared one and x is unknown, which shows that objects are
    // matched by name and that extra members from the service do no harm.
    EXPECT_EQ(json::from_str<LinkedBattletagSummary>(R"({"isPrimary":false,"region":1,"battletag":"A#1","x":null})"),
              (LinkedBattletagSummary{"A#1", 1, false}));
    EXPECT_EQ(json::from_str<LinkedBattletagSummary>(R"(["A#1",3,true])"), (LinkedBattletagSummary{"A#1", 3, true}));
    // A missing region or battletag reads the same as null. Only handle is required.
    EXPECT_EQ(json::from_str<ClaimedToonSummary>(R"({"handle":"1-Hero-1-5"})"),
              (ClaimedToonSummary{"1-Hero-1-5", std::nullopt, std::nullopt}));
    EXPECT_EQ(json::from_str<ClaimedToonSummary>(R"({"handle":"1-Hero-1-5","region":null,"battletag":"B#2"})"),
              (ClaimedToonSummary{"1-Hero-1-5", std::nullopt, "B#2"}));
    // The array form is stricter than the object form: the last value has to be given as null, and
    // the one-value array among the errors below is refused although its object counterpart reads
    // fine.
    EXPECT_EQ(json::from_str<ClaimedToonSummary>(R"(["1-Hero-1-5",1,null])"),
              (ClaimedToonSummary{"1-Hero-1-5", 1, std::nullopt}));

    // None of the three members is optional, so null is refused for battletag, and a region of 300
    // does not fit the u8 limit of 255.
    const std::vector<ReadErrorCase> linked = {
        {R"({"battletag":"A#1","region":1})", "missing field `isPrimary`", {}},
        {R"({"battletag":null,"region":1,"isPrimary":true})", "invalid type: null, expected a string", "null"},
        {R"({"battletag":"A#1","region":300,"isPrimary":true})", "invalid value: integer `300`, expected u8", "300"},
    };
    expect_read_errors<LinkedBattletagSummary>(linked);
    const std::vector<ReadErrorCase> claimed = {
        {R"({"region":1})", "missing field `handle`", {}},
        {R"({"handle":null})", "invalid type: null, expected a string", "null"},
        {R"(["1-Hero-1-5"])", "invalid length 1, expected struct ClaimedToonSummary with 3 elements", {}},
    };
    expect_read_errors<ClaimedToonSummary>(claimed);
}

// ---------------------------------------------------------------------------------------------
// Update records

TEST(UpdateTest, WrittenForms) {
    using R = UpdateWaitReason;
    // The reason member selects the variant and is written first, followed by the data of that
    // variant, if it has any. The tag values use hyphens while the data members use underscores. A
    // tag cannot be derived from the C++ name, as GameRunning is written "qirn-running", so the
    // texts are spelled out here.
    const std::vector<std::pair<R, std::string_view>> reasons = {
        {R{R::Postponed{1'714'557'600'000ULL}}, R"({"reason":"postponed","until_ms":1714557600000})"},
        {R{R::GameRunning{}}, R"({"reason":"qirn-running"})"},
        {R{R::ScanActive{}}, R"({"reason":"scan-active"})"},
        {R{R::UploadsActive{}}, R"({"reason":"uploads-active"})"},
        {R{R::LiveMatchActive{}}, R"({"reason":"live-match-active"})"},
        {R{R::QuietPeriod{120}}, R"({"reason":"quiet-period","remaining_secs":120})"},
        {R{R::DryRun{}}, R"({"reason":"dry-run"})"},
        {R{R::ReadyToInstall{}}, R"({"reason":"ready-to-install"})"},
    };
    for (const auto& [reason, text] : reasons) EXPECT_EQ(json::to_string(reason), text);

    using S = UpdateStatus;
    // Works like the wait reasons, with status as the selecting member. Ready is listed twice
    // because waiting_on is left out when nothing is awaited and otherwise holds a complete wait
    // reason with its own reason member.
    const std::vector<std::pair<S, std::string_view>> statuses = {
        {S{S::Idle{}}, R"({"status":"idle"})"},
        {S{S::Checking{}}, R"({"status":"checking"})"},
        {S{S::UpToDate{"0.4.0"}}, R"({"status":"up-to-date","current":"0.4.0"})"},
        {S{S::Available{"0.5.0", "https://example.test/u.exe"}},
         R"({"status":"available","version":"0.5.0","url":"https://example.test/u.exe"})"},
        {S{S::Downloading{"0.5.0"}}, R"({"status":"downloading","version":"0.5.0"})"},
        {S{S::Ready{"0.5.0", std::nullopt}}, R"({"status":"ready","version":"0.5.0"})"},
        {S{S::Ready{"0.5.0", R{R::QuietPeriod{42}}}},
         R"({"status":"ready","version":"0.5.0","waiting_on":{"reason":"quiet-period","remaining_secs":42}})"},
        {S{S::Installing{"0.5.0"}}, R"({"status":"installing","version":"0.5.0"})"},
        {S{S::Error{"Signature check failed"}}, R"({"status":"error","message":"Signature check failed"})"},
    };
    for (const auto& [status, text] : statuses) EXPECT_EQ(json::to_string(status), text);

    // The status becomes a nested object under phase and is not merged into the response. The
    // version appears twice because the response and UpToDate each hold their own copy.
    EXPECT_EQ(json::to_string(UpdateCheckResponse{"0.4.0", S{S::UpToDate{"0.4.0"}}}),
              R"({"current_version":"0.4.0","phase":{"status":"up-to-date","current":"0.4.0"}})");
}

// ---------------------------------------------------------------------------------------------
// History records

TEST(HistoryTest, ReadsQueriesInBothForms) {
    // Both {} and [] are complete queries: offset 0, limit 20, the tab all and no search text. The
    // array order is offset, limit, tab, search, and it may stop after any value, so [40] changes
    // the offset alone. A limit of 0 is kept and not replaced by the default, and 4294967295 is
    // the largest offset a u32 can hold.
    const std::vector<std::pair<std::string_view, HistoryQuery>> cases = {
        {"{}", {0, 20, HistoryTab::All, std::nullopt}},
        {"[]", {0, 20, HistoryTab::All, std::nullopt}},
        {"[40]", {40, 20, HistoryTab::All, std::nullopt}},
        {R"([40,10,"failed","jaina"])", {40, 10, HistoryTab::Failed, "jaina"}},
        {R"([0,5,"duplicate",null])", {0, 5, HistoryTab::Duplicate, std::nullopt}},
        {R"({"tab":"skipped","search":null,"other":1})", {0, 20, HistoryTab::Skipped, std::nullopt}},
        {R"({"search":"","limit":0,"offset":4294967295,"tab":"success"})", {4294967295U, 0, HistoryTab::Success, ""}},
        {R"({"tab":"all"})", {0, 20, HistoryTab::All, std::nullopt}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json::from_str<HistoryQuery>(text), expected) << text;
    }
}

// The defaults apply to missing members only. A value that is present but wrong is refused and
// does not fall back, so a mistyped tab cannot quietly turn into all.
TEST(HistoryTest, QueryErrors) {
    // Tab names are compared exactly, so "All" is unknown, and the message lists the accepted
    // names in their fixed order. The last case breaks the fourth array value, showing that array
    // values get the same type checks as named members.
    const std::vector<ReadErrorCase> cases = {
        {R"({"tab":"pending"})",
         "unknown variant `pending`, expected one of `all`, `success`, `duplicate`, `skipped`, `failed`",
         R"("pending")"},
        {R"({"tab":"All"})", "unknown variant `All`, expected one of `all`, `success`, `duplicate`, `skipped`, `failed`",
         R"("All")"},
        {R"({"search":5})", "invalid type: integer `5`, expected a string", "5"},
        {R"({"offset":-1})", "invalid value: integer `-1`, expected u32", "-1"},
        {R"({"limit":1,"limit":2})", "duplicate field `limit`", R"("limit")", 2},
        {R"([0,20,"all",7])", "invalid type: integer `7`, expected a string", "7"},
    };
    expect_read_errors<HistoryQuery>(cases);
    // A fifth element is refused.
    EXPECT_NE(read_error<HistoryQuery>(R"([0,20,"all",null,1])"), "<read succeeded>");
}

// An entry inside a page is written just as it is on its own, which is why the text of the full
// result can be inserted unchanged.
TEST(HistoryTest, WrittenForms) {
    HistoryPage page;
    page.items = {full_result()};
    // The total is independent of the items: the page holds one entry and reports 31, so the
    // writer must not use the size of the list.
    page.total = 31;
    EXPECT_EQ(json::to_string(page), R"({"items":[)" + std::string(kFullResultJson) + R"(],"total":31})");
    EXPECT_EQ(json::to_string(HistoryPage{}), R"({"items":[],"total":0})");
    // The last number is the largest 64-bit unsigned value, 2^64 - 1. Passing through a signed
    // integer or a double would change its digits.
    EXPECT_EQ(json::to_string(UploadStats{10, 6, 2, 1, 1, 18'446'744'073'709'551'615ULL}),
              R"({"total":10,"successful":6,"failed":2,"duplicates":1,"skipped":1,"today":18446744073709551615})");
}

// ---------------------------------------------------------------------------------------------
// Toon handles and the file hash

TEST(ToonTest, FolderNames) {
    // The accepted form is one region digit from 1 to 5, then -Hero-, then two numbers of ASCII
    // digits joined by a hyphen, with at least one digit each and nothing after them. The limit of
    // 32 bytes covers the whole name: the prefix 2-Hero-1- takes 9, which leaves 23 digits, and a
    // 24th makes the name invalid.
    const std::vector<std::pair<std::string_view, bool>> cases = {
        {"1-Hero-1-1234567", true},
        {"5-Hero-2-7", true},
        {"2-Hero-1-00000000000000000000000", true},  // exactly 32 bytes
        {"2-Hero-1-000000000000000000000000", false},  // 33 bytes
        {"6-Hero-1-1", false},
        {"0-Hero-1-1", false},
        {"1-hero-1-1", false},
        {"1-HERO-1-1", false},
        {"1-Hero-1-", false},
        {"1-Hero--1", false},
        {"1-Hero-1-1-2", false},
        {"1-Hero-1", false},
        {"12-Hero-1-1", false},
        {"-Hero-1-1", false},
        {"1-Hero-a-1", false},
        {"1-Hero-1-1a", false},
        {"1-Hero-1-\xd9\xa3", false},  // a non-ASCII digit
        {"1-Hero-1- 1", false},
        {"", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(is_toon_folder_name(name), expected) << name;
    }
}

// The path is searched from its start for the first component that is a toon folder name as a
// whole, so x1-Hero-1-1 does not count. The component may stand anywhere, even alone, and no
// particular parent folder is needed.
TEST(ToonTest, FromPath) {
    // Both slash and backslash separate components, even mixed in one path. On POSIX systems
    // std::filesystem treats a backslash as an ordinary character, so the function cannot rely on
    // its splitting alone. Doubled separators do no harm, and the invalid UTF-8 byte in /bad\xff
    // must not keep a later component from being found.
    const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
        {"/home/u/Accounts/12345/2-Hero-1-111/Replays/Multiplayer/a.StormReplay", "2-Hero-1-111"},
        {R"(C:\Users\u\Documents\Accounts\1\1-Hero-1-5\Replays\Multiplayer\a.StormReplay)", "1-Hero-1-5"},
        {R"(C:/mixed\Accounts/1\3-Hero-2-9/Replays)", "3-Hero-2-9"},
        {"/a/1-Hero-1-1/b/2-Hero-1-2/c", "1-Hero-1-1"},  // the first toon folder wins
        {"//double//5-Hero-1-77//", "5-Hero-1-77"},
        {"1-Hero-1-1", "1-Hero-1-1"},
        {"/a/1-hero-1-1/b", std::nullopt},
        {"/a/x1-Hero-1-1/b", std::nullopt},
        {"/a/b/c.StormReplay", std::nullopt},
        {"", std::nullopt},
        {"/bad\xff/4-Hero-1-4/x", "4-Hero-1-4"},
    };
    for (const auto& [path, expected] : cases) {
        // The view is copied into a std::string first, so on POSIX systems its bytes reach the
        // path unchanged, including the \xff.
        EXPECT_EQ(toon_from_path(std::filesystem::path(std::string(path))), expected) << path;
    }
}

// Each byte becomes two lower-case digits, giving 64 characters for the 32 bytes of a SHA-256
// digest. The digest of "abc" contains the byte 01, so a conversion that drops leading zeros would
// come out too short.
TEST(DigestTest, Sha256HexIsLowerCaseHex) {
    EXPECT_EQ(sha256_hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A default-made view has a null data pointer and size 0, so the function must cope with input
    // that has no buffer behind it.
    EXPECT_EQ(sha256_hex(std::string_view()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace tarvix_uploader_lib::model
