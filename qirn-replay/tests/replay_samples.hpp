#pragma once
/// The real replays that the replay library's suites and benchmarks walk: every ".StormReplay"
/// file under the folder named by QIRN_EXTRA_REPLAYS when it is set, else under the project's
/// sample folder (TARVIX_REPLAY_DIR). The walk itself is the project's shared test helper.

#include "support/test_support.hpp"

namespace qirn_replay::testing {

using test_support::read_bytes;
using test_support::replay_dir;
using test_support::replay_files;

}  // namespace qirn_replay::testing
