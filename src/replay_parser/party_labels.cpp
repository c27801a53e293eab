#include "replay_parser/party_labels.hpp"

#include <map>
#include <string_view>
#include <utility>

namespace tarvix_uploader_lib::replay_parser {

std::vector<std::optional<PartyLabel>> label_parties(const std::vector<std::optional<PartyKey>>& keys) {
    // The members of each (team, key) group, groups in the order of their first member. The index
    // spares a lobby file of many parties a search through every group per player; it is ordered
    // rather than hashed, as the keys come from files anyone can write.
    std::vector<std::vector<std::size_t>> groups;
    std::map<std::pair<std::uint8_t, std::string_view>, std::size_t> group_of;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i]) continue;
        const auto [at, added] = group_of.try_emplace({keys[i]->team, keys[i]->key}, groups.size());
        if (added) groups.emplace_back();
        groups[at->second].push_back(i);
    }
    std::vector<std::optional<PartyLabel>> labels(keys.size());
    std::size_t number = 0;
    for (const std::vector<std::size_t>& members : groups) {
        if (members.size() < 2) continue;
        ++number;
        const PartyLabel label{"party-" + std::to_string(number), static_cast<std::uint8_t>(members.size())};
        for (std::size_t m : members) labels[m] = label;
    }
    return labels;
}

}  // namespace tarvix_uploader_lib::replay_parser
