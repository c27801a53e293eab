// Lobby files of any content: the reader never fails, and what it returns is consistent.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <span>

#include "replay_parser/lobby.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const rp::BattlelobbySnapshot s = rp::parse_battlelobby(std::span<const std::uint8_t>(data, size));
    if (s.lobby_hash.size() != 64) std::abort();
    if (s.region != 1 && s.region != 2 && s.region != 3 && s.region != 5) std::abort();
    std::map<std::string, int> party_members;
    for (std::size_t i = 0; i < s.players.size(); ++i) {
        const rp::LobbyPlayer& p = s.players[i];
        if (p.slot != static_cast<std::uint8_t>(i) || p.team != (i < 5 ? 0 : 1)) std::abort();
        if (p.battletag.find('#') == std::string::npos) std::abort();
        if (p.partyId) {
            ++party_members[*p.partyId];
        } else if (p.partySize != 1) {
            std::abort();
        }
    }
    for (const rp::LobbyPlayer& p : s.players) {
        if (p.partyId && (party_members[*p.partyId] != p.partySize || p.partySize < 2)) std::abort();
    }
    return 0;
}
