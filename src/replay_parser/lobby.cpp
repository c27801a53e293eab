/*
 * Finds the BattleTags in the raw bytes of a match's lobby file and gives each player a slot, team
 * and party. read_replay_battlelobby loads the replay, takes the lobby file out of its archive and
 * passes it to parse_battlelobby. That runs marker_search first and adds the results of
 * loose_search only when fewer than two players were found; assign_slots then turns the order of
 * discovery into slots. Both searches may return more than the permitted number of players, which
 * is how a caller can tell that there are too many.
 */
#include "replay_parser/lobby.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "qirn_replay/mpq.hpp"
#include "replay_parser/file_bytes.hpp"
#include "replay_parser/party_labels.hpp"
#include "util/digest.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

constexpr std::string_view kLobbyFileName = "replay.server.battlelobby";
constexpr std::size_t kTeamSize = 5;

/// A player found by one of the searches, before slots and parties are assigned.
struct LobbyCandidate {
    std::string battletag;
    /// The 9 bytes of a party record that name the player's party.
    std::optional<std::string> party_key;
};

bool is_digit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_forbidden_name_char(char32_t c) { return is_control(c) || c == '/' || c == ':' || c == '\\'; }

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads the two letters that follow the first occurrence of the pattern: "EU" gives 2. A missing
// pattern, a file that ends too early and any unlisted code all give 1.
std::uint8_t region_code(std::span<const std::uint8_t> data) {
    static constexpr std::array<std::uint8_t, 6> kPattern = {'s', '2', 'm', 'a', 0, 0};
    const auto it = std::search(data.begin(), data.end(), kPattern.begin(), kPattern.end());
    if (it == data.end()) return 1;
    const auto at = static_cast<std::size_t>(it - data.begin()) + kPattern.size();
    if (at + 2 > data.size()) return 1;
    const std::string_view code = as_text(data.subspan(at, 2));
    if (code == "CN") return 5;
    if (code == "EU") return 2;
    if (code == "KR") return 3;
    return 1;
}

// A name, "#", and 4 to 8 digits; the name 2 to 16 characters without forbidden ones.
bool is_battletag(std::string_view t) {
    const std::size_t hash = t.find('#');
    // This length is in bytes and only a quick first test. A single two-byte letter passes here
    // and is refused below, where decoded characters are counted.
    if (hash == std::string_view::npos || hash < 2 || t.find('#', hash + 1) != std::string_view::npos) return false;
    const std::string_view digits = t.substr(hash + 1);
    if (digits.size() < 4 || digits.size() > 8) return false;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    const auto name = util::decode_utf8(t.substr(0, hash));
    if (!name || name->size() < 2 || name->size() > 16) return false;
    return std::none_of(name->begin(), name->end(),
                        [](char32_t c) { return c == 0xFFFD || has_forbidden_name_char(c); });
}

// Marker records: 00 00 00 00 00 00 00 40 00, three unread bytes, a kind byte, then the name.
std::vector<LobbyCandidate> marker_search(std::span<const std::uint8_t> data, std::size_t max_players) {
    static constexpr std::array<std::uint8_t, 9> kMarker = {0, 0, 0, 0, 0, 0, 0, 0x40, 0};
    const std::boyer_moore_horspool_searcher searcher(kMarker.begin(), kMarker.end());
    std::vector<LobbyCandidate> found;
    std::set<std::string, std::less<>> seen;
    const std::size_t len = data.size();
    std::size_t i = 0;
    // The search runs on to one player past the limit: with max_players 10 it stops at eleven,
    // enough for the caller to see the excess.
    while (i + 16 <= len && found.size() <= max_players) {
        const auto it = std::search(data.begin() + static_cast<std::ptrdiff_t>(i), data.end(), searcher);
        if (it == data.end()) break;
        const auto p = static_cast<std::size_t>(it - data.begin());
        if (p + 15 >= len) break;
        // The search resumes right after the marker, not after the record, so a rejected or
        // misread record cannot hide a marker that lies inside it.
        i = p + 9;

        const std::uint8_t kind = data[p + 12];
        LobbyCandidate candidate;
        std::size_t n = 0;
        std::size_t name_at = 0;
        // In this kind of record the party key takes offsets 12 to 20, kind byte included, the
        // name's length is at 21 and the name starts at 22.
        if (kind >= 0x10 && kind <= 0x1F) {
            if (p + 22 >= len) continue;
            candidate.party_key = std::string(as_text(data.subspan(p + 12, 9)));
            n = data[p + 21];
            name_at = p + 22;
        } else if (kind >= 0x20 && kind <= 0x2F) {
            if (p + 13 >= len) continue;
            // This kind carries no party key: the length follows the kind byte directly, so the
            // player stays without a party.
            n = data[p + 13];
            name_at = p + 14;
        } else {
            continue;
        }
        // Seven bytes is the shortest BattleTag: two characters, "#" and four digits. A name may
        // end exactly at the end of the data.
        if (n < 7 || n > 40 || name_at + n > len) continue;
        const std::string_view text = as_text(data.subspan(name_at, n));
        if (!util::is_valid_utf8(text) || !is_battletag(text)) continue;
        // Only the first record of a tag counts, along with its party key; a later one with
        // another key is ignored.
        if (seen.insert(std::string(text)).second) {
            candidate.battletag = std::string(text);
            found.push_back(std::move(candidate));
        }
    }
    return found;
}

bool is_name_char(char32_t c) { return !is_control(c) && (util::is_alphanumeric(c) || c == '-' || c == '_'); }

// The name ending just before `k` that gives a valid BattleTag, tried from the earliest start.
std::optional<std::string> loose_name(std::span<const std::uint8_t> data, std::size_t k) {
    constexpr std::size_t kMaxLookBack = 28;
    std::size_t start = k;
    while (start > 0 && k - start < kMaxLookBack) {
        const std::uint8_t b = data[start - 1];
        // Stops at bytes that cannot belong to a name. Bytes from 0x80 up are let through, since
        // they may be parts of UTF-8 characters.
        if (b < 0x20 || b == 0x7F || b == '#' || b == '/' || b == ':' || b == '\\') break;
        --start;
    }
    for (; start < k; ++start) {
        const auto chars = util::decode_utf8(as_text(data.subspan(start, k - start)));
        // The look-back counts bytes and may begin in the middle of a character; the text then
        // fails to decode and the next byte is tried.
        if (!chars) continue;
        std::size_t a = 0;
        std::size_t b = chars->size();
        while (a < b && !is_name_char((*chars)[a])) ++a;
        while (b > a && !is_name_char((*chars)[b - 1])) --b;
        // Only the ends were trimmed, so inner characters stay as they are: "(Ann" becomes "Ann",
        // but "Hi Ann" is kept whole. Of twenty plain letters the last sixteen are returned,
        // because earlier starts give too long a name.
        if (b - a >= 2 && b - a <= 16) {
            return util::encode_utf8(std::u32string_view(*chars).substr(a, b - a));
        }
    }
    return std::nullopt;
}

// Loose scan for "name#digits" anywhere in the file, up to `max_found` distinct tags.
std::vector<std::string> loose_search(std::span<const std::uint8_t> data, std::size_t max_found) {
    std::vector<std::string> found;
    std::set<std::string, std::less<>> seen;
    const std::size_t len = data.size();
    // Starts at 2 because a name needs at least two bytes before the "#".
    for (std::size_t k = 2; k + 4 <= len && found.size() < max_found; ++k) {
        if (data[k] != '#' || !is_digit(data[k + 1])) continue;
        std::size_t end = k + 1;
        while (end < len && end - (k + 1) < 8 && is_digit(data[end])) ++end;
        const std::size_t count = end - (k + 1);
        // A ninth digit rejects the whole match, so "Ann#123456789" yields nothing instead of a
        // tag cut to eight digits.
        if (count < 4 || (end < len && is_digit(data[end]))) continue;
        auto name = loose_name(data, k);
        if (!name) continue;
        std::string tag = *name + "#" + std::string(as_text(data.subspan(k + 1, count)));
        if (seen.insert(tag).second) found.push_back(std::move(tag));
    }
    return found;
}

// The position in the list is the slot, and the first five slots form team 0: index 4 is on team
// 0, index 5 on team 1. The order of the candidates therefore matters and must be that of the
// file.
std::vector<LobbyPlayer> assign_slots(const std::vector<LobbyCandidate>& candidates) {
    std::vector<LobbyPlayer> players;
    std::vector<std::optional<PartyKey>> keys(candidates.size());
    players.reserve(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        LobbyPlayer p;
        p.slot = static_cast<std::uint8_t>(i);
        p.team = i < kTeamSize ? 0 : 1;
        p.battletag = candidates[i].battletag;
        // The team is part of the key, so equal party bytes on different teams do not name the
        // same party. Players without party bytes keep an empty key, which holds `keys` in step
        // with `players`.
        if (candidates[i].party_key) keys[i] = PartyKey{p.team, *candidates[i].party_key};
        players.push_back(std::move(p));
    }
    const std::vector<std::optional<PartyLabel>> labels = label_parties(keys);
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (!labels[i]) continue;
        players[i].partyId = labels[i]->id;
        players[i].partySize = labels[i]->size;
    }
    return players;
}

}  // namespace

BattlelobbySnapshot parse_battlelobby(std::span<const std::uint8_t> bytes, std::size_t max_players) {
    BattlelobbySnapshot snapshot;
    // The hash covers the raw bytes, so it does not depend on which players the searches find.
    snapshot.lobby_hash = util::sha256_hex(bytes);
    snapshot.region = region_code(bytes);

    // Past max_players + 1 nothing more is needed to tell that the file is no lobby of a match.
    std::vector<LobbyCandidate> candidates = marker_search(bytes, max_players);
    if (candidates.size() < 2) {
        // The loose scan's tags are distinct already: only the marker player (at most one) may
        // repeat among them, so each is compared with that one alone, not with the growing list.
        // Two tags beyond max_players leave room for that repeat and the one too many.
        const auto marker_players = static_cast<std::ptrdiff_t>(candidates.size());
        // Adding 2 to a limit close to the largest size_t would wrap round to a tiny number, so
        // such a limit is used unchanged.
        const std::size_t loose_limit =
            max_players > std::numeric_limits<std::size_t>::max() - 2 ? max_players : max_players + 2;
        for (std::string& tag : loose_search(bytes, loose_limit)) {
            // Ends at one player too many. With max_players 10 and one marker player, up to twelve
            // loose tags come in, and at the eleventh candidate the loop stops.
            if (candidates.size() > max_players) break;
            const bool known = std::any_of(candidates.begin(), candidates.begin() + marker_players,
                                           [&](const LobbyCandidate& c) { return c.battletag == tag; });
            // Loose tags carry no party key. They are placed after a marker player, who thus keeps
            // slot 0.
            if (!known) candidates.push_back(LobbyCandidate{std::move(tag), std::nullopt});
        }
    }
    snapshot.players = assign_slots(candidates);
    return snapshot;
}

BattlelobbySnapshot read_replay_battlelobby(const std::filesystem::path& replay_path) {
    auto read = read_file_bytes(replay_path);
    if (!read) throw LobbyFileError("Failed to read replay file: " + read.error());
    // Held in an optional so that the archive outlives the try block and each step can report its
    // own error text.
    std::optional<qirn_replay::Archive> archive;
    try {
        archive.emplace(qirn_replay::open_archive(std::move(read).value()));
    } catch (const qirn_replay::MpqError& e) {
        throw LobbyFileError("Invalid MPQ archive: " + e.debug());
    }
    std::optional<std::vector<std::uint8_t>> lobby;
    try {
        lobby = qirn_replay::read_file(*archive, kLobbyFileName);
    } catch (const qirn_replay::MpqError& e) {
        throw LobbyFileError("Failed to read replay.server.battlelobby: " + e.debug());
    }
    // An archive without a lobby file is told apart from one whose lobby file cannot be read,
    // which throws above.
    if (!lobby) throw LobbyFileError("Replay archive does not contain replay.server.battlelobby");
    // parse_battlelobby accepts any bytes and reports neither an empty nor an overlong player list
    // as an error, so both are checked here.
    BattlelobbySnapshot snapshot = parse_battlelobby(*lobby);
    if (names_too_many_players(snapshot)) {
        throw LobbyFileError(fmt::format("replay.server.battlelobby names more than {} players", kMaxLobbyPlayers));
    }
    if (snapshot.players.empty()) throw LobbyFileError("No player BattleTags found in replay.server.battlelobby");
    return snapshot;
}

// A player without a party still gets the key "partyId", with null as its value, so each object
// has the same five keys.
json::Value serialize_lobby_players(std::span<const LobbyPlayer> players) {
    json::Array out;
    out.reserve(players.size());
    for (const LobbyPlayer& p : players) {
        out.emplace_back(json::Object{
            {"slot", static_cast<unsigned>(p.slot)},
            {"team", static_cast<unsigned>(p.team)},
            {"battletag", p.battletag},
            {"partyId", p.partyId ? json::Value(*p.partyId) : json::Value()},
            {"partySize", static_cast<unsigned>(p.partySize)},
        });
    }
    return json::Value(std::move(out));
}

}  // namespace tarvix_uploader_lib::replay_parser
