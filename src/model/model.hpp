#pragma once
/// The records that cross the program with their JSON forms: upload outcomes and history
/// entries, lobby, account and update records, history queries and counters, toon handles and the
/// files of a scan.
/// Include this header, or one of the model/ headers for a single group.

#include "model/account.hpp"   // IWYU pragma: export
#include "model/history.hpp"   // IWYU pragma: export
#include "model/lobby.hpp"     // IWYU pragma: export
#include "model/scan_file.hpp" // IWYU pragma: export
#include "model/toon.hpp"      // IWYU pragma: export
#include "model/update.hpp"    // IWYU pragma: export
#include "model/upload.hpp"    // IWYU pragma: export
