#pragma once
/// The lobby attributes of a replay ("replay.attributes.events"): values keyed by attribute id,
/// for the whole game or for one player slot, in a fixed layout no protocol document describes.

#include <cstdint>
#include <vector>

#include "qirn_replay/error.hpp"
#include "qirn_replay/value.hpp"

namespace qirn_replay {

/// Reads the attributes section into a `Struct` of "source", "mapNamespace" and "scopes"; scopes
/// and attribute ids are keyed by their decimal texts in order of first appearance, each id
/// holding the `Array` of its records ("namespace", "attrid", "value"). An empty section gives an
/// empty `Struct`. Throws `ReplayError` (TruncatedData) when the data ends inside a record.
[[nodiscard]] DecodedValue decode_attributes_events(std::vector<std::uint8_t> bytes);

}  // namespace qirn_replay
