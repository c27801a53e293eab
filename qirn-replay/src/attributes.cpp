#include "qirn_replay/attributes.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>

#include "qirn_replay/bitstream.hpp"

namespace qirn_replay {
namespace {

/// The records of one attribute id within a scope.
struct AttributeGroup {
    std::uint32_t attrid = 0;
    ValueArray records;
};

/// One scope's attribute ids in order of first appearance, with an index for lookups so that a
/// section of many distinct ids stays linear.
struct ScopeGroup {
    std::uint8_t scope = 0;
    std::vector<AttributeGroup> attributes;
    std::unordered_map<std::uint32_t, std::size_t> index;
};

/// The value is stored last character first: reversed, then stripped of 0x00 at both ends.
ValueBytes attribute_value(std::vector<std::uint8_t> raw) {
    std::reverse(raw.begin(), raw.end());
    const auto first = std::find_if(raw.begin(), raw.end(), [](std::uint8_t b) { return b != 0; });
    const auto last = std::find_if(raw.rbegin(), raw.rend(), [](std::uint8_t b) { return b != 0; }).base();
    return first < last ? ValueBytes(first, last) : ValueBytes{};
}

}  // namespace

DecodedValue decode_attributes_events(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) {
        return DecodedValue::structure({});
    }
    BitReader reader(std::move(bytes), false);
    const auto source = static_cast<int128>(reader.read_bits(8));
    const auto map_namespace = static_cast<int128>(reader.read_bits(32));
    (void)reader.read_bits(32);  // the record count: records run to the end of the data instead

    std::vector<ScopeGroup> scopes;
    std::array<int, 256> scope_index;
    scope_index.fill(-1);
    while (!reader.at_end()) {
        const auto name_space = static_cast<std::uint32_t>(reader.read_bits(32));
        const auto attrid = static_cast<std::uint32_t>(reader.read_bits(32));
        const auto scope = static_cast<std::uint8_t>(reader.read_bits(8));
        ValueBytes value = attribute_value(reader.read_aligned_bytes(4));

        if (scope_index[scope] < 0) {
            scope_index[scope] = static_cast<int>(scopes.size());
            scopes.push_back(ScopeGroup{scope, {}, {}});
        }
        ScopeGroup& group = scopes[static_cast<std::size_t>(scope_index[scope])];
        auto [it, inserted] = group.index.try_emplace(attrid, group.attributes.size());
        if (inserted) {
            group.attributes.push_back(AttributeGroup{attrid, {}});
        }
        group.attributes[it->second].records.push_back(DecodedValue::structure({
            {"namespace", DecodedValue::integer(name_space)},
            {"attrid", DecodedValue::integer(attrid)},
            {"value", DecodedValue::bytes(std::move(value))},
        }));
    }

    ValueMembers scope_members;
    scope_members.reserve(scopes.size());
    for (ScopeGroup& scope : scopes) {
        ValueMembers attribute_members;
        attribute_members.reserve(scope.attributes.size());
        for (AttributeGroup& attribute : scope.attributes) {
            attribute_members.emplace_back(std::to_string(attribute.attrid),
                                           DecodedValue::array(std::move(attribute.records)));
        }
        scope_members.emplace_back(std::to_string(scope.scope), DecodedValue::structure(std::move(attribute_members)));
    }
    return DecodedValue::structure({
        {"source", DecodedValue::integer(source)},
        {"mapNamespace", DecodedValue::integer(map_namespace)},
        {"scopes", DecodedValue::structure(std::move(scope_members))},
    });
}

}  // namespace qirn_replay
