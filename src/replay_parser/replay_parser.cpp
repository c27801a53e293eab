/*
 * Decodes a replay's header, details and init data, reduces them to a ReplaySummary and maps that
 * summary to and from JSON. The parse functions run through decode_and_summarize, which opens the
 * archive, turns the three sections into JSON values and passes them to summarize_replay. A
 * ReplayError from the archive, header or details is rethrown as a ParseError naming that stage,
 * while one from the init data only leaves it null. The summary-only path converts fewer members,
 * so a member newly read by summarize_replay must also be kept by the two filters, or the two
 * paths would give different summaries.
 */
#include "replay_parser/replay_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "json/debug_text.hpp"
#include "logging.hpp"
#include "replay_parser/json_fields.hpp"
#include "replay_parser/maps.hpp"
#include "util/digest.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::replay_parser";
/// Windows file time (100 ns units since 1601-01-01) of the Unix epoch.
constexpr std::int64_t kUnixEpochFileTime = 116'444'736'000'000'000;
constexpr std::int64_t kFileTimeUnitsPerSecond = 10'000'000;
// The same offset as kUnixEpochFileTime, in seconds: 11'644'473'600 times 10'000'000 is
// 116'444'736'000'000'000. The two must agree for the date check and the subtraction to fit
// together.
constexpr std::int64_t kSecondsFrom1601To1970 = 11'644'473'600;
// Turns the header's loop count into seconds: 9'600 loops are 600 seconds.
constexpr std::int64_t kGameLoopsPerSecond = 16;

std::string display_for(ParseError::Kind kind, const std::string& message) {
    switch (kind) {
        case ParseError::Kind::BadArchive: return "Not a readable replay archive: " + message;
        case ParseError::Kind::BadHeader: return "Could not decode replay header: " + message;
        case ParseError::Kind::BadDetails: return "Could not decode replay details: " + message;
        case ParseError::Kind::NoGameDate: return "Replay has no game date";
        case ParseError::Kind::NoBattleNetIds: return "Replay has no player Battle.net ids";
        case ParseError::Kind::IncompleteEvents: return "Replay event stream is incomplete: " + message;
        case ParseError::Kind::NoScoreboard: return "Replay has no end-of-game scoreboard";
    }
    return message;
}

// The file name as a debug formatter quotes it: in double quotes, with backslashes, quotes and
// control characters escaped, so that odd names cannot forge or break log lines.
std::string debug_quoted(std::string_view text) {
    std::string out;
    json::append_debug_quoted(out, text, /*c1_controls=*/true);
    return out;
}

// Cuts at the last slash or backslash on every platform, so "C:\replays\a.StormReplay" gives
// "a.StormReplay" on any system. A name ending in a separator has nothing after the cut and is
// returned whole, so the result is empty only for an empty name.
std::string last_path_component(std::string_view file_name) {
    const std::size_t cut = file_name.find_last_of("/\\");
    const std::string_view last = cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
    return std::string(last.empty() ? file_name : last);
}

// The account ids the fingerprint is built from, in player order.
std::vector<std::int64_t> account_ids(const json::Array* players) {
    std::vector<std::int64_t> ids;
    if (players == nullptr) return ids;
    for (const json::Value& entry : *players) {
        std::optional<std::int64_t> id;
        const json::Value* toon = entry.find("m_toon");
        if (toon != nullptr) id = fields::signed_member(*toon, "m_id");
        // m_bnetId is consulted only when m_toon gives no signed id. An m_toon id of 0 counts as
        // found, so it is not replaced and the check below drops it.
        if (!id) {
            if (const json::Value* bnet = entry.find("m_bnetId")) id = fields::signed_member(*bnet, "m_id");
        }
        if (id && *id >= 1) ids.push_back(*id);
    }
    return ids;
}

std::optional<std::string> game_date_of(const json::Value& details) {
    const auto v = fields::signed_member(details, "m_timeUTC");
    // Everything up to and including the epoch counts as no date. This also keeps s from being
    // negative, so the division and remainder below give a true day and a time of day from 0 to
    // 86'399.
    if (!v || *v <= kUnixEpochFileTime) return std::nullopt;
    // Whole seconds since 1970, with the fraction dropped: 116'444'736'900'000'000 / 10'000'000 is
    // 11'644'473'690, less 11'644'473'600 is 90, which prints as 1970-01-01T00:01:30+00:00.
    const std::int64_t s = *v / kFileTimeUnitsPerSecond - kSecondsFrom1601To1970;
    const std::chrono::sys_days day{std::chrono::days{s / 86'400}};
    const std::chrono::year_month_day date{day};
    if (!date.ok()) return std::nullopt;
    const std::int64_t tod = s % 86'400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), tod / 3600,
                       (tod / 60) % 60, tod % 60);
}

std::vector<SummaryPlayer> summary_players(const json::Array* players, bool& has_winner) {
    std::vector<SummaryPlayer> out;
    has_winner = false;
    if (players == nullptr) return out;
    for (const json::Value& entry : *players) {
        SummaryPlayer p;
        p.is_winner = fields::unsigned_member(entry, "m_result") == 1u;
        // Taken before the filter below, so a winner who is left out of the list still sets the
        // flag.
        has_winner = has_winner || p.is_winner;

        std::uint64_t region = 0;
        std::uint64_t realm = 1;
        std::int64_t id = 0;
        if (const json::Value* account = fields::account_of(entry)) {
            region = fields::unsigned_member(*account, "m_region").value_or(0);
            realm = fields::unsigned_member(*account, "m_realm").value_or(1);
            id = fields::signed_member(*account, "m_id").value_or(0);
        }
        p.name = fields::repaired_text(entry, "m_name");
        p.hero = fields::repaired_text(entry, "m_hero");
        // A player needs a region, a positive id and a hero to be listed; an empty name is
        // accepted, and a missing realm was already taken as 1.
        if (region == 0 || id <= 0 || p.hero.empty()) continue;
        // Region 2, realm 1 and id 55 give "2-Hero-1-55".
        p.toon_handle = fmt::format("{}-Hero-{}-{}", region, realm, id);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace

ReplaySummary summarize_replay(const json::Value& header, const json::Value& details, const json::Value& init_data,
                               std::uint32_t base_build, std::string_view file_name) {
    ReplaySummary s;
    s.base_build = base_build;
    const json::Array* players = fields::player_list(details);

    // Fingerprint.
    std::vector<std::int64_t> ids = account_ids(players);
    // Without ids the fingerprint stays empty and the rest of the summary is still built, so
    // callers must allow for an empty fingerprint.
    if (ids.empty()) {
        logging::warn(kLogTarget, "No valid player BattleNet IDs found in replay details for {}",
                      debug_quoted(file_name));
    } else {
        // The direct path is tried first because a search of the tree could meet another
        // m_randomValue earlier; only when it yields nothing is the whole init data walked.
        std::optional<std::int64_t> random;
        if (const json::Value* lobby = init_data.find("m_syncLobbyState")) {
            if (const json::Value* desc = lobby->find("m_gameDescription")) {
                random = fields::signed_member(*desc, "m_randomValue");
            }
        }
        if (!random) random = find_random_value(init_data);
        // A missing random value is hashed as 0: ids {2, 1} then give the text "120".
        s.fingerprint = fingerprint_guid(std::move(ids), random.value_or(0));
        logging::info(kLogTarget, "Computed match fingerprint GUID for {}: {}", debug_quoted(file_name), s.fingerprint);
    }

    // Versions.
    std::uint64_t major = 2;
    std::uint64_t minor = 55;
    std::uint64_t revision = 0;
    std::uint64_t build = base_build;
    // Each part falls back on its own. With no m_version and base build 90000 the version reads
    // "2.55.0.90000" and the patch "2.55.0"; with only m_build missing, the header's other three
    // parts are kept and the base build fills the last.
    if (const json::Value* version = header.find("m_version")) {
        major = fields::unsigned_member(*version, "m_major").value_or(major);
        minor = fields::unsigned_member(*version, "m_minor").value_or(minor);
        revision = fields::unsigned_member(*version, "m_revision").value_or(revision);
        build = fields::unsigned_member(*version, "m_build").value_or(build);
    }
    s.game_version = fmt::format("{}.{}.{}.{}", major, minor, revision, build);
    s.major_patch = fmt::format("{}.{}.{}", major, minor, revision);

    // Length: truncated toward zero, never negative.
    const std::int64_t loops = fields::signed_member(header, "m_elapsedGameLoops").value_or(0);
    // 9'607 loops make 600 seconds, and a negative count ends up as 0.
    const std::int64_t secs = std::max<std::int64_t>(loops / kGameLoopsPerSecond, 0);
    s.game_length_secs = static_cast<std::uint32_t>(std::min<std::int64_t>(secs, UINT32_MAX));

    const std::string title = fields::repaired_text(details, "m_title", "Unknown");
    s.game_date = game_date_of(details);
    s.players = summary_players(players, s.has_winner);

    // With a usable title both candidates are the title. With an empty or "Unknown" one the second
    // is the file name's last component, so "/r/a.StormReplay" offers "a.StormReplay" to the mode
    // lookup.
    const std::vector<std::string> candidates = {
        title, (title.empty() || title == "Unknown") ? last_path_component(file_name) : title};
    s.game_type = game_mode_from_amm_id(init_data, candidates);
    s.is_brawl = s.game_type == kModeBrawl;
    s.map_name = canonical_map_name(title);
    return s;
}

// Members are initialised in the order the class declares them. display_ has to stay last there,
// because it is built from kind_ and message_, and the message parameter is already moved from by
// then.
ParseError::ParseError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)), display_(display_for(kind_, message_)) {}

ParseError ParseError::bad_archive(std::string message) { return {Kind::BadArchive, std::move(message)}; }
ParseError ParseError::bad_header(std::string message) { return {Kind::BadHeader, std::move(message)}; }
ParseError ParseError::bad_details(std::string message) { return {Kind::BadDetails, std::move(message)}; }
ParseError ParseError::no_game_date() { return {Kind::NoGameDate, {}}; }
ParseError ParseError::no_battle_net_ids() { return {Kind::NoBattleNetIds, {}}; }
ParseError ParseError::incomplete_events(std::string message) { return {Kind::IncompleteEvents, std::move(message)}; }
ParseError ParseError::no_scoreboard() { return {Kind::NoScoreboard, {}}; }

std::string fingerprint_guid(std::vector<std::int64_t> ids, std::int64_t random_value) {
    // Sorting by value makes the result independent of player order: {10, 9} and {9, 10} both join
    // to "910" before the random value is added. Any change to this text would change the
    // fingerprints of matches already known.
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (std::int64_t id : ids) text += std::to_string(id);
    text += std::to_string(random_value);
    const util::Md5Digest d = util::md5(std::string_view(text));
    // The digest of "123" begins 20 2c b9 62 ac 59 07 5b. The first four bytes and the next two
    // pairs are each printed backwards, giving "62b92c20-59ac-5b07"; the last eight bytes keep
    // their order.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-"
                       "{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                       d[3], d[2], d[1], d[0], d[5], d[4], d[7], d[6], d[8], d[9], d[10], d[11], d[12], d[13],
                       d[14], d[15]);
}

namespace {

// {"m_syncLobbyState": {"m_gameDescription": description}}, built without copying the description.
json::Value wrap_game_description(json::Value description) {
    json::Object desc;
    desc.push("m_gameDescription", std::move(description));
    json::Object lobby;
    lobby.push("m_syncLobbyState", json::Value(std::move(desc)));
    return json::Value(std::move(lobby));
}

// Null means the path is missing, and both callers then convert the whole init data. The result
// points into init_data and must not outlive it.
const qirn_replay::DecodedValue* game_description(const qirn_replay::DecodedValue& init_data) {
    const qirn_replay::DecodedValue* lobby = init_data.find("m_syncLobbyState");
    if (lobby == nullptr || lobby->as_struct() == nullptr) return nullptr;
    return lobby->find("m_gameDescription");
}

// The init data as far as the summary reads it: the game options and the random value. When the
// description holds no usable random value the whole description is kept, since the search for
// one then walks all of it.
json::Value summary_init_json(const qirn_replay::DecodedValue& init_data) {
    const qirn_replay::DecodedValue* desc = game_description(init_data);
    if (desc == nullptr) return qirn_replay::value_to_json(init_data);
    const qirn_replay::ValueMembers* members = desc->as_struct();
    const qirn_replay::DecodedValue* random = nullptr;
    if (members != nullptr) {
        for (const auto& [name, value] : *members) {
            if (name == "m_randomValue") random = &value;  // a later member replaces an earlier one
        }
    }
    // Decoded integers are 128 bits wide while the summary takes the random value in 64, so one
    // outside the signed 64-bit range counts as unusable, just as a missing or non-integer one
    // does.
    const qirn_replay::int128* n = random != nullptr ? random->as_int() : nullptr;
    if (n == nullptr || *n < std::numeric_limits<std::int64_t>::min() || *n > std::numeric_limits<std::int64_t>::max()) {
        return wrap_game_description(qirn_replay::value_to_json(*desc));
    }
    json::Object slim;
    // members cannot be null here, since random was found in it. set replaces an earlier member of
    // the same name, so the value kept is the one checked above.
    for (const auto& [name, value] : *members) {
        if (name == "m_gameOptions" || name == "m_randomValue") slim.set(name, qirn_replay::value_to_json(value));
    }
    return wrap_game_description(json::Value(std::move(slim)));
}

}  // namespace

// Keeps the whole description, unlike the summary's filter, since the result can be handed out in
// ParsedReplay. The wrapper restores the nesting, so summarize_replay finds the random value by
// the same path.
json::Value prune_init_data(const qirn_replay::DecodedValue& init_data) {
    if (const qirn_replay::DecodedValue* desc = game_description(init_data)) {
        return wrap_game_description(qirn_replay::value_to_json(*desc));
    }
    return qirn_replay::value_to_json(init_data);
}

std::optional<std::int64_t> find_random_value(const json::Value& value) {
    if (value.is_object()) {
        // An object's own member comes before those nested in it. One that is not a signed 64-bit
        // integer does not end the search: {"m_randomValue": "x", "a": {"m_randomValue": 5}} gives
        // 5.
        if (auto v = fields::signed_member(value, "m_randomValue")) return v;
        for (const json::Member& m : value.object()) {
            if (auto v = find_random_value(m.value)) return v;
        }
    } else if (value.is_array()) {
        for (const json::Value& item : value.array()) {
            if (auto v = find_random_value(item)) return v;
        }
    }
    return std::nullopt;
}

std::optional<std::string> attribute_value(const json::Value& scope, std::string_view attribute_id) {
    const json::Value* found = scope.find(attribute_id);
    if (found == nullptr) return std::nullopt;
    if (found->is_array()) {
        if (found->array().empty()) return std::nullopt;
        found = &found->array().front();
    }
    const std::string* text = fields::text_member(*found, "value");
    if (text == nullptr) return std::nullopt;
    // Text of white space alone gives an empty string, not an absent value, so the two cases stay
    // distinct for the caller.
    return std::string(util::trim_white_space(*text));
}

namespace {

// The members of the details that the summary reads. Converting only these keeps the summary's cost
// near that of decoding: the rest of the details (cache handles, mod paths, ...) is never looked at.
constexpr std::string_view kSummaryDetailsMembers[] = {"m_playerList", "m_playerDetails", "m_title", "m_timeUTC"};

json::Value summary_details_json(const qirn_replay::DecodedValue& details) {
    const qirn_replay::ValueMembers* members = details.as_struct();
    if (members == nullptr) return qirn_replay::value_to_json(details);
    json::Object out;
    for (const auto& [name, value] : *members) {
        if (std::find(std::begin(kSummaryDetailsMembers), std::end(kSummaryDetailsMembers), name) !=
            std::end(kSummaryDetailsMembers)) {
            // A repeated name keeps its first position and takes the later value, as in the full form.
            out.set(name, qirn_replay::value_to_json(value));
        }
    }
    return json::Value(std::move(out));
}

/// Moves the bytes into a share (no copy); running out of memory for it is an unreadable archive.
qirn_replay::SharedBytes shared_bytes(std::vector<std::uint8_t> bytes) {
    try {
        return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    } catch (const std::bad_alloc&) {
        throw ParseError::bad_archive("out of memory");
    }
}

// parse_replay's steps; with `summary_only` the details and init data are converted only as far
// as the summary reads them (the results are dropped after the summary is built).
ParsedReplay decode_and_summarize(qirn_replay::SharedBytes bytes, std::string_view file_name, bool full_init_data,
                                  bool summary_only) {
    std::optional<qirn_replay::Replay> replay;
    try {
        replay.emplace(qirn_replay::open_replay(std::move(bytes)));
    } catch (const qirn_replay::ReplayError& e) {
        throw ParseError::bad_archive(e.what());
    }

    json::Value header_json;
    try {
        header_json = qirn_replay::value_to_json(replay->header());
    } catch (const qirn_replay::ReplayError& e) {
        throw ParseError::bad_header(e.what());
    }

    json::Value details_json;
    try {
        const qirn_replay::DecodedValue details = replay->details();
        details_json = summary_only ? summary_details_json(details) : qirn_replay::value_to_json(details);
    } catch (const qirn_replay::ReplayError& e) {
        throw ParseError::bad_details(e.what());
    }

    // Missing or undecodable init data only costs the game mode and the random value.
    json::Value init_json;
    try {
        const qirn_replay::DecodedValue init = replay->init_data();
        // full_init_data takes precedence over summary_only; no caller here sets both.
        if (full_init_data) {
            init_json = qirn_replay::value_to_json(init);
        } else {
            init_json = summary_only ? summary_init_json(init) : prune_init_data(init);
        }
    } catch (const qirn_replay::ReplayError&) {
        init_json = json::Value();
    }

    // Must come before the return below, which moves away the replay, details and init data that
    // this call reads.
    ReplaySummary summary = summarize_replay(header_json, details_json, init_json, replay->base_build(), file_name);
    return ParsedReplay{std::move(*replay), std::move(summary), std::move(details_json), std::move(init_json)};
}

}  // namespace

ParsedReplay parse_replay(std::vector<std::uint8_t> bytes, std::string_view file_name, bool full_init_data) {
    return parse_replay(shared_bytes(std::move(bytes)), file_name, full_init_data);
}

ParsedReplay parse_replay(qirn_replay::SharedBytes bytes, std::string_view file_name, bool full_init_data) {
    return decode_and_summarize(std::move(bytes), file_name, full_init_data, false);
}

ReplaySummary parse_replay_summary(std::vector<std::uint8_t> bytes, std::string_view file_name) {
    return parse_replay_summary(shared_bytes(std::move(bytes)), file_name);
}

ReplaySummary parse_replay_summary(qirn_replay::SharedBytes bytes, std::string_view file_name) {
    // The filtered sections are dropped here and never reach a caller, who could otherwise take
    // them for the full ones.
    return decode_and_summarize(std::move(bytes), file_name, false, true).summary;
}

json::Value to_json(const SummaryPlayer& player) {
    return json::Object{{"toon_handle", player.toon_handle},
                        {"name", player.name},
                        {"hero", player.hero},
                        {"is_winner", player.is_winner}};
}

void read_json(const json::Value& value, SummaryPlayer& player) {
    json::read_object(value, "struct SummaryPlayer",
                      {json::field("toon_handle", player.toon_handle), json::field("name", player.name),
                       json::field("hero", player.hero), json::field("is_winner", player.is_winner)});
}

// Writes the eleven members that read_json below asks for under the same names; a member added or
// renamed in one has to be changed in the other for a summary to survive the round trip.
json::Value to_json(const ReplaySummary& s) {
    json::Object o;
    o.push("fingerprint", s.fingerprint);
    o.push("game_version", s.game_version);
    o.push("major_patch", s.major_patch);
    o.push("game_type", s.game_type);
    o.push("map_name", s.map_name);
    o.push("players", json::to_value(s.players));
    o.push("game_date", json::to_value(s.game_date));
    o.push("base_build", s.base_build);
    o.push("game_length_secs", s.game_length_secs);
    o.push("is_brawl", s.is_brawl);
    o.push("has_winner", s.has_winner);
    return json::Value(std::move(o));
}

void read_json(const json::Value& value, ReplaySummary& s) {
    json::read_object(value, "struct ReplaySummary",
                      {json::field("fingerprint", s.fingerprint), json::field("game_version", s.game_version),
                       json::field("major_patch", s.major_patch), json::field("game_type", s.game_type),
                       json::field("map_name", s.map_name), json::field("players", s.players),
                       json::field("game_date", s.game_date), json::field("base_build", s.base_build),
                       json::field("game_length_secs", s.game_length_secs), json::field("is_brawl", s.is_brawl),
                       json::field("has_winner", s.has_winner)});
}

}  // namespace tarvix_uploader_lib::replay_parser
