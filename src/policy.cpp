/*
 * Judges single replays against a policy, names a policy by a version text and converts the record
 * to and from JSON. evaluate_policy makes the decision; its patch test goes through is_old_patch
 * to compare_patch_versions, which ranks the number lists that parse_version_parts extracts.
 * policy_version uses the record's own label or hashes a JSON object of the fields it counts as
 * deciding. The functions keep no state between calls, so they need no particular order.
 */
#include "policy.hpp"

#include <algorithm>
#include <charconv>

#include "replay_parser/maps.hpp"
#include "replay_parser/replay_parser.hpp"
#include "util/digest.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::policy {

// The version label stays unset here, so policy_version names this default by its hash. Changing
// the minimum patch, either list or the size limit changes that name; changing the window size or
// the rate does not.
CutoffPolicy default_cutoff_policy() {
    CutoffPolicy p;
    p.windowSize = 10;
    p.activeMajorPatch = "2.57.0";
    p.minMajorPatch = "2.55.4";
    // There is no 2.55.11; the order is part of the default policy's version text.
    p.allowedMajorPatches = {"2.57.0",  "2.55.17", "2.55.16", "2.55.15", "2.55.14",
                             "2.55.13", "2.55.12", "2.55.10", "2.55.9",  "2.55.4"};
    p.allowedGameTypes = {"Storm League", "Quick Match", "ARAM"};
    // 10,485,760 bytes; evaluate_policy compares with ">", so a file of exactly this size still
    // passes.
    p.maxFileSizeBytes = 10 * 1024 * 1024;
    p.uploadRatePerMinute = 50;
    p.maxClaimedToons = 10;
    return p;
}

json::Value strings_to_json(const std::vector<std::string>& texts) { return json::to_value(texts); }

std::string policy_version(const CutoffPolicy& policy) {
    if (policy.version) {
        const std::string_view label = util::trim_white_space(*policy.version);
        // A label of nothing but white space falls through to the hash, as if it were absent.
        if (!label.empty()) return std::string(label);
    }
    // A key renamed or a field added here gives every unlabelled policy a new version text, even
    // when its decisions stay the same. The lists are hashed in their given order, so reordering
    // one counts as a change too.
    const json::Value deciding = json::Object{
        {"minMajorPatch", policy.minMajorPatch},
        {"allowedMajorPatches", strings_to_json(policy.allowedMajorPatches)},
        {"allowedGameTypes", strings_to_json(policy.allowedGameTypes)},
        {"maxFileSizeBytes", policy.maxFileSizeBytes},
    };
    return "h:" + util::sha256_hex(json::write(deciding)).substr(0, 16);
}

// Splits at dots after cutting the text at its first dash. A segment that is no number is dropped
// rather than read as zero, so later parts move forward: "2.x.4" gives 2, 4. Empty text gives an
// empty list.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
    if (const auto dash = text.find('-'); dash != std::string_view::npos) text = text.substr(0, dash);
    // Trimming after the cut also removes the space before a dash, so the last number of "2.55.4
    // -ptr" is still read.
    text = util::trim_white_space(text);
    std::vector<std::uint64_t> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        std::string_view segment = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // std::from_chars takes no plus sign, so one is removed first: "+5" reads as 5, while
        // "++5" is dropped.
        if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
        std::uint64_t value = 0;
        const bool digits_only =
            !segment.empty() && segment.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits_only) {
            const auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), value);
            // A number beyond 64 bits makes std::from_chars report an error and is dropped like
            // any other unreadable segment.
            if (ec == std::errc{} && end == segment.data() + segment.size()) parts.push_back(value);
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The result describes b, not a, so the operands below are swapped: for "2.55.4" and "2.57.0" the
// second parts differ, 57 <=> 55 is computed and the answer is greater. Swapping them back would
// invert is_old_patch.
std::strong_ordering compare_patch_versions(std::string_view a, std::string_view b) {
    const auto pa = parse_version_parts(a);
    const auto pb = parse_version_parts(b);
    const std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        // A missing part counts as zero, so "2.55" and "2.55.0" tie in this loop and are separated
        // only by the last line.
        const std::uint64_t x = i < pa.size() ? pa[i] : 0;
        const std::uint64_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return y <=> x;
    }
    // No letter outside ASCII lower-cases into "p", "t" or "r", so ASCII lower-casing is exact here.
    const bool a_ptr = util::ascii_lower(a).find("ptr") != std::string::npos;
    const bool b_ptr = util::ascii_lower(b).find("ptr") != std::string::npos;
    // With equal numbers, the text that contains "ptr" ranks lower: "2.55.4-ptr" stands below
    // "2.55.4".
    if (a_ptr != b_ptr) return a_ptr ? std::strong_ordering::greater : std::strong_ordering::less;
    // As the last tie-break the text with more numeric parts ranks higher, so "2.55.0" stands
    // above "2.55".
    return pb.size() <=> pa.size();
}

// The list is checked first, so a listed patch is accepted even below the minimum. A patch equal
// to the minimum is not old. Text without any number ranks as zeros and is therefore old under the
// default minimum.
bool is_old_patch(std::string_view major_patch, const CutoffPolicy& policy) {
    const auto& allowed = policy.allowedMajorPatches;
    if (std::find(allowed.begin(), allowed.end(), major_patch) != allowed.end()) return false;
    // greater: the minimum ranks above the patch.
    return compare_patch_versions(major_patch, policy.minMajorPatch) == std::strong_ordering::greater;
}

// The first rule that matches gives the reason, so the order of the tests decides what is reported
// when several apply: an old patch without a winner yields OldPatch.
std::optional<model::SkipReason> evaluate_policy(const std::optional<replay_parser::ReplaySummary>& summary,
                                                 std::string_view map_name, std::uint64_t file_size,
                                                 const CutoffPolicy& policy) {
    using model::SkipReason;
    if (policy.maxFileSizeBytes != 0 && file_size > policy.maxFileSizeBytes) return SkipReason::TooLarge;
    if (!summary) {
        // Without a summary only the size and the map name can rule a replay out; otherwise it
        // counts as wanted.
        if (replay_parser::is_brawl_map(map_name)) return SkipReason::Brawl;
        return std::nullopt;
    }
    const std::string& game_type = summary->game_type;
    // These two modes are refused before the allowed list is looked at, so neither an empty list
    // nor an entry "Brawl" lets them in.
    if (game_type == "Unknown") return SkipReason::UnknownMode;
    if (game_type == "Brawl") return SkipReason::Brawl;
    if (!policy.allowedGameTypes.empty()) {
        bool allowed = false;
        for (const auto& t : policy.allowedGameTypes) {
            if (util::equals_ignore_ascii_case(game_type, t)) {
                allowed = true;
                break;
            }
        }
        if (!allowed) return SkipReason::DisallowedMode;
    }
    if (is_old_patch(summary->major_patch, policy)) return SkipReason::OldPatch;
    if (!summary->has_winner) return SkipReason::NoWinner;
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// JSON form

void read_json(const json::Value& value, CutoffPolicy& out) {
    // Reading into a local means `out` is replaced as a whole, with none of its earlier values
    // left over. A policy that omits allowedGameTypes or maxFileSizeBytes ends up with no mode
    // list and no size limit.
    CutoffPolicy p;  // missing optional keys keep these zero values, not the built-in default
    json::read_object(value, "struct CutoffPolicy",
                      {
                          json::field("windowSize", p.windowSize),
                          json::field("activeMajorPatch", p.activeMajorPatch),
                          json::field("minMajorPatch", p.minMajorPatch),
                          json::field("allowedMajorPatches", p.allowedMajorPatches),
                          json::field("allowedGameTypes", p.allowedGameTypes, json::kDefault),
                          json::field("maxFileSizeBytes", p.maxFileSizeBytes, json::kDefault),
                          json::field("uploadRatePerMinute", p.uploadRatePerMinute),
                          json::field("maxClaimedToons", p.maxClaimedToons),
                          json::field("version", p.version),
                          json::field("updatedAt", p.updatedAt),
                          json::field("lastFetchedTimestamp", p.lastFetchedTimestamp, json::kDefault),
                      },
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
    out = std::move(p);
}

// The keys have to match those in read_json, or a stored policy would not read back the same.
json::Value to_json(const CutoffPolicy& policy) {
    return json::Object{
        {"windowSize", policy.windowSize},
        {"activeMajorPatch", policy.activeMajorPatch},
        {"minMajorPatch", policy.minMajorPatch},
        {"allowedMajorPatches", strings_to_json(policy.allowedMajorPatches)},
        {"allowedGameTypes", strings_to_json(policy.allowedGameTypes)},
        {"maxFileSizeBytes", policy.maxFileSizeBytes},
        {"uploadRatePerMinute", json::to_value(policy.uploadRatePerMinute)},
        {"maxClaimedToons", json::to_value(policy.maxClaimedToons)},
        {"version", json::to_value(policy.version)},
        {"updatedAt", json::to_value(policy.updatedAt)},
        {"lastFetchedTimestamp", policy.lastFetchedTimestamp},
    };
}

}  // namespace tarvix_uploader_lib::policy
