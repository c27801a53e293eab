#pragma once
/// The application core's shared state: `AppState` with its guards (app_state.hpp), the activity
/// clock, the application handle through which the core reaches the shell, the pipeline link, the
/// event sink and watcher status, the account-folder rules and the main window's geometry.
/// Include this header, or one of the state/ headers for a single part.

#include "state/account_folders.hpp"  // IWYU pragma: export
#include "state/activity.hpp"         // IWYU pragma: export
#include "state/app_handle.hpp"       // IWYU pragma: export
#include "state/app_state.hpp"        // IWYU pragma: export
#include "state/event_sink.hpp"       // IWYU pragma: export
#include "state/pipeline_link.hpp"    // IWYU pragma: export
#include "state/settings_update.hpp"  // IWYU pragma: export
#include "state/watcher_status.hpp"   // IWYU pragma: export
#include "state/window_bounds.hpp"    // IWYU pragma: export
