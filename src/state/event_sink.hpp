#pragma once
/// The `EventSink`: the one way the pipeline, the scans and the daily-quota code send events to
/// the user interface. Ordinary events pass through unchanged; the state signals
/// "auth-forbidden", "daily-quota-changed", "ledger-write-changed" and "upgrade-required" are
/// turned into a fresh watcher status (and, for the last, an update check); the events that change
/// the day's upload count also refresh the tray text.

#include <functional>
#include <memory>
#include <string_view>

#include "json/json.hpp"

namespace tarvix_uploader_lib::state {

class AppHandle;

/// The pipeline's signal that outcome writes to the ledger started or stopped failing.
inline constexpr std::string_view kLedgerWriteChanged = "ledger-write-changed";

/// A shared callable taking an event name and its JSON payload. Callable from any thread; never
/// fails and never waits on the user interface.
class EventSink {
public:
    using Emit = std::function<void(std::string_view event, json::Value payload)>;

    explicit EventSink(Emit emit) : emit_(std::move(emit)) {}

    void operator()(std::string_view event, json::Value payload) const { emit_(event, std::move(payload)); }
    void emit(std::string_view event, json::Value payload) const { emit_(event, std::move(payload)); }

private:
    Emit emit_;
};

/// The program's sink: forwards every call to forward_pipeline_event with `app`. Holds the handle
/// weakly (the sink lives inside the state the handle owns); once the application is gone, events
/// are dropped.
[[nodiscard]] std::shared_ptr<const EventSink> make_event_sink(std::weak_ptr<AppHandle> app);

/// Routes one pipeline event, by exact name:
/// - "auth-forbidden", "daily-quota-changed", "ledger-write-changed": publish the watcher status;
///   the event is dropped;
/// - "upgrade-required": the same, then start an update check nobody waits for;
/// - anything else: emitted unchanged; after "scan-complete", "history-cleared" and
///   "replay-processed" the tray text is refreshed.
void forward_pipeline_event(AppHandle& app, std::string_view event, json::Value payload);

}  // namespace tarvix_uploader_lib::state
