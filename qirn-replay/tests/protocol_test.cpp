/*
 * Checks how parse_protocol_json turns a JSON protocol description into ProtocolData. Accepted
 * texts are compared with a value built in C++, rejected ones with the full message, line and
 * column of the fault. doc writes the text and with_types the matching value, so their constants
 * must stay equal. For rejected texts, at_end_of derives the expected position from a piece of the
 * text, and fault_of supplies the message actually thrown.
 */
#include "qirn_replay/protocol.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.hpp"

namespace qirn_replay {
namespace {

/// A document with every key, the given type list and tracker events, the rest empty.
std::string doc(const std::string& typeinfos, const std::string& tracker = "[]", const std::string& extra = "") {
    // extra lands between the last value and the closing brace, so it has to bring its own leading
    // comma. No line breaks are added, which at_end_of depends on.
    return "{\"build\":1234,\"typeinfos\":" + typeinfos +
           ",\"replay_header_typeid\":1,\"game_details_typeid\":2,\"replay_initdata_typeid\":3,"
           "\"game_eventid_typeid\":4,\"message_eventid_typeid\":5,\"tracker_eventid_typeid\":6,"
           "\"svaruint32_typeid\":7,\"replay_userid_typeid\":8,\"game_event_types\":[],"
           "\"message_event_types\":[],\"tracker_event_types\":" +
           tracker + extra + "}";
}

// Build 1234 and the type ids 1 to 8 repeat what doc writes; a change in one place needs the same
// change in the other.
ProtocolData with_types(std::vector<TypeInfo> types, std::vector<EventTypeEntry> tracker = {}) {
    ProtocolData p;
    p.build = 1234;
    p.typeinfos = std::move(types);
    p.replay_header_typeid = 1;
    p.game_details_typeid = 2;
    p.replay_initdata_typeid = 3;
    p.game_eventid_typeid = 4;
    p.message_eventid_typeid = 5;
    p.tracker_eventid_typeid = 6;
    p.svaruint32_typeid = 7;
    p.replay_userid_typeid = 8;
    p.tracker_event_types = std::move(tracker);
    return p;
}

// nullopt means that the text was accepted. Exceptions other than json::Error are not caught and
// fail the test.
std::optional<std::string> fault_of(const std::string& text) {
    try {
        (void)parse_protocol_json(text);
        return std::nullopt;
    } catch (const json::Error& e) {
        return std::string(e.what());
    }
}

/// The expected fault: `message` reported at the last character of `needle` (its only occurrence).
std::string at_end_of(const std::string& text, const std::string& needle, const std::string& message) {
    const auto pos = text.find(needle);
    EXPECT_NE(pos, std::string::npos) << needle;
    // A second occurrence would leave the expected column ambiguous, so a needle needs enough
    // context to be unique in the whole document, including the keys that doc adds.
    EXPECT_EQ(text.find(needle, pos + 1), std::string::npos) << needle << " occurs twice";
    // Columns count from 1, so the zero-based start plus the length is the column of the last
    // character. In {"build":1.0} the needle 1.0 starts at position 9, which gives column 12.
    return message + " at line 1 column " + std::to_string(pos + needle.size());
}

TEST(ProtocolReader, ReadsEveryKindAndBothRecordForms) {
    struct Accepted {
        const char* name;
        std::string text;
        ProtocolData expected;
    };
    const auto S = [](std::vector<StructField> f) { return TypeInfo::struct_type(std::move(f)); };
    // The first case uses the ends of the ranges: offset -2^63, member tag -2^31, event id 2^32 -
    // 1. In array form the position replaces the key, and the records differ: a struct member is
    // name, type id, tag, but a choice alternative is tag, name, type id. So ["m_a",0,-1] has tag
    // -1 and [1,"m_b",0] has tag 1.
    const Accepted cases[] = {
        {"every kind",
         doc(R"([{"t":"int","d":[-9223372036854775808,64]},{"t":"array","d":[[16,0],0]},{"t":"bitarray","d":[0,9]},)"
             R"({"t":"blob","d":[40,0]},{"t":"bool"},{"t":"choice","d":[[0,2],[{"tag":0,"name":"m_a","typeid":0},)"
             R"({"tag":3,"name":"m_b","typeid":4}]]},{"t":"fourcc"},{"t":"null"},{"t":"optional","d":14},)"
             R"({"t":"real32"},{"t":"real64"},{"t":"struct","d":[{"name":"__parent","typeid":0,"tag":0},)"
             R"({"name":"m_x","typeid":1,"tag":-2147483648}]}])",
             R"([[1,11,"NNet.Replay.Tracker.SUnitBornEvent"],[4294967295,0,""]])"),
         with_types({TypeInfo::int_type({INT64_MIN, 64}), TypeInfo::array_type({16, 0}, 0),
                     TypeInfo::bitarray_type({0, 9}), TypeInfo::blob_type({40, 0}), TypeInfo::plain(TypeKind::Bool),
                     TypeInfo::choice_type({0, 2}, {{0, "m_a", 0}, {3, "m_b", 4}}), TypeInfo::plain(TypeKind::Fourcc),
                     TypeInfo::plain(TypeKind::Null), TypeInfo::optional_type(14), TypeInfo::plain(TypeKind::Real32),
                     TypeInfo::plain(TypeKind::Real64), S({{"__parent", 0, 0}, {"m_x", 1, INT32_MIN}})},
                    {{1, 11, "NNet.Replay.Tracker.SUnitBornEvent"}, {4294967295U, 0, ""}})},
        {"content-free kinds with a null content, any key order, unknown keys skipped",
         doc(R"([{"d":null,"t":"bool"},{"x":[1,{"y":2}],"t":"null","z":3},{"d":[0,7],"t":"int"},{"t":"struct","d":[]}])",
             "[]", R"(,"comment":{"a":[1,2]})"),
         with_types({TypeInfo::plain(TypeKind::Bool), TypeInfo::plain(TypeKind::Null), TypeInfo::int_type({0, 7}),
                     S({})})},
        {"records as arrays of their values",
         doc(R"([["int",[0,7]],["bool",null],["struct",[["m_a",0,-1]]],{"t":"choice","d":[[0,2],[[1,"m_b",0]]]}])"),
         with_types({TypeInfo::int_type({0, 7}), TypeInfo::plain(TypeKind::Bool), S({{"m_a", 0, -1}}),
                     TypeInfo::choice_type({0, 2}, {{1, "m_b", 0}})})},
        {"member keys in any order",
         doc(R"([{"t":"struct","d":[{"tag":2,"typeid":7,"name":"m_z","other":null}]}])"),
         with_types({S({{"m_z", 7, 2}})})},
        {"type ids are not checked against the list", doc(R"([{"t":"optional","d":99}])"),
         with_types({TypeInfo::optional_type(99)})},
        {"whitespace between tokens",
         " {\n\t\"build\" : 1234 ,\r\n\"typeinfos\":[ {\"t\" :\"bool\"} ]," +
             doc("[]").substr(doc("[]").find("\"replay_header_typeid")) + " \n",
         with_types({TypeInfo::plain(TypeKind::Bool)})},
        {"the document as an array of its values",
         R"([1234,[{"t":"bool"}],1,2,3,4,5,6,7,8,[],[],[[2,0,"e"]]])",
         with_types({TypeInfo::plain(TypeKind::Bool)}, {{2, 0, "e"}})},
    };
    for (const Accepted& c : cases) {
        try {
            // The error is caught inside the loop, so it is reported with its case name and the
            // remaining cases still run.
            EXPECT_EQ(parse_protocol_json(c.text), c.expected) << c.name;
        } catch (const json::Error& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
    }
}

TEST(ProtocolReader, RejectsMalformedDocumentsWithTheirFault) {
    struct Rejected {
        const char* name;
        std::string text;
        std::string fault;
    };
    // The whole message is compared, so adding or reordering kinds in the parser's list changes
    // this text as well.
    const std::string kinds =
        "`int`, `array`, `bitarray`, `blob`, `bool`, `choice`, `fourcc`, `null`, `optional`, `real32`, `real64`, "
        "`struct`";
    std::vector<Rejected> cases;
    const auto add = [&](const char* name, std::string text, const std::string& needle, const std::string& message) {
        // Computed before text is moved into the case, as the move could leave an empty string to
        // search.
        std::string fault = at_end_of(text, needle, message);
        cases.push_back({name, std::move(text), std::move(fault)});
    };
    const auto add_types = [&](const char* name, const std::string& types, const std::string& needle,
                               const std::string& message) { add(name, doc(types), needle, message); };

    // The accepted cases show that such a kind may omit d or set it to null; an actual value, even
    // 0, is refused.
    add_types("content-free kind with a content", R"([{"t":"bool","d":0}])", R"("d":0)",
              "invalid type: integer `0`, expected unit variant TypeInfo::Bool");
    add_types("kind with content but no d", R"([{"t":"int"}])", R"({"t":"int"})", "missing field `d`");
    add_types("no t", R"([{"d":[0,7]}])", R"({"d":[0,7]})", "missing field `t`");
    // A repeated key is reported at the key itself, before its value is read, so the needle stops
    // after the second "t".
    add_types("t given twice", R"([{"t":"int","t":"int"}])", R"({"t":"int","t")", "duplicate field `t`");
    add_types("d given twice", R"([{"t":"int","d":[0,7],"d":[0,7]}])", R"([0,7],"d")", "duplicate field `d`");
    add_types("kind in capitals", R"([{"t":"Int","d":[0,7]}])", R"("t":"Int")",
              "unknown variant `Int`, expected one of " + kinds);
    add_types("kind that is no text", R"([{"t":5}])", R"("t":5)",
              "invalid type: integer `5`, expected variant identifier");
    // This is 2^63, one more than a signed 64-bit integer can hold.
    add_types("offset above the signed range", R"([{"t":"int","d":[9223372036854775808,64]}])",
              "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64");
    add_types("negative bits", R"([{"t":"int","d":[0,-1]}])", "-1", "invalid value: integer `-1`, expected u32");
    add_types("fractional bits", R"([{"t":"int","d":[0,1.5]}])", "1.5",
              "invalid type: floating point `1.5`, expected u32");
    // With t first, the kind is known while d is read, so the third number is refused as soon as
    // it is met.
    add_types("bounds of three numbers", R"([{"t":"int","d":[0,7,1]}])", "[0,7,1",
              "trailing characters");
    add_types("bounds of one number", R"([{"t":"int","d":[0]}])", "[0]",
              "invalid length 1, expected a tuple of size 2");
    // With d ahead of t, the content has to be held until the kind is known. The same three
    // numbers then give a length error, at the closing brace of the entry.
    add_types("held content of three numbers", R"([{"d":[0,7,1],"t":"int"}])", R"("t":"int"})",
              "invalid length 3, expected 2 elements in sequence");
    // The fault lies in d but shows only once t has been read, so the column is that of the kind,
    // and the key q is not reached.
    add_types("held content that is wrong, reported after the kind", R"([{"d":"x","t":"int","q":1}])", R"("t":"int")",
              "invalid type: string \"x\", expected a tuple of size 2");
    add_types("array content of one element", R"([{"t":"array","d":[[0,3]]}])", "[[0,3]]",
              "invalid length 1, expected tuple variant TypeInfo::Array with 2 elements");
    add_types("choice content that is no array", R"([{"t":"choice","d":7}])", R"("d":7)",
              "invalid type: integer `7`, expected tuple variant TypeInfo::Choice");
    // Choice tags are unsigned and struct member tags signed: a member may have tag -2147483648,
    // as accepted above, while -1 is refused here.
    add_types("choice alternative with tag -1", R"([{"t":"choice","d":[[0,2],[{"tag":-1,"name":"a","typeid":0}]]}])",
              R"("tag":-1)", "invalid value: integer `-1`, expected u32");
    add_types("optional of type id -1", R"([{"t":"optional","d":-1}])", R"("d":-1)",
              "invalid value: integer `-1`, expected u32");
    add_types("struct member without a tag", R"([{"t":"struct","d":[{"name":"a","typeid":1}]}])",
              R"({"name":"a","typeid":1})", "missing field `tag`");
    // Records in array form need the exact number of values. Too few is a length error at the
    // closing bracket; too many is reported at the first extra value.
    add_types("struct member given as two values", R"([{"t":"struct","d":[["a",1]]}])", R"(["a",1])",
              "invalid length 2, expected struct StructField with 3 elements");
    add_types("struct member given as four values", R"([{"t":"struct","d":[["a",1,0,9]]}])", R"(["a",1,0,9)",
              "trailing characters");
    add_types("choice alternative given as two values", R"([{"t":"choice","d":[[0,2],[[0,"a"]]]}])", R"([0,"a"])",
              "invalid length 2, expected struct ChoiceField with 3 elements");
    add_types("struct member tag beyond 32 bits", R"([{"t":"struct","d":[{"name":"a","typeid":1,"tag":2147483648}]}])",
              "2147483648", "invalid value: integer `2147483648`, expected i32");
    add_types("type entry of the kind alone", R"([["bool"]])", R"(["bool"])",
              "invalid length 1, expected adjacently tagged enum TypeInfo");
    add_types("type entry that is a number", R"([5])", "[5", "invalid type: integer `5`, expected adjacently tagged enum TypeInfo");
    add("event row of two elements", doc("[]", "[[1,2]]"), "[1,2]", "invalid length 2, expected a tuple of size 3");
    add("event row of four elements", doc("[]", R"([[1,2,"a",4]])"), R"([[1,2,"a",4)", "trailing characters");
    // This is 2^32, one above the largest id, 4294967295, which the accepted cases contain.
    add("event id above 32 bits", doc("[]", R"([[4294967296,2,"a"]])"), "4294967296",
        "invalid value: integer `4294967296`, expected u32");

    std::string no_messages = doc("[]");
    // The 25 characters are the key with its quotes, the colon, the empty array and the comma.
    // Taking the comma too keeps the JSON valid, so only the missing key is at fault.
    no_messages.replace(no_messages.find(R"("message_event_types":[],)"), 25, "");
    // With the whole text as needle the column is that of the closing brace, since a missing key
    // is certain only when the object ends.
    add("document without message_event_types", no_messages, no_messages, "missing field `message_event_types`");
    // Cuts the 13 characters of "build":1234, that follow the opening brace.
    std::string no_build = doc("[]").replace(1, 13, "");
    add("document without build", no_build, no_build, "missing field `build`");
    // The comma in the needle tells this key from the first build, which follows the opening
    // brace.
    add("build given twice", doc("[]", "[]", R"(,"build":5)"), R"(,"build")", "duplicate field `build`");
    // A whole number written with a fraction still counts as floating point and is not converted.
    add("build with a fraction", R"({"build":1.0})", "1.0", "invalid type: floating point `1.0`, expected u32");
    add("build of -1", R"({"build":-1})", "-1", "invalid value: integer `-1`, expected u32");
    add("document as an array of twelve values", R"([1,[],1,2,3,4,5,6,7,8,[],[]])", R"([1,[],1,2,3,4,5,6,7,8,[],[]])",
        "invalid length 12, expected struct ProtocolData with 13 elements");
    add("text after the document", doc("[]") + " x", " x", "trailing characters");

    for (const Rejected& c : cases) {
        // An accepted text becomes "(accepted)", so a missing fault fails with a readable
        // comparison and no empty optional is read.
        EXPECT_EQ(fault_of(c.text).value_or("(accepted)"), c.fault) << c.name;
    }
}

TEST(ProtocolReader, ReportsTheLineOfAFault) {
    const std::string text = "{\n\"build\":\n-1}";
    EXPECT_EQ(fault_of(text).value_or(""), "invalid value: integer `-1`, expected u32 at line 3 column 2");
}

TEST(ProtocolReader, KindNamesAreTheDocumentNames) {
    // These must be the same strings that t takes in a document, or the printed kind would not
    // match the one that was parsed.
    EXPECT_EQ(type_kind_name(TypeKind::Int), "int");
    EXPECT_EQ(type_kind_name(TypeKind::Real64), "real64");
    EXPECT_EQ(type_kind_name(TypeKind::Struct), "struct");
}

}  // namespace
}  // namespace qirn_replay
