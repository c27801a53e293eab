// Desktop notifications: the freedesktop notification service (org.freedesktop.Notifications) on
// the session bus, called over GDBus. Many services (MATE's, dunst and mako outside their own
// desktop) do not run until the bus starts them for a first call, and some quit when idle; so for
// each notice the bus is asked whether one runs and, when none does, to start one
// (StartServiceByName), and only then is the service called. A service that reads markup in the
// body gets the body escaped, so a replay's file name or a text of the service shows as written and
// cannot change the notice's look or carry a link; one that shows the body as plain text gets it
// as it is.
//
// Notices come from the window's thread (the page's notices, the close-to-tray notice) and from
// tasks, and a notification service can hang (stopped, or busy in a frozen desktop) or take a few
// seconds to start. So show() only hands the notice to a sender thread of this object's own, which
// makes its calls asynchronously on a main context of its own and holds no lock across any of
// them: the start is given kStartLimit, every other call kSessionBusTimeout. A notice that
// is not shown (no service, an error, a time limit, dropped from a full queue, too old to be news,
// the program ending) goes to the log with the reason. libnotify is not used: its calls wait on the
// bus with a limit of its own (about 25 s, not settable) under process-wide state that needs a lock
// across them.

#include "platform/notifications.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.hpp"
#include "platform/known_folders.hpp"
#include "platform/linux/icon_file.hpp"
#include "platform/linux/session_bus.hpp"

namespace tarvix_uploader_lib::platform {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::string_view kTarget = "tarvix_uploader_lib::platform";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Tarvix Replay Uploader";

/// How long the bus may take to start the service: a daemon's start takes a few seconds on a busy
/// desktop. A service that runs is answered for by the bus at once.
constexpr std::chrono::milliseconds kStartLimit{20'000};

/// Notices waiting behind the one being sent. A service that does not answer costs each notice a
/// few seconds; beyond this many the oldest waiting one is dropped rather than shown late.
constexpr std::size_t kMaxWaiting = 8;

/// A notice that waited longer than this (a service that hung, or a slow start) is old news: shown
/// then, it would arrive in a burst with the ones behind it.
constexpr std::chrono::seconds kStaleAfter{30};

struct Notice {
    std::string title;
    std::string body;
    std::chrono::steady_clock::time_point queued;
};

void log_not_shown(std::string_view title, std::string_view body, std::string_view why) {
    logging::info(kTarget, "Notification not shown ({}): {}: {}", why, title, body);
}

/// A D-Bus error as its name and message, without GDBus' "GDBus.Error:" wrapping.
std::string error_text(const GError* error) {
    gchar* name = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = name != nullptr ? fmt::format("{}: {}", name, copy->message) : std::string(copy->message);
    g_free(name);
    g_error_free(copy);
    return text;
}

/// Who a call went to: the bus (a question), the bus to start the service, or the service.
enum class Callee { Bus, Start, Service };

/// Why the call to `callee` failed with `error`.
std::string why_not_shown(const GError* error, Callee callee) {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return "the program ended first";
    const auto limit = [](std::chrono::milliseconds ms) { return duration_cast<seconds>(ms).count(); };
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
        switch (callee) {
            case Callee::Bus:
                return fmt::format("the session bus did not answer within {} s", limit(kSessionBusTimeout));
            case Callee::Start:
                return fmt::format("the notification service did not start within {} s", limit(kStartLimit));
            case Callee::Service:
                return fmt::format("the notification service did not answer within {} s", limit(kSessionBusTimeout));
        }
    }
    if (callee != Callee::Bus && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)) {
        return callee == Callee::Start ? "no notification service runs or can be started"
                                       : "the notification service went away";
    }
    const char* what = callee == Callee::Bus     ? "the session bus failed"
                       : callee == Callee::Start ? "the notification service could not be started"
                                                 : "the notification service failed";
    return fmt::format("{}: {}", what, error_text(error));
}

class BusNotifications final : public Notifications {
public:
    BusNotifications(std::string icon, std::shared_ptr<runtime::Clock> clock)
        : icon_(std::move(icon)),
          clock_(std::move(clock)),
          context_(g_main_context_new()),
          cancellable_(g_cancellable_new()) {}

    ~BusNotifications() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // The call under way ends at once with "cancelled"; exit never waits for the service.
        g_cancellable_cancel(cancellable_);
        g_main_context_wakeup(context_);
        if (sender_.joinable()) sender_.join();
        for (const Notice& notice : waiting_) log_not_shown(notice.title, notice.body, "the program ended first");
        g_object_unref(cancellable_);
        g_main_context_unref(context_);
    }

    BusNotifications(const BusNotifications&) = delete;
    BusNotifications& operator=(const BusNotifications&) = delete;

    bool show(std::string_view title, std::string_view body) override {
        std::optional<Notice> dropped;
        bool first_drop = false;
        std::string no_thread;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            if (!sender_.joinable()) {
                try {
                    sender_ = std::thread([this] { run(); });
                } catch (const std::system_error& e) {
                    no_thread = e.what();  // tried again at the next notice
                }
            }
            if (no_thread.empty()) {
                if (waiting_.size() >= kMaxWaiting) {
                    dropped = std::move(waiting_.front());
                    waiting_.pop_front();
                    first_drop = !drop_logged_;
                    drop_logged_ = true;
                }
                waiting_.push_back({std::string(title), std::string(body), clock_->steady_now()});
            }
        }
        if (!no_thread.empty()) {
            log_not_shown(title, body, "no thread to send it: " + no_thread);
            return false;
        }
        if (first_drop) {
            logging::warn(kTarget,
                          "The notification service does not answer; older notices are dropped until it does");
        }
        if (dropped) {
            log_not_shown(dropped->title, dropped->body,
                          "dropped for newer ones while the notification service does not answer");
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
                if (sending_) {
                    if (gave_up_as_stale()) continue;  // the next one may be news yet
                    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &BusNotifications::on_bus, this);
                }
            }
            // A wakeup that came before this wait is not lost: it stays pending until a wait sees it.
            g_main_context_iteration(context_, TRUE);
        }
        g_main_context_pop_thread_default(context_);
    }

    /// A call to the bus itself, limited to `limit`.
    void call_bus(const char* method, GVariant* parameters, const GVariantType* reply_type,
                  std::chrono::milliseconds limit, GAsyncReadyCallback done) {
        g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                               parameters, reply_type, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()),
                               cancellable_, done, this);
    }

    /// A call to the service itself, which never starts it: the start is asked for before, with
    /// its own limit, and a call the bus held for a start could outlast this call's limit and
    /// still be shown after being logged as not shown.
    void call_service(const char* method, GVariant* parameters, const GVariantType* reply_type,
                      GAsyncReadyCallback done) {
        g_dbus_connection_call(bus_, kService, kObject, kService, method, parameters, reply_type,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(kSessionBusTimeout.count()),
                               cancellable_, done, this);
    }

    /// The reply of the call that `result` ends, or null after giving the notice up with the reason.
    GVariant* reply_of(GAsyncResult* result, Callee callee) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(bus_, result, &error);
        if (reply == nullptr) {
            give_up(why_not_shown(error, callee));
            g_clear_error(&error);
        }
        return reply;
    }

    /// The current notice is not shown: the log keeps it, with `why`.
    void give_up(std::string_view why) {
        log_not_shown(current_.title, current_.body, why);
        finish();
    }

    /// True, after giving it up, when the current notice has waited too long to be news.
    bool gave_up_as_stale() {
        const auto waited = clock_->steady_now() - current_.queued;
        if (waited <= kStaleAfter) return false;
        give_up(fmt::format("it waited {} s for the notification service", duration_cast<seconds>(waited).count()));
        return true;
    }

    void finish() {
        if (bus_ != nullptr) g_object_unref(bus_);
        bus_ = nullptr;
        sending_ = false;
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GError* error = nullptr;
        self->bus_ = g_bus_get_finish(result, &error);
        if (self->bus_ == nullptr) {
            self->give_up(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)
                              ? std::string("the program ended first")
                              : fmt::format("no session bus: {}", error->message));
            g_clear_error(&error);
            return;
        }
        self->call_bus("NameHasOwner", g_variant_new("(s)", kService), G_VARIANT_TYPE("(b)"), kSessionBusTimeout,
                       &BusNotifications::on_owner);
    }

    static void on_owner(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GVariant* reply = self->reply_of(result, Callee::Bus);
        if (reply == nullptr) return;
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned != FALSE) {
            self->ask_capabilities();
            return;
        }
        // The bus starts one that is installed to start so; the answer comes once it runs. (Asked
        // only now: for a running service that has no service file, it answers with an error.)
        self->call_bus("StartServiceByName", g_variant_new("(su)", kService, 0u), G_VARIANT_TYPE("(u)"), kStartLimit,
                       &BusNotifications::on_started);
    }

    static void on_started(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GVariant* reply = self->reply_of(result, Callee::Start);
        if (reply == nullptr) return;
        g_variant_unref(reply);  // started, or another caller's start came first
        self->ask_capabilities();
    }

    void ask_capabilities() {
        call_service("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"), &BusNotifications::on_capabilities);
    }

    static void on_capabilities(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GVariant* reply = self->reply_of(result, Callee::Service);
        if (reply == nullptr) return;
        bool markup = false;
        GVariantIter* caps = nullptr;
        const gchar* cap = nullptr;
        g_variant_get(reply, "(as)", &caps);
        while (g_variant_iter_loop(caps, "&s", &cap)) {
            if (std::strcmp(cap, "body-markup") == 0) markup = true;
        }
        g_variant_iter_free(caps);
        g_variant_unref(reply);
        // The start may have taken long enough for the notice to be old news.
        if (self->gave_up_as_stale()) return;

        const Notice& notice = self->current_;
        std::string body = notice.body;
        if (markup) {
            gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
            body = escaped;
            g_free(escaped);
        }
        // The launcher's name lets the desktop group the notices under the program and the user
        // silence them for it alone.
        const std::string desktop_entry(kAppIdentifier);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry.c_str()));
        g_variant_builder_add(&hints, "{sv}", "sender-pid", g_variant_new_int64(static_cast<gint64>(::getpid())));
        self->call_service("Notify",
                           g_variant_new("(susss@asa{sv}i)", kAppName, 0u, self->icon_.c_str(), notice.title.c_str(),
                                         body.c_str(), g_variant_new_strv(nullptr, 0), &hints, -1),
                           G_VARIANT_TYPE("(u)"), &BusNotifications::on_notified);
    }

    static void on_notified(GObject*, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<BusNotifications*>(data);
        GVariant* reply = self->reply_of(result, Callee::Service);
        if (reply == nullptr) return;
        g_variant_unref(reply);
        {
            std::lock_guard lock(self->mutex_);
            self->drop_logged_ = false;  // the service answers again
        }
        self->finish();
    }

    /// The icon as a file URI (an icon theme's name would resolve only in an installation); empty
    /// (no icon) when the file could not be written.
    const std::string icon_;
    const std::shared_ptr<runtime::Clock> clock_;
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

std::unique_ptr<Notifications> Notifications::create(std::string_view icon_png, std::shared_ptr<runtime::Clock> clock) {
    return std::make_unique<BusNotifications>(icon_uri(icon_png), std::move(clock));
}

}  // namespace tarvix_uploader_lib::platform
