// Desktop notifications through libnotify (the freedesktop notification service on the session
// bus). Servers may read the body as markup, so it is escaped: a replay's file name or a text of
// the service shows as written and cannot change the notice's look or carry a link.

#include "platform/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "logging.hpp"

namespace tarvix_uploader_lib::platform {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::platform";

class LibnotifyNotifications final : public Notifications {
public:
    bool show(std::string_view title, std::string_view body) override {
        const std::string summary(title);
        gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
        NotifyNotification* n = notify_notification_new(summary.c_str(), escaped, "tarvix-uploader");
        g_free(escaped);
        GError* error = nullptr;
        const bool shown = notify_notification_show(n, &error) != FALSE;
        if (error != nullptr) {
            logging::debug(kTarget, "Notification not shown: {}", error->message);
            g_error_free(error);
        }
        g_object_unref(n);
        return shown;
    }
};

/// True when libnotify is set up and a notification server answers.
bool server_available() {
    static std::once_flag once;
    static bool initialised = false;
    std::call_once(once, [] { initialised = notify_init("Tarvix Replay Uploader") != FALSE; });
    if (!initialised) return false;
    char* name = nullptr;
    char* vendor = nullptr;
    char* version = nullptr;
    char* spec = nullptr;
    const bool answered = notify_get_server_info(&name, &vendor, &version, &spec) != FALSE;
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    return answered;
}

}  // namespace

std::unique_ptr<Notifications> Notifications::create() {
    if (server_available()) return std::make_unique<LibnotifyNotifications>();
    return std::make_unique<LoggedNotifications>();
}

}  // namespace tarvix_uploader_lib::platform
