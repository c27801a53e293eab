/*
 * Turns a parsed replay into one match record by layering sources over the same list of players.
 * The details give the players and their team, hero and result; the init data adds lobby cosmetics
 * and tandem parties; the lobby snapshot supplies BattleTags, and parties where no tandem party
 * was found. The tracker analysis then fills the hero selection and the timeline, and the replay
 * attributes stand in for bans it did not find. The steps share the player vector and refer to its
 * members by index or working-set slot, so the vector must be built first and keep its order. Team
 * facts come last because they are read off the finished lists.
 */
#include "replay_parser/match_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "qirn_replay/mpq.hpp"
#include "replay_parser/json_fields.hpp"
#include "replay_parser/maps.hpp"
#include "replay_parser/party_labels.hpp"
#include "replay_parser/text_repair.hpp"
#include "replay_parser/tracker.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

// The ban slots among the lobby attributes of scope 16: team 0's three, then team 1's. Their
// neighbours 4018 to 4021 hold draft settings (ready mode, first-pick team "T1", ban mode "Mban"),
// never a hero, and must not be read as bans.
constexpr std::string_view kTeam0BanAttributes[] = {"4023", "4025", "4043"};
constexpr std::string_view kTeam1BanAttributes[] = {"4028", "4030", "4045"};

// An absent member and a text that repairs to nothing both give none, so a cosmetic field that is
// set holds visible content and callers need no second check for an empty string.
std::optional<std::string> non_empty_text(const json::Value& obj, std::string_view key) {
    const std::string* t = fields::text_member(obj, key);
    if (t == nullptr) return std::nullopt;
    std::string repaired = normalize_replay_text(*t);
    if (repaired.empty()) return std::nullopt;
    return repaired;
}

// Players come out in the order of the details list, one per entry, and later steps address them
// by that index. Without a list the result is empty; a missing member falls back to a default
// instead of dropping the player.
std::vector<MatchPlayer> match_players(const json::Value& details, const std::vector<std::string>& lobby_tags) {
    std::vector<MatchPlayer> players;
    const json::Array* list = fields::player_list(details);
    if (list == nullptr) return players;
    std::vector<bool> assigned(lobby_tags.size(), false);
    for (std::size_t n = 0; n < list->size(); ++n) {
        const json::Value& entry = (*list)[n];
        MatchPlayer p;
        p.name = fields::repaired_text(entry, "m_name", "Unknown");
        p.hero = fields::repaired_text(entry, "m_hero", "Unknown");
        if (const json::Value* toon = fields::account_of(entry)) {
            const std::uint8_t region = fields::low8(fields::unsigned_member(*toon, "m_region").value_or(1));
            // Region 0 is raised to 1, the same value a missing region gets, so the record never
            // carries a region of 0.
            p.region = region < 2 ? 1 : region;
            p.realm = fields::low8(fields::unsigned_member(*toon, "m_realm").value_or(1));
            p.toon_id = fields::signed_member(*toon, "m_id").value_or(0);
        }
        p.team = fields::low8(fields::unsigned_member(entry, "m_teamId").value_or(0));
        // A missing result compares unequal to 1, so a player without one counts as not having
        // won.
        p.is_winner = fields::unsigned_member(entry, "m_result") == 1u;
        // An entry without a slot number takes its position in the list, the same fallback
        // working_set_slot_of uses for lobby slots. The two sides are matched on this number in
        // apply_lobby_slots.
        p.working_set_slot = fields::low8(fields::unsigned_member(entry, "m_workingSetSlotId").value_or(n));

        // The lobby file knows the full BattleTag; each lobby tag goes to one player only.
        const std::string prefix = p.name + "#";
        // The "#" in the prefix keeps "Ann" from taking the tag "Anna#1234". Two players who share
        // a name get the matching tags in lobby order, since a tag once assigned is passed over.
        for (std::size_t k = 0; k < lobby_tags.size(); ++k) {
            if (!assigned[k] && lobby_tags[k].starts_with(prefix)) {
                assigned[k] = true;
                p.battletag = lobby_tags[k];
                break;
            }
        }
        // With no lobby tag left for the name, "Ann" with toon id 5512 becomes "Ann#5512", and
        // with toon id 0 just "Ann". The field is therefore filled either way, but such a tag need
        // not match any in the lobby file.
        if (p.battletag.empty()) p.battletag = p.toon_id >= 1 ? fmt::format("{}#{}", p.name, p.toon_id) : p.name;
        players.push_back(std::move(p));
    }
    return players;
}

LobbySlotDetails slot_details_of(const json::Value& slot, const json::Array* user_initial_data) {
    LobbySlotDetails d;
    if (user_initial_data != nullptr) {
        // The user id is an index into the initial data and comes from the file, so it is
        // bounds-checked first: id 10 in a list of 10 entries leaves the clan tag unset.
        if (auto user = fields::unsigned_member(slot, "m_userId"); user && *user < user_initial_data->size()) {
            d.clan_tag = non_empty_text((*user_initial_data)[static_cast<std::size_t>(*user)], "m_clanTag");
        }
    }
    d.skin = non_empty_text(slot, "m_skin");
    d.mount = non_empty_text(slot, "m_mount");
    d.banner = non_empty_text(slot, "m_banner");
    d.spray = non_empty_text(slot, "m_spray");
    d.announcer_pack = non_empty_text(slot, "m_announcerPack");
    d.voice_line = non_empty_text(slot, "m_voiceLine");
    if (const json::Array* tiers = fields::array_member(slot, "m_heroMasteryTiers")) {
        // Starts unset instead of at 0, so that a hero list without tiers stays distinguishable
        // from a highest tier of 0. Tiers 5, 20 and 15 give 20.
        std::optional<std::int64_t> best;
        for (const json::Value& t : *tiers) {
            if (auto tier = fields::signed_member(t, "m_tier"); tier && (!best || *tier > *best)) best = tier;
        }
        if (best) d.highest_mastery_tier = fields::low8(static_cast<std::uint64_t>(*best));
    }
    d.has_active_boost = fields::bool_member(slot, "m_hasActiveBoost").value_or(false);
    d.has_silence_penalty = fields::bool_member(slot, "m_hasSilencePenalty").value_or(false);
    d.has_voice_silence_penalty = fields::bool_member(slot, "m_hasVoiceSilencePenalty").value_or(false);
    return d;
}

// The init data's lobby slots, when it has them.
const json::Array* lobby_slot_list(const json::Value& init_data) {
    const json::Value* sync = init_data.find("m_syncLobbyState");
    const json::Value* lobby_state = sync != nullptr ? sync->find("m_lobbyState") : nullptr;
    return lobby_state != nullptr ? fields::array_member(*lobby_state, "m_slots") : nullptr;
}

// The working-set slot that lobby slot j holds: its own number, else its position.
std::uint8_t working_set_slot_of(const json::Value& slot, std::size_t j) {
    return fields::low8(fields::unsigned_member(slot, "m_workingSetSlotId").value_or(j));
}

// The working-set slot of every lobby slot, in lobby order; empty without lobby slots.
std::vector<std::uint8_t> lobby_working_set_slots(const json::Value& init_data) {
    // Entry j belongs to lobby slot j, including slots that no player holds; leaving those out
    // would shift the numbers after them.
    std::vector<std::uint8_t> numbers;
    if (const json::Array* slots = lobby_slot_list(init_data)) {
        for (std::size_t j = 0; j < slots->size(); ++j) numbers.push_back(working_set_slot_of((*slots)[j], j));
    }
    return numbers;
}

// Reads the lobby slots into the players; returns whether the init data had them, and the
// tandem leader of each player whose slot names one.
bool apply_lobby_slots(const json::Value& init_data, std::vector<MatchPlayer>& players,
                       std::map<std::size_t, std::int64_t>& tandem_leaders) {
    const json::Array* slots = lobby_slot_list(init_data);
    if (slots == nullptr) return false;
    // The unchecked dereference holds because a non-null slot list was itself reached through
    // m_syncLobbyState. This must stay below the early return.
    const json::Array* user_initial_data =
        fields::array_member(*init_data.find("m_syncLobbyState"), "m_userInitialData");
    for (std::size_t j = 0; j < slots->size(); ++j) {
        const json::Value& slot = (*slots)[j];
        const std::uint8_t number = working_set_slot_of(slot, j);
        const auto owner = std::find_if(players.begin(), players.end(),
                                        [&](const MatchPlayer& p) { return p.working_set_slot == number; });
        // A lobby slot whose number no player carries is skipped. If two slots carry the same
        // number, the later one overwrites the details of the first player found with it.
        if (owner == players.end()) continue;
        const auto index = static_cast<std::size_t>(owner - players.begin());
        if (auto leader = fields::signed_member(slot, "m_tandemLeaderUserId")) tandem_leaders[index] = *leader;
        owner->slot_details = slot_details_of(slot, user_initial_data);
    }
    return true;
}

// Players of one team under one tandem leader form a party, labelled "{team}:{leader}".
bool apply_tandem_parties(const std::map<std::size_t, std::int64_t>& leaders, std::vector<MatchPlayer>& players) {
    // The team is part of the key, so players of different teams under leader 3 land in "0:3" and
    // "1:3" and never share a party.
    std::map<std::string, std::vector<std::size_t>> groups;
    for (const auto& [index, leader] : leaders) {
        groups[fmt::format("{}:{}", players[index].team, leader)].push_back(index);
    }
    bool any = false;
    for (const auto& [key, members] : groups) {
        // A leader with nobody else in the group is no party: the player keeps an empty party_id
        // and the default size of 1.
        if (members.size() < 2) continue;
        any = true;
        for (std::size_t m : members) {
            players[m].party_id = key;
            players[m].party_size = static_cast<std::uint8_t>(members.size());
        }
    }
    return any;
}

// Finds each player's lobby entry by BattleTag, ignoring case, and lets label_parties number the
// groups. Keys and labels run parallel to the players: if players 0 and 2 share a key and player 1
// has another, 0 and 2 get "party-1" with size 2 and player 1 gets no label.
void apply_lobby_parties(const BattlelobbySnapshot& lobby, std::vector<MatchPlayer>& players) {
    std::unordered_map<std::string, const LobbyPlayer*> by_tag;
    // When two lobby entries share a tag, the later one wins. The map stores pointers into
    // lobby.players, which must not change while it is in use.
    for (const LobbyPlayer& lp : lobby.players) by_tag.insert_or_assign(util::to_lower(lp.battletag), &lp);
    std::vector<std::optional<PartyKey>> keys(players.size());
    for (std::size_t i = 0; i < players.size(); ++i) {
        const auto it = by_tag.find(util::to_lower(players[i].battletag));
        if (it != by_tag.end() && it->second->partyId) keys[i] = PartyKey{players[i].team, *it->second->partyId};
    }
    const std::vector<std::optional<PartyLabel>> labels = label_parties(keys);
    for (std::size_t i = 0; i < players.size(); ++i) {
        if (!labels[i]) continue;
        players[i].party_id = labels[i]->id;
        players[i].party_size = labels[i]->size;
    }
}

// The ban fallback: a replay whose attributes cannot be read names no bans.
std::vector<MatchBan> attribute_bans(const qirn_replay::Replay& replay) {
    json::Value attributes;
    try {
        attributes = qirn_replay::value_to_json(replay.attributes());
    } catch (const qirn_replay::ReplayError&) {
        return {};
    }
    return bans_from_attributes(attributes);
}

// Each "first" here means first in list order, so the milestones, deaths and structures must
// already be in the record and sorted by time. A fact with no matching entry stays unset.
void derive_team_facts(MatchRecord& r) {
    for (const MatchPlayer& p : r.players) {
        if (p.is_winner) {
            r.winning_team = p.team;
            break;
        }
    }
    for (const LevelMilestone& m : r.level_milestones) {
        // The test is a threshold, not equality, so a team whose milestones go from 9 to 11 still
        // counts as having reached 10.
        if (!r.first_team_to_level_10 && m.level > 9) r.first_team_to_level_10 = m.team;
        if (!r.first_team_to_level_20 && m.level > 19) r.first_team_to_level_20 = m.team;
        // Every team but 0 binds to team 1's field here; the m.team <= 1 test below is what keeps
        // other team numbers from being written to it.
        auto& max_level = m.team == 0 ? r.team0_max_level : r.team1_max_level;
        if (m.team <= 1 && (!max_level || m.level > *max_level)) max_level = m.level;
    }
    // The credit goes to the side opposing the first victim: a fallen hero of team 0 gives first
    // blood to team 1.
    if (!r.hero_deaths.empty()) r.first_blood_team = r.hero_deaths.front().victim_team == 0 ? 1 : 0;
    for (const StructureDeath& s : r.structure_deaths) {
        if (s.kind == "Fort" || s.kind == "Keep") {
            r.first_fort_team = s.destroyed_by_team;
            break;
        }
    }
}

}  // namespace

std::vector<MatchBan> bans_from_attributes(const json::Value& attributes) {
    std::vector<MatchBan> bans;
    const json::Value* scopes = attributes.find("scopes");
    const json::Value* scope = scopes != nullptr ? scopes->find("16") : nullptr;
    if (scope == nullptr || !scope->is_object()) return bans;
    auto add = [&](std::string_view id, std::uint8_t team) {
        const auto value = attribute_value(*scope, id);
        if (!value) return;
        std::string hero = normalize_replay_text(*value);
        // The placeholder test runs on the repaired text, and before the move empties it.
        if (!is_placeholder_ban(hero)) bans.push_back(MatchBan{std::move(hero), team});
    };
    for (std::string_view id : kTeam0BanAttributes) add(id, 0);
    for (std::string_view id : kTeam1BanAttributes) add(id, 1);
    return bans;
}

MatchRecord build_match_record(ParsedReplay parsed, std::optional<BattlelobbySnapshot> lobby) {
    std::vector<std::string> lobby_tags;
    if (lobby) {
        for (const LobbyPlayer& p : lobby->players) lobby_tags.push_back(p.battletag);
    }
    ReplaySummary& summary = parsed.summary;
    // Both checks come before anything is moved out of the summary; the date in particular is
    // dereferenced below without another test.
    if (summary.fingerprint.empty()) throw ParseError::no_battle_net_ids();
    if (!summary.game_date) throw ParseError::no_game_date();

    MatchRecord r;
    r.fingerprint = std::move(summary.fingerprint);
    r.game_version = std::move(summary.game_version);
    r.major_patch = std::move(summary.major_patch);
    // Copied, unlike its neighbours, because the summary's title is needed again as a candidate
    // for the game mode.
    r.map_name = summary.map_name;
    r.game_date = std::move(*summary.game_date);
    r.base_build = summary.base_build;
    r.game_length_secs = summary.game_length_secs;
    r.players = match_players(parsed.details_json, lobby_tags);

    std::map<std::size_t, std::int64_t> tandem_leaders;
    bool tandem_party = false;
    if (apply_lobby_slots(parsed.init_data_json, r.players, tandem_leaders)) {
        tandem_party = apply_tandem_parties(tandem_leaders, r.players);
    }
    // The lobby file's parties are used only when the init data yielded none, so "0:3" style and
    // "party-1" style labels do not mix in one record.
    if (lobby && !tandem_party) apply_lobby_parties(*lobby, r.players);

    const std::vector<std::uint8_t> lobby_slots = lobby_working_set_slots(parsed.init_data_json);
    TrackerAnalysis analysis = analyze_tracker_events(parsed.opened_replay, r.players, lobby_slots);
    r.bans = std::move(analysis.bans);
    r.picks = std::move(analysis.picks);
    r.level_milestones = std::move(analysis.level_milestones);
    r.xp_breakdowns = std::move(analysis.xp_breakdowns);
    r.hero_deaths = std::move(analysis.hero_deaths);
    r.structure_deaths = std::move(analysis.structure_deaths);
    r.camp_captures = std::move(analysis.camp_captures);
    // The name found at the end of the game replaces the title from the summary, in canonical
    // English where it is known.
    if (analysis.end_of_game_map_name) r.map_name = canonical_map_name(*analysis.end_of_game_map_name);
    // Must follow the move of the analysis's bans, as an empty list is what triggers the fallback.
    if (r.bans.empty()) r.bans = attribute_bans(parsed.opened_replay);

    // The summary's title goes first and the possibly replaced name second; without an end-of-game
    // name the two are equal.
    const std::vector<std::string> candidates = {summary.map_name, r.map_name};
    r.game_type = game_mode_from_amm_id(parsed.init_data_json, candidates);
    derive_team_facts(r);
    return r;
}

namespace {

/// parse_replay_for_validation's steps after the parse.
MatchRecord validation_record(ParsedReplay parsed) {
    // The lobby file is read from the archive parse_replay has opened already.
    std::optional<BattlelobbySnapshot> lobby;
    try {
        if (auto lobby_bytes = qirn_replay::read_file(parsed.opened_replay.archive(), "replay.server.battlelobby")) {
            lobby = parse_battlelobby(*lobby_bytes);
            // A snapshot naming too many players is dropped whole, so neither its BattleTags nor
            // its parties reach the record.
            if (names_too_many_players(*lobby)) lobby.reset();
        }
    } catch (const qirn_replay::MpqError&) {
        // Without the lobby file the BattleTags fall back to name and toon id.
    }
    return build_match_record(std::move(parsed), std::move(lobby));
}

}  // namespace

MatchRecord parse_replay_for_validation(const std::vector<std::uint8_t>& bytes, std::string_view file_name) {
    return validation_record(parse_replay(bytes, file_name, true));
}

MatchRecord parse_replay_for_validation(qirn_replay::SharedBytes bytes, std::string_view file_name) {
    return validation_record(parse_replay(std::move(bytes), file_name, true));
}

}  // namespace tarvix_uploader_lib::replay_parser
