// The status-notifier watcher's word on a registered host, followed on a thread with a main context
// of its own. The window asks whether a host is there when it is closed and when Settings opens;
// asking the watcher then, on the window's thread, held that thread for the whole time limit each
// time the watcher hung (a stopped kded or panel). Here every call is asynchronous and the window
// only reads what the last answer said.
//
// The watcher's own word is kept current by its signals and by its name's coming and going. A
// watcher that did not answer in time gives no word and may send no signal when it recovers, so
// the guess made then ("a host is there") does not last: asked for once it is old, it is read
// again, and until the watcher answers the window is not hidden where no tray may show it.

#include "platform/linux/status_notifier_host.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logging.hpp"
#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::platform {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::tray";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
constexpr int kTimeoutMs = static_cast<int>(kSessionBusTimeout.count());

/// The reading failed because the watcher left the bus (before or while it was asked), not because
/// it could not say.
bool watcher_gone(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED);
}

/// The watcher did not answer in time: unlike an error it sent, this says nothing about it.
bool unanswered(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

}  // namespace

struct StatusNotifierHostWatch::Impl {
    Impl(Changed changed, std::shared_ptr<runtime::Clock> time)
        : on_change(std::move(changed)),
          clock(std::move(time)),
          context(g_main_context_new()),
          first_answer_due(std::chrono::steady_clock::now() + kFirstHostAnswerWait) {}
    ~Impl() { g_main_context_unref(context); }

    Changed on_change;
    const std::shared_ptr<runtime::Clock> clock;
    GMainContext* context;
    /// No question waits beyond this for the first answer, however many are asked.
    const std::chrono::steady_clock::time_point first_answer_due;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable answered_cv;
    // Guarded by mutex.
    bool answered = false;
    bool present = false;
    bool stopping = false;
    /// The answer is a guess: the watcher has not answered in time since its last word, first
    /// at guessed_since.
    bool guessed = false;
    std::chrono::steady_clock::time_point guessed_since;
    /// A question asked for an old guess is on its way or under way.
    bool recheck_asked = false;

    // The watch's thread only.
    GDBusConnection* bus = nullptr;
    guint name_watch = 0;
    guint host_signals = 0;
    /// The watcher's unique name while it has an owner.
    std::string owner;
    /// The reading in flight, if any; a newer event cancels it.
    GCancellable* reading = nullptr;
    /// Numbers the readings: only the answer of the latest one counts.
    std::uint64_t generation = 0;
    /// Callbacks GLib still owes (readings, and the release of watches and subscriptions); the
    /// thread ends once none is left (or the bus itself hangs, see run), so none comes after this
    /// object is gone. A release may come on another thread.
    std::atomic<int> owed{0};

    /// A reading's own data: which watch and which reading.
    struct Reading {
        Impl* self;
        std::uint64_t generation;
    };

    void run() {
        logging::set_thread_name("tray-host");
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (bus == nullptr) {
            logging::debug(kTarget, "No session bus to look for a tray host on: {}", error->message);
            g_clear_error(&error);
            publish(false);
        } else {
            ++owed;
            name_watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                        &Impl::on_appeared, &Impl::on_vanished, this, &Impl::released);
        }
        while (true) {
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
            }
            // A wakeup that came before this wait stays pending until a wait sees it.
            g_main_context_iteration(context, TRUE);
        }
        // Undo everything, then take the callbacks GLib still owes: they point at this object.
        // They come at once, unless the bus itself hangs with the first question about the
        // watcher's owner; the program's end does not wait long for that one, which then never
        // comes: only this thread runs this context.
        stop_following_owner();
        if (name_watch != 0) g_bus_unwatch_name(name_watch);
        bool expired = false;
        GSource* limit = g_timeout_source_new(static_cast<guint>(kSessionBusTimeout.count()));
        g_source_set_callback(
            limit,
            [](gpointer flag) {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(limit, context);
        while (owed > 0 && !expired) g_main_context_iteration(context, TRUE);
        g_source_destroy(limit);
        g_source_unref(limit);
        if (bus != nullptr) g_object_unref(bus);
        g_main_context_pop_thread_default(context);
    }

    /// Records an answer, the watcher's (or the bus's) word or a guess: wakes a wait for the first
    /// one and tells a change. A guess ages from the first one since the last word.
    void publish(bool now, bool word = true) {
        bool changed = false;
        {
            std::lock_guard lock(mutex);
            changed = now != present;
            present = now;
            answered = true;
            if (word) {
                guessed = false;
                recheck_asked = false;
            } else if (!guessed) {
                guessed = true;
                guessed_since = clock->steady_now();
            }
        }
        answered_cv.notify_all();
        if (changed && on_change) on_change(now);
    }

    /// Reads the property again; the reading under way, if any, is older and no longer counts.
    void read() {
        cancel_reading();
        reading = g_cancellable_new();
        ++owed;
        g_dbus_connection_call(bus, owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", kWatcher, kHostProperty), G_VARIANT_TYPE("(v)"),
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, reading, &Impl::on_read,
                               new Reading{this, ++generation});
    }

    void cancel_reading() {
        ++generation;
        if (reading == nullptr) return;
        g_cancellable_cancel(reading);
        g_object_unref(reading);
        reading = nullptr;
    }

    void stop_following_owner() {
        cancel_reading();
        if (host_signals != 0) g_dbus_connection_signal_unsubscribe(bus, host_signals);
        host_signals = 0;
        owner.clear();
    }

    static void released(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // Once nothing is owed the watch's thread may end and this object go at once: what the
        // wakeup needs is taken before, and the object is not touched after.
        GMainContext* context = g_main_context_ref(self->context);
        --self->owed;
        g_main_context_wakeup(context);
        g_main_context_unref(context);
    }

    /// An old guess was asked for (on the watch's thread): the watcher is asked again.
    static gboolean on_recheck(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->owner.empty()) {
            self->read();
        } else {  // no watcher (or the watch ends): nothing to ask, its vanishing answered
            std::lock_guard lock(self->mutex);
            self->recheck_asked = false;
        }
        return G_SOURCE_REMOVE;
    }

    static void on_appeared(GDBusConnection* connection, const gchar*, const gchar* name_owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->stop_following_owner();
        self->owner = name_owner;
        // The signals of this owner only: another process cannot speak for the watcher. Subscribed
        // before the reading, so that a host coming between the two is not missed.
        ++self->owed;
        self->host_signals = g_dbus_connection_signal_subscribe(
            connection, name_owner, kWatcher, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &Impl::on_signal, self, &Impl::released);
        self->read();
    }

    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->stop_following_owner();
        self->publish(false);
    }

    static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
                          gpointer data) {
        // Another host may still be registered after one goes, so both are answered by a reading.
        if (std::strcmp(signal, "StatusNotifierHostRegistered") == 0 ||
            std::strcmp(signal, "StatusNotifierHostUnregistered") == 0) {
            static_cast<Impl*>(data)->read();
        }
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        const Reading reading = *static_cast<Reading*>(data);
        delete static_cast<Reading*>(data);
        Impl* self = reading.self;
        --self->owed;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reading.generation != self->generation) {  // cancelled, or a newer reading is under way
            g_clear_error(&error);
            if (reply != nullptr) g_variant_unref(reply);
            return;
        }
        g_clear_object(&self->reading);
        {
            std::lock_guard lock(self->mutex);
            self->recheck_asked = false;
        }
        if (reply == nullptr && watcher_gone(error)) {
            // Its vanishing is told next and answers then.
            g_clear_error(&error);
            return;
        }
        bool registered = true;  // a watcher that cannot say comes with its host
        bool word = true;
        if (reply == nullptr) {
            logging::debug(kTarget, "The tray's watcher did not say whether a tray host is there ({}); taken as there",
                           error->message);
            word = !unanswered(error);
            g_clear_error(&error);
        } else {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) registered = g_variant_get_boolean(value) != FALSE;
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        self->publish(registered, word);
    }
};

StatusNotifierHostWatch::StatusNotifierHostWatch(Changed on_change, std::shared_ptr<runtime::Clock> clock)
    : impl_(std::make_unique<Impl>(std::move(on_change), std::move(clock))) {
    try {
        impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
    } catch (const std::system_error& e) {
        // Without the watch no host is known: closing the window ends the program rather than
        // hiding it where nothing may show it.
        logging::warn(kTarget, "Cannot follow the system tray's host: no thread for it: {}", e.what());
        impl_->publish(false);
    }
}

StatusNotifierHostWatch::~StatusNotifierHostWatch() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    g_main_context_wakeup(impl_->context);
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool StatusNotifierHostWatch::present() const {
    std::unique_lock lock(impl_->mutex);
    impl_->answered_cv.wait_until(lock, impl_->first_answer_due, [this] { return impl_->answered; });
    if (!impl_->guessed || impl_->clock->steady_now() - impl_->guessed_since < kHostGuessLife) return impl_->present;
    // The watcher may have recovered since without a word. Its answer cannot be had at once, and
    // the window is not hidden on a guess that old: no host, until the watcher answers.
    const bool ask = !std::exchange(impl_->recheck_asked, true);
    lock.unlock();
    if (ask) g_main_context_invoke(impl_->context, &Impl::on_recheck, impl_.get());
    return false;
}

}  // namespace tarvix_uploader_lib::platform
