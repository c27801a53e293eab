// Desktop notifications through libnotify (the freedesktop notification service on the session
// bus). The service is looked for at each notice: in a desktop session that is still coming up it
// often starts after the program, and it may restart. A service that reads markup in the body gets
// the body escaped, so a replay's file name or a text of the service shows as written and cannot
// change the notice's look or carry a link; one that shows the body as plain text gets it as it is.

#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logging.hpp"
#include "platform/linux/icon_file.hpp"
#include "platform/linux/session_bus.hpp"

namespace tarvix_uploader_lib::platform {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::platform";

/// libnotify keeps process-wide state (its connection to the service) that is not safe to use from
/// two threads at once; notices come from the main thread and from tasks.
std::mutex g_libnotify_mutex;

/// True when a notification service owns its name on the session bus now. Asked before libnotify
/// is touched: libnotify's connection to the service, once made while no service was there,
/// learns of one that starts later only through the main loop.
bool service_present() { return session_bus_name_has_owner("org.freedesktop.Notifications"); }

/// Whether the service reads markup in the body; none when no service is there now. With the
/// mutex held.
std::optional<bool> service_reads_markup() {
    if (!service_present()) return std::nullopt;
    if (notify_is_initted() == FALSE && notify_init("Tarvix Replay Uploader") == FALSE) return std::nullopt;
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
        if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
}

class LibnotifyNotifications final : public Notifications {
public:
    explicit LibnotifyNotifications(std::string icon) : icon_(std::move(icon)) {}

    bool show(std::string_view title, std::string_view body) override {
        std::lock_guard lock(g_libnotify_mutex);
        const std::optional<bool> markup = service_reads_markup();
        if (!markup) {
            // Nobody shows it now: the log keeps it, as the headless shell's notices.
            (void)logged_.show(title, body);
            return false;
        }
        const std::string summary(title);
        std::string text(body);
        if (*markup) {
            gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
            text = escaped;
            g_free(escaped);
        }
        NotifyNotification* n = notify_notification_new(summary.c_str(), text.c_str(), icon_.c_str());
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error) != FALSE;
        if (error != nullptr) {
            logging::debug(kTarget, "Notification not shown: {}", error->message);
            g_error_free(error);
        }
        g_object_unref(n);
        return shown;
    }

private:
    /// The icon as a file URI (an icon theme's name would resolve only in an installation); empty
    /// (no icon) when the file could not be written.
    std::string icon_;
    LoggedNotifications logged_;
};

/// The file URI of the icon written for the notification service, or empty.
std::string icon_uri(std::string_view icon_png) {
    if (icon_png.empty()) return {};
    const auto file = write_icon_file("tarvix-uploader", icon_png);
    if (!file) return {};
    gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
    std::string result = uri != nullptr ? uri : "";
    g_free(uri);
    return result;
}

}  // namespace

std::unique_ptr<Notifications> Notifications::create(std::string_view icon_png) {
    return std::make_unique<LibnotifyNotifications>(icon_uri(icon_png));
}

}  // namespace tarvix_uploader_lib::platform
