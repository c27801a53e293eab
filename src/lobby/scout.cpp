#include "lobby/scout.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::lobby {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::lobby";

/// The lobby's recommended mode until the service names one.
constexpr std::string_view kDefaultRecommendedMode = "Storm League";
/// Modes that can also stand as the recommended mode.
constexpr std::array<std::string_view, 3> kRecommendableModes = {"ARAM", "Quick Match", "Storm League"};
/// A full match: only such a live lobby opens the Live Scout screen by itself.
constexpr std::size_t kFullLobbyPlayers = 10;

bool is_recommendable(std::string_view mode) {
    for (std::string_view m : kRecommendableModes) {
        if (m == mode) return true;
    }
    return false;
}

/// Team values that name one of the two sides.
bool is_side(std::uint8_t team) { return team == 0 || team == 1; }

model::LobbyPlayerScout scout_of(const replay_parser::LobbyPlayer& player) {
    model::LobbyPlayerScout scout;
    scout.slot = player.slot;
    scout.team = player.team;
    scout.battletag = player.battletag;
    scout.partyId = player.partyId;
    scout.partySize = player.partySize;
    return scout;
}

model::ActiveLobby loading_version(const replay_parser::BattlelobbySnapshot& snapshot, util::SysTime detected_at,
                                   std::string_view source) {
    model::ActiveLobby lobby;
    lobby.lobbyHash = snapshot.lobby_hash;
    lobby.region = snapshot.region;
    lobby.detectedAt = detected_at;
    lobby.source = std::string(source);
    lobby.recommendedMode = std::string(kDefaultRecommendedMode);
    lobby.players.reserve(snapshot.players.size());
    for (const auto& player : snapshot.players) lobby.players.push_back(scout_of(player));
    lobby.loading = true;
    return lobby;
}

/// The service's answer, or its failure text; an exception counts as a failure with its text.
Result<tarvix_api::LobbyScoutResponse> ask_service(tarvix_api::UploaderApi& api,
                                                   const replay_parser::BattlelobbySnapshot& snapshot,
                                                   std::stop_token stop) {
    tarvix_api::LobbyScoutRequest request;
    request.region = snapshot.region;
    request.players = snapshot.players;
    try {
        return api.lobby_scout(request, stop);
    } catch (const std::exception& e) {
        return Failure{e.what()};
    }
}

/// The key two players' names are compared by: the name before any "#", trimmed, lower-cased.
std::string name_key(std::string_view name) {
    std::string_view text = util::trim_white_space(name);
    text = util::trim_white_space(text.substr(0, text.find('#')));
    return util::to_lower(text);
}

/// Summary players of one name key in summary order, with the place before which all are paired.
struct PairQueue {
    std::vector<std::size_t> members;
    std::size_t next = 0;

    /// The first member not paired yet; members found paired are passed for good.
    std::optional<std::size_t> take_first_unused(const std::vector<bool>& used) {
        while (next < members.size() && used[members[next]]) ++next;
        if (next == members.size()) return std::nullopt;
        return members[next];
    }
};

/// The summary's text when it says something: trimmed, not empty and not "unknown".
std::optional<std::string> known_text(std::string_view text) {
    const std::string_view trimmed = util::trim_white_space(text);
    if (trimmed.empty() || util::equals_ignore_ascii_case(trimmed, "unknown")) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

model::ActiveLobby scout_lobby(state::AppHandle& app, tarvix_api::UploaderApi& api,
                               replay_parser::BattlelobbySnapshot snapshot, std::string_view source,
                               std::stop_token stop) {
    state::AppState& shared = app.app_state();
    model::ActiveLobby loading = loading_version(snapshot, shared.activity().clock()->now(), source);

    shared.lobby_snapshot.set(snapshot);
    shared.active_lobby.with([&](std::optional<model::ActiveLobby>& held) {
        if (held) carry_over_lobby_enrichment(loading, *held);
        held = loading;
    });
    app.emit(kLobbyUpdated, model::to_json(loading));
    if (source == kSourceLive && snapshot.players.size() == kFullLobbyPlayers &&
        app.settings().get().auto_open_lobby_scout) {
        app.emit(kNavigateToLobby, json::Value{});
    }

    model::ActiveLobby final_lobby = loading;
    final_lobby.loading = false;
    auto answer = ask_service(api, snapshot, stop);
    if (!answer.ok()) {
        logging::warn(kTarget, "Live lobby scout API lookup failed: {}", answer.error());
        final_lobby.error = answer.error();
    } else {
        tarvix_api::LobbyScoutResponse response = std::move(answer).value();
        final_lobby.recommendedMode = std::move(response.recommendedMode);
        final_lobby.detectedMode.reset();
        final_lobby.gameMap.reset();
        if (!response.players.empty()) final_lobby.players = std::move(response.players);
    }

    const bool stored = shared.active_lobby.with([&](std::optional<model::ActiveLobby>& held) {
        if (held) {
            carry_over_lobby_enrichment(final_lobby, *held);
            // Another lobby was stored while the service answered: this answer is out of date.
            if (held->lobbyHash != final_lobby.lobbyHash) return false;
        }
        held = final_lobby;
        return true;
    });
    if (stored) app.emit(kLobbyUpdated, model::to_json(final_lobby));
    return final_lobby;
}

void carry_over_lobby_enrichment(model::ActiveLobby& next, const model::ActiveLobby& previous) {
    if (next.lobbyHash != previous.lobbyHash) return;
    if (!next.detectedMode && previous.detectedMode) {
        next.detectedMode = previous.detectedMode;
        if (is_recommendable(*next.detectedMode)) next.recommendedMode = *next.detectedMode;
    }
    if (!next.gameMap && previous.gameMap) next.gameMap = previous.gameMap;
    if (next.players.empty() || previous.players.empty()) return;

    // The first previous player of each BattleTag (ASCII case folded) and of each slot, so that
    // each new player is found by one lookup: this runs under the lobby lock, and the service's
    // answer may list any number of players.
    std::map<std::string, const model::LobbyPlayerScout*, std::less<>> by_tag;
    std::map<std::uint8_t, const model::LobbyPlayerScout*> by_slot;
    for (const auto& candidate : previous.players) {
        if (!candidate.battletag.empty()) by_tag.try_emplace(util::ascii_lower(candidate.battletag), &candidate);
        by_slot.try_emplace(candidate.slot, &candidate);
    }
    for (model::LobbyPlayerScout& player : next.players) {
        const model::LobbyPlayerScout* match = nullptr;
        if (const auto it = by_tag.find(util::ascii_lower(player.battletag)); it != by_tag.end()) {
            match = it->second;
        } else if (const auto slot = by_slot.find(player.slot); slot != by_slot.end()) {
            match = slot->second;
        }
        if (match == nullptr) continue;
        if (!player.hero && match->hero) player.hero = match->hero;
        if (match->hero && is_side(match->team) && match->team != player.team) player.team = match->team;
    }
}

bool keep_match_players(replay_parser::BattlelobbySnapshot& snapshot, const replay_parser::SaveSummary& summary) {
    std::vector<std::string> summary_keys;
    summary_keys.reserve(summary.players.size());
    for (const auto& player : summary.players) {
        if (std::string key = name_key(player.name); !key.empty()) summary_keys.push_back(std::move(key));
    }
    auto in_match = [&](const replay_parser::LobbyPlayer& player) {
        const std::string key = name_key(player.battletag);
        return !key.empty() && std::find(summary_keys.begin(), summary_keys.end(), key) != summary_keys.end();
    };
    const auto found = std::count_if(snapshot.players.begin(), snapshot.players.end(), in_match);
    if (found < 2 || static_cast<std::size_t>(found) == snapshot.players.size()) return false;
    std::erase_if(snapshot.players, [&](const replay_parser::LobbyPlayer& player) { return !in_match(player); });
    return true;
}

bool match_lobby_players(model::ActiveLobby& lobby, const replay_parser::SaveSummary& summary) {
    std::vector<std::string> lobby_keys;
    lobby_keys.reserve(lobby.players.size());
    for (const auto& player : lobby.players) lobby_keys.push_back(name_key(player.battletag));

    // The summary's players by name key, and by team and name key, each list in summary order:
    // a lobby player takes the first one not paired yet, found by one lookup and a short skip
    // over those already paired, never by a walk through every summary player.
    std::map<std::string, PairQueue, std::less<>> by_name;
    std::map<std::pair<std::uint8_t, std::string>, PairQueue, std::less<>> by_team_and_name;
    for (std::size_t j = 0; j < summary.players.size(); ++j) {
        std::string key = name_key(summary.players[j].name);
        if (key.empty()) continue;
        by_team_and_name[{summary.players[j].team, key}].members.push_back(j);
        by_name[std::move(key)].members.push_back(j);
    }

    std::vector<bool> lobby_used(lobby.players.size(), false);
    std::vector<bool> summary_used(summary.players.size(), false);
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    auto pair_up = [&](bool same_team_only) {
        for (std::size_t i = 0; i < lobby.players.size(); ++i) {
            if (lobby_used[i] || lobby_keys[i].empty()) continue;
            PairQueue* queue = nullptr;
            if (same_team_only) {
                const auto it = by_team_and_name.find(std::pair{lobby.players[i].team, lobby_keys[i]});
                if (it != by_team_and_name.end()) queue = &it->second;
            } else if (const auto it = by_name.find(lobby_keys[i]); it != by_name.end()) {
                queue = &it->second;
            }
            if (queue == nullptr) continue;
            const std::optional<std::size_t> j = queue->take_first_unused(summary_used);
            if (!j) continue;
            lobby_used[i] = summary_used[*j] = true;
            pairs.emplace_back(i, *j);
        }
    };
    pair_up(true);
    pair_up(false);
    if (pairs.size() < 2) return false;

    bool changed = false;
    if (auto map = known_text(summary.map_name); map && lobby.gameMap != map) {
        lobby.gameMap = std::move(map);
        changed = true;
    }
    if (auto mode = known_text(summary.game_mode)) {
        if (lobby.detectedMode != mode) {
            lobby.detectedMode = mode;
            changed = true;
        }
        if (is_recommendable(*mode) && lobby.recommendedMode != *mode) {
            lobby.recommendedMode = *mode;
            changed = true;
        }
    }
    for (const auto& [i, j] : pairs) {
        model::LobbyPlayerScout& player = lobby.players[i];
        const replay_parser::SavePlayer& source = summary.players[j];
        const std::string_view hero = util::trim_white_space(source.hero);
        if (!hero.empty() && player.hero != hero) {
            player.hero = std::string(hero);
            changed = true;
        }
        if (is_side(source.team) && source.team != player.team) {
            player.team = source.team;
            changed = true;
        }
    }
    return changed;
}

}  // namespace tarvix_uploader_lib::lobby
