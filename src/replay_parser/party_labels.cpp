#include "replay_parser/party_labels.hpp"

#include <algorithm>

namespace tarvix_uploader_lib::replay_parser {

std::vector<std::optional<PartyLabel>> label_parties(const std::vector<std::optional<PartyKey>>& keys) {
    /// The players of one team sharing one key.
    struct Group {
        const PartyKey* key;
        std::vector<std::size_t> members;
    };
    std::vector<Group> groups;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i]) continue;
        const PartyKey& key = *keys[i];
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& x) { return x.key->team == key.team && x.key->key == key.key; });
        if (g == groups.end()) {
            groups.push_back(Group{&key, {i}});
        } else {
            g->members.push_back(i);
        }
    }
    std::vector<std::optional<PartyLabel>> labels(keys.size());
    std::size_t number = 0;
    for (const Group& g : groups) {
        if (g.members.size() < 2) continue;
        ++number;
        const PartyLabel label{"party-" + std::to_string(number), static_cast<std::uint8_t>(g.members.size())};
        for (std::size_t m : g.members) labels[m] = label;
    }
    return labels;
}

}  // namespace tarvix_uploader_lib::replay_parser
