#pragma once
/// The shared state's record of the save files already used to enrich the shown lobby, so that
/// the folder watcher and the lobby poller never use one file state twice.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "util/guarded.hpp"

namespace tarvix_uploader_lib::state {

/// A save file's state when it was used: (length in bytes, raw last-write time), compared only for
/// equality.
using SaveStamp = std::pair<std::uint64_t, std::uint64_t>;

/// Save-file key → the stamp of the state it was used in.
using UsedSaveFiles = util::Guarded<std::unordered_map<std::string, SaveStamp>>;

}  // namespace tarvix_uploader_lib::state
