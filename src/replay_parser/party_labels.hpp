#pragma once
/// Party numbering shared by the lobby file reader and the match record: players of one team who
/// share a party key form a party, and every party of two or more is labelled "party-1",
/// "party-2", ... in the order its first member appears.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix_uploader_lib::replay_parser {

/// A player's claim to a party: its team and the key its party goes by.
struct PartyKey {
    std::uint8_t team = 0;
    std::string key;
};

/// The label of a player's party and the number of players in it.
struct PartyLabel {
    std::string id;
    std::uint8_t size = 0;
};

/// One label per player, in player order: present for the members of a party of two or more,
/// absent for players without a key or alone with theirs. Parties are numbered without gaps.
[[nodiscard]] std::vector<std::optional<PartyLabel>> label_parties(const std::vector<std::optional<PartyKey>>& keys);

}  // namespace tarvix_uploader_lib::replay_parser
