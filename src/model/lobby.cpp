/*
 * Reads the nested scouting records from JSON and writes them, wrapped in the lobby record, back
 * out. A player holds a map of mode ratings and a list of hero records, and each rating holds a
 * hero list of its own, so a change to the hero record's form shows at both depths. Each reader
 * fills a local record and moves it out last, which leaves the caller's record alone if the read
 * throws. Numbers such as winRate are carried through as received and not recomputed from wins and
 * losses.
 */
#include "model/lobby.hpp"

#include <utility>

namespace tarvix_uploader_lib::model {

namespace {

// For the records whose last fields have defaults: an array may then stop early. LobbyHeroStat has
// no such field and so uses the form without sequence_defaults.
constexpr json::ObjectForm kArrayWithDefaults{.allow_array = true, .sequence_defaults = true};

}  // namespace

void read_json(const json::Value& v, LobbyHeroStat& out) {
    LobbyHeroStat s;
    // No field is marked kDefault, so all six values are needed in both the object and the array
    // form.
    json::read_object(v, "struct LobbyHeroStat",
                      {
                          json::field("hero", s.hero),
                          json::field("gamesPlayed", s.gamesPlayed),
                          json::field("wins", s.wins),
                          json::field("losses", s.losses),
                          json::field("winRate", s.winRate),
                          json::field("mmr", s.mmr),
                      },
                      json::ObjectForm{.allow_array = true});
    out = std::move(s);
}

void read_json(const json::Value& v, LobbyModeRating& out) {
    LobbyModeRating r;
    // topHeroes is the ninth and last field and the only one with a default, so an array of eight
    // values is accepted and leaves the list empty. A new required field placed after it would
    // take that freedom away.
    json::read_object(v, "struct LobbyModeRating",
                      {
                          json::field("gameType", r.gameType),
                          json::field("mmr", r.mmr),
                          json::field("leagueTier", r.leagueTier),
                          json::field("isCalibrating", r.isCalibrating),
                          json::field("gamesPlayed", r.gamesPlayed),
                          json::field("wins", r.wins),
                          json::field("losses", r.losses),
                          json::field("winRate", r.winRate),
                          json::field("topHeroes", r.topHeroes, json::kDefault),
                      },
                      kArrayWithDefaults);
    out = std::move(r);
}

void read_json(const json::Value& v, LobbyPlayerScout& out) {
    // In the array form partyId cannot be left off: partySize, which follows it, is required.
    LobbyPlayerScout p;
    // The field order is the array order, so a new field belongs at the end and needs a default if
    // shorter arrays are still to be read. An array of six values ends at hero and leaves the six
    // fields from gamesPlayed on at zero or empty.
    json::read_object(v, "struct LobbyPlayerScout",
                      {
                          json::field("slot", p.slot),
                          json::field("team", p.team),
                          json::field("battletag", p.battletag),
                          json::field("partyId", p.partyId),
                          json::field("partySize", p.partySize),
                          json::field("hero", p.hero),
                          json::field("gamesPlayed", p.gamesPlayed, json::kDefault),
                          json::field("wins", p.wins, json::kDefault),
                          json::field("losses", p.losses, json::kDefault),
                          json::field("winRate", p.winRate, json::kDefault),
                          json::field("ratingsByMode", p.ratingsByMode, json::kDefault),
                          json::field("topHeroes", p.topHeroes, json::kDefault),
                      },
                      kArrayWithDefaults);
    out = std::move(p);
}

json::Value to_json(const LobbyHeroStat& s) {
    return json::Object{
        {"hero", s.hero},     {"gamesPlayed", s.gamesPlayed}, {"wins", s.wins},
        {"losses", s.losses}, {"winRate", s.winRate},         {"mmr", s.mmr},
    };
}

json::Value to_json(const LobbyModeRating& r) {
    return json::Object{
        {"gameType", r.gameType},
        {"mmr", r.mmr},
        {"leagueTier", r.leagueTier},
        {"isCalibrating", r.isCalibrating},
        {"gamesPlayed", r.gamesPlayed},
        {"wins", r.wins},
        {"losses", r.losses},
        {"winRate", r.winRate},
        {"topHeroes", json::to_value(r.topHeroes)},
    };
}

json::Value to_json(const LobbyPlayerScout& p) {
    // Built by single pushes because the optional hero sits in the middle; this way it keeps its
    // place between partySize and gamesPlayed when it is present.
    json::Object o;
    o.push("slot", json::Value(static_cast<unsigned>(p.slot)));
    o.push("team", json::Value(static_cast<unsigned>(p.team)));
    o.push("battletag", json::Value(p.battletag));
    o.push("partyId", json::to_value(p.partyId));
    o.push("partySize", json::Value(static_cast<unsigned>(p.partySize)));
    if (p.hero) o.push("hero", json::Value(*p.hero));
    o.push("gamesPlayed", json::Value(p.gamesPlayed));
    o.push("wins", json::Value(p.wins));
    o.push("losses", json::Value(p.losses));
    o.push("winRate", json::Value(p.winRate));
    o.push("ratingsByMode", json::to_value(p.ratingsByMode));
    o.push("topHeroes", json::to_value(p.topHeroes));
    return json::Value(std::move(o));
}

json::Value to_json(const ActiveLobby& l) {
    json::Object o;
    o.push("lobbyHash", json::Value(l.lobbyHash));
    o.push("region", json::Value(static_cast<unsigned>(l.region)));
    // The time goes out as RFC 3339 text, not as a count of milliseconds like the expiry of a
    // pairing challenge.
    o.push("detectedAt", json::Value(util::format_rfc3339(l.detectedAt)));
    o.push("source", json::Value(l.source));
    o.push("recommendedMode", json::Value(l.recommendedMode));
    if (l.detectedMode) o.push("detectedMode", json::Value(*l.detectedMode));
    if (l.gameMap) o.push("gameMap", json::Value(*l.gameMap));
    o.push("players", json::to_value(l.players));
    o.push("loading", json::Value(l.loading));
    // to_value keeps the key in place even without an error, unlike the two guarded pushes above,
    // which dereference their optionals only when they are set.
    o.push("error", json::to_value(l.error));
    return json::Value(std::move(o));
}

}  // namespace tarvix_uploader_lib::model
