/*
 * Builds one status record from the watcher's state, the authentication state, the pipeline link
 * and the stored folder checks, then turns it into JSON for the interface. The order of the steps
 * sets the priority of the error text: a block replaces any watcher error, while later sources
 * fill the error only when it is still empty. Publishing builds the record afresh, so callers pass
 * no state of their own.
 */
#include "state/watcher_status.hpp"

#include <fmt/format.h>

#include "auth.hpp"
#include "env.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::state {

namespace {

// The conversion is lossy: the text is for display and may not lead back to the same file.
std::string path_text(const std::filesystem::path& path) { return util::utf8_lossy(path.native()); }

}  // namespace

json::Value to_json(const WatcherStatus& s) {
    json::Object o{
        {"status", s.status},
        {"directory", s.directory ? json::Value(*s.directory) : json::Value()},
        {"error", s.error ? json::Value(*s.error) : json::Value()},
        {"dry_run", s.dry_run},
    };
    if (s.daily_quota_reset_at_ms) o.push("daily_quota_reset_at_ms", *s.daily_quota_reset_at_ms);
    if (s.daily_quota_message) o.push("daily_quota_message", *s.daily_quota_message);
    if (s.toon_limit_exceeded) o.push("toon_limit_exceeded", model::to_json(*s.toon_limit_exceeded));
    if (s.unselected_folders) o.push("unselected_folders", *s.unselected_folders);
    if (s.keyring_wait) o.push("keyring_wait", *s.keyring_wait);
    return json::Value(std::move(o));
}

WatcherStatus build_watcher_status(const AppState& app) {
    WatcherStatus status;
    status.dry_run = env::dry_run_enabled();
    // One local copy keeps the kind, folder and message consistent while the watcher goes on
    // changing.
    const WatcherState watcher = app.watcher.state.get();
    if (watcher.kind == WatcherState::Kind::Watching) {
        status.status = "watching";
        if (watcher.dir) status.directory = path_text(*watcher.dir);
    } else {
        status.status = "error";
        if (watcher.dir) status.directory = path_text(*watcher.dir);
        status.error = watcher.message;
    }
    const auto& auth = app.auth();
    // There may be no authentication state yet; the block and keyring steps are then skipped. A
    // block returns early but keeps the folder set above.
    if (auth) {
        if (auto blocked = auth->blocked_message()) {
            status.status = "blocked";
            status.error = std::move(*blocked);
            return status;
        }
    }
    // Outcomes that cannot be stored are a fault the user must see even while the watcher runs;
    // a watcher error says more and stays. So are replays held back by a keyring that cannot tell
    // the token (the first answer, asked for at start, is not worth a word).
    if (!status.error) {
        if (auto failing = app.pipeline_link().ledger_write_error()) {
            status.error = fmt::format("Replay outcomes cannot be saved: {}", *failing);
        }
    }
    // The wait and its text are two separate reads, and the wait can end between them, so both
    // must be present.
    const auto wait = auth ? auth->keyring_wait() : std::nullopt;
    if (auto text = auth ? auth->keyring_wait_message() : std::nullopt; wait && text) {
        status.keyring_wait = std::move(*text);
        // During the first ask only keyring_wait is filled; any other wait fills error as well,
        // unless a watcher or ledger error already stands there.
        if (!status.error && *wait != auth::KeyringWait::Asking) status.error = status.keyring_wait;
    }
    if (auto quota = app.pipeline_link().daily_quota_active(app.now_ms())) {
        status.daily_quota_reset_at_ms = quota->reset_at_ms;
        status.daily_quota_message = std::move(quota->message);
    }
    status.toon_limit_exceeded = app.toon_limit_exceeded();
    status.unselected_folders = app.unselected_folders();
    return status;
}

void publish_watcher_status(AppHandle& app) {
    app.emit(kWatcherStatusChanged, to_json(build_watcher_status(app.app_state())));
    app.refresh_tray_status();
}

}  // namespace tarvix_uploader_lib::state
