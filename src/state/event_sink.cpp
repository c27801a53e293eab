/*
 * Pipeline events come in through the sink and leave as interface events, a rebuilt watcher status
 * or an update check, chosen by exact name.
 */
#include "state/event_sink.hpp"

#include "state/app_handle.hpp"
#include "state/watcher_status.hpp"

namespace tarvix_uploader_lib::state {

std::shared_ptr<const EventSink> make_event_sink(std::weak_ptr<AppHandle> app) {
    return std::make_shared<const EventSink>([app = std::move(app)](std::string_view event, json::Value payload) {
        // The locked handle keeps the application alive until the forwarding call returns.
        if (const auto handle = app.lock()) forward_pipeline_event(*handle, event, std::move(payload));
    });
}

void forward_pipeline_event(AppHandle& app, std::string_view event, json::Value payload) {
    // Returning here means the interface gets the rebuilt status in place of the raw event and its
    // payload.
    if (event == "auth-forbidden" || event == "daily-quota-changed" || event == kLedgerWriteChanged) {
        publish_watcher_status(app);
        return;
    }
    if (event == "upgrade-required") {
        publish_watcher_status(app);
        app.spawn_update_check();
        return;
    }
    app.emit(event, payload);
    if (event == "scan-complete" || event == "history-cleared" || event == "replay-processed") {
        app.refresh_tray_status();
    }
}

}  // namespace tarvix_uploader_lib::state
