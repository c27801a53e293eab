// Desktop notifications: the freedesktop notification service (org.freedesktop.Notifications) on
// the session bus, called over GDBus. The service is looked for at each notice: in a desktop
// session that is still coming up it often starts after the program, and it may restart. A service
// that reads markup in the body gets the body escaped, so a replay's file name or a text of the
// service shows as written and cannot change the notice's look or carry a link; one that shows the
// body as plain text gets it as it is.
//
// Notices come from the window's thread (the page's notices, the close-to-tray notice) and from
// tasks, and a notification service can hang (stopped, or busy in a frozen desktop). So show()
// only hands the notice to a sender thread of this object's own, which makes its calls
// asynchronously on a main context of its own, each limited to kSessionBusTimeout, and holds no
// lock across any of them. libnotify is not used: its calls wait on the bus with a limit of its own
// (about 25 s, not settable) under process-wide state that needs a lock across them.

#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.hpp"
#include "platform/linux/icon_file.hpp"
#include "platform/linux/session_bus.hpp"

namespace tarvix_uploader_lib::platform {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::platform";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Tarvix Replay Uploader";
constexpr int kTimeoutMs = static_cast<int>(kSessionBusTimeout.count());

/// Notices waiting behind the one being sent. A service that does not answer costs each notice a
/// few seconds; beyond this many the oldest waiting one is dropped rather than shown late.
constexpr std::size_t kMaxWaiting = 8;

struct Notice {
    std::string title;
    std::string body;
};

class BusNotifications final : public Notifications {
public:
    explicit BusNotifications(std::string icon)
        : icon_(std::move(icon)), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {}

    ~BusNotifications() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The call under way ends at once with "cancelled"; exit never waits for the service.
        g_cancellable_cancel(cancellable_);
        g_main_context_wakeup(context_);
        if (sender_.joinable()) sender_.join();
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }

    BusNotifications(const BusNotifications&) = delete;
    BusNotifications& operator=(const BusNotifications&) = delete;

    bool show(std::string_view title, std::string_view body) override {
        bool dropped = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            if (!sender_.joinable()) {
                try {
                    sender_ = std::thread([this] { run(); });
                } catch (const std::system_error& e) {
                    // Tried again at the next notice; this one goes to the log.
                    logging::warn(kTarget, "Notification not shown: no thread to send it: {}", e.what());
                    (void)logged_.show(title, body);
                    return false;
                }
            }
            if (waiting_.size() >= kMaxWaiting) {
                waiting_.pop_front();
                dropped = !drop_logged_;
                drop_logged_ = true;
            }
            waiting_.push_back({std::string(title), std::string(body)});
        }
        if (dropped) {
            logging::warn(kTarget,
                          "The notification service does not answer; older notices are dropped until it does");
        }
        g_main_context_wakeup(context_);
        return true;
    }

private:
    /// The sender thread: one notice at a time, each a chain of asynchronous calls whose answers
    /// (or time-outs, or the cancel at exit) come back through context_.
    void run() {
        logging::set_thread_name("notifications");
        g_main_context_push_thread_default(context_);
        while (true) {
            if (!sending_) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) break;
                    if (!waiting_.empty()) {
                        current_ = std::move(waiting_.front());
                        waiting_.pop_front();
                        sending_ = true;
                    }
                }
                if (sending_) g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &BusNotifications::on_bus, this);
            }
            // A wakeup that came before this wait is not lost: it stays pending until a wait sees it.
            g_main_context_iteration(context_, TRUE);
        }
        g_main_context_pop_thread_default(context_);
    }

    void call(const char* name, const char* path, const char* interface, const char* method, GVariant* parameters,
              const GVariantType* reply_type, GAsyncReadyCallback done) {
        g_dbus_connection_call(bus_, name, path, interface, method, parameters, reply_type,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, cancellable_, done, this);
    }

    /// The reply of the call that `result` ends, or null after logging why (not when cancelled:
    /// the program is ending).
    GVariant* reply_of(GAsyncResult* result) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(bus_, result, &error);
        if (reply == nullptr) {
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                logging::debug(kTarget, "Notification not shown: {}", error->message);
            }
            g_clear_error(&error);
        }
        return reply;
    }

    /// Nobody shows it now: the log keeps it, as the headless shell's notices.
    void log_instead() { (void)logged_.show(current_.title, current_.body); }

    void finish() {
        if (bus_ != nullptr) g_object_unref(bus_);
        bus_ = nullptr;
        sending_ = false;
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        self->bus_ = g_bus_get_finish(result, nullptr);
        if (self->bus_ == nullptr) {
            if (!g_cancellable_is_cancelled(self->cancellable_)) self->log_instead();
            self->finish();
            return;
        }
        self->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                   g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), &BusNotifications::on_owner);
    }

    static void on_owner(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GVariant* reply = self->reply_of(result);
        if (reply == nullptr) {
            // The bus itself did not say: as good as no service.
            if (!g_cancellable_is_cancelled(self->cancellable_)) self->log_instead();
            self->finish();
            return;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned == FALSE) {
            self->log_instead();
            self->finish();
            return;
        }
        self->call(kService, kObject, kService, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                   &BusNotifications::on_capabilities);
    }

    static void on_capabilities(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GVariant* reply = self->reply_of(result);
        if (reply == nullptr) {
            self->finish();
            return;
        }
        bool markup = false;
        GVariantIter* caps = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(reply, "(as)", &caps);
        while (g_variant_iter_loop(caps, "&s", &cap)) {
            if (std::strcmp(cap, "body-markup") == 0) markup = true;
        }
        g_variant_iter_free(caps);
        g_variant_unref(reply);

        const Notice& notice = self->current_;
        std::string body = notice.body;
        if (markup) {
            gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
            body = escaped;
            g_free(escaped);
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(static_cast<gint64>(::getpid())));
        self->call(kService, kObject, kService, "Notify",
                   g_variant_new("(susss@asa{sv}i)", kAppName, 0u, self->icon_.c_str(), notice.title.c_str(),
                                 body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1),
                   G_VARIANT_TYPE("(u)"), &BusNotifications::on_notified);
    }

    static void on_notified(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        if (GVariant* reply = self->reply_of(result)) {
            g_variant_unref(reply);
            std::lock_guard lock(self->mutex_);
            self->drop_logged_ = false;  // the service answers again
        }
        self->finish();
    }

    /// The icon as a file URI (an icon theme's name would resolve only in an installation); empty
    /// (no icon) when the file could not be written.
    const std::string icon_;
    LoggedNotifications logged_;
    GMainContext* const context_;
    GCancellable* const cancellable_;

    std::mutex mutex_;
    std::deque<Notice> waiting_;  // oldest first
    bool stopping_ = false;
    bool drop_logged_ = false;
    std::thread sender_;

    // The sender thread's own.
    Notice current_;
    bool sending_ = false;  // current_ is on its way
    GDBusConnection* bus_ = nullptr;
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
    return std::make_unique<BusNotifications>(icon_uri(icon_png));
}

}  // namespace tarvix_uploader_lib::platform
