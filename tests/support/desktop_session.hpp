#pragma once
// A desktop session of the test's own: a private session bus (dbus-daemon with its own address), a
// private virtual display (Xvfb), and services on that bus that a test starts and stops when it
// likes, the way a panel's tray host or a notification service comes after the program or goes
// away: a stand-in status-notifier watcher and a stand-in notification service. Nothing here
// touches the machine's own bus or display.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/notifications_interface.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace test_support {

/// A private dbus-daemon of the session kind, stopped by its pid. Its configuration names none of
/// the machine's service folders: a call to a name nobody owns never starts one of the machine's
/// services on it. With `service_dir`, the bus starts the services whose service files are there.
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& service_dir = {}) {
        const auto config = dir_.path() / "bus.conf";
        const std::string services =
            service_dir.empty() ? std::string() : "<servicedir>" + service_dir.string() + "</servicedir>";
        write_file(config,
                   "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>session</type><listen>unix:path=" +
                       (dir_.path() / "bus").string() + "</listen>" + services +
                       "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
                       "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n");
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string config_arg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address=1", nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The daemon prints its address once it listens.
        char c = 0;
        while (pid_ > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0 && !address_.empty(); }
    [[nodiscard]] const std::string& address() const { return address_; }

private:
    TempDir dir_{"tarvix-bus"};
    pid_t pid_ = -1;
    std::string address_;
};

/// A private Xvfb on a display number it picks itself, stopped by its pid.
class PrivateDisplay {
public:
    PrivateDisplay() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        const std::string fd_arg = std::to_string(fds[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd_arg.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string number;
        char c = 0;
        while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    /// ":N", or none when no display could be started.
    [[nodiscard]] const std::optional<std::string>& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::optional<std::string> name_;
};

/// One service on the bus, on a thread of its own: it owns `bus_name` and answers the methods and
/// property reads of `interface_xml` at `object_path` while it lives; its end (the connection
/// closes) gives the name up, as when the real service stops or crashes.
class BusStandIn {
public:
    /// The method's reply (nullptr: an empty one).
    using MethodHandler = std::function<GVariant*(const std::string& method, GVariant* parameters)>;
    /// The property's value (nullptr: the service cannot say, and answers with an error).
    using PropertyHandler = std::function<GVariant*(const std::string& property)>;

    /// With `answering` false it hangs from the start (see set_answering).
    BusStandIn(const std::string& address, std::string bus_name, std::string object_path, std::string interface_xml,
               MethodHandler on_method, PropertyHandler on_property = {}, bool answering = true)
        : bus_name_(std::move(bus_name)),
          object_path_(std::move(object_path)),
          xml_(std::move(interface_xml)),
          on_method_(std::move(on_method)),
          on_property_(std::move(on_property)),
          answering_(answering) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds{10}, [this] { return ready_; });
    }
    ~BusStandIn() {
        answer_held(false);
        {
            std::lock_guard lock(mutex_);
            // Through the loop's own context: a quit before g_main_loop_run starts would be undone
            // by it, while a source attached now runs once the loop does.
            if (loop_ != nullptr) {
                GSource* quit = g_idle_source_new();
                g_source_set_callback(
                    quit,
                    [](gpointer loop) {
                        g_main_loop_quit(static_cast<GMainLoop*>(loop));
                        return G_SOURCE_REMOVE;
                    },
                    loop_, nullptr);
                g_source_attach(quit, g_main_loop_get_context(loop_));
                g_source_unref(quit);
            }
        }
        thread_.join();
    }
    BusStandIn(const BusStandIn&) = delete;
    BusStandIn& operator=(const BusStandIn&) = delete;

    /// True once the name is owned.
    [[nodiscard]] bool owns_name() {
        std::lock_guard lock(mutex_);
        return owned_;
    }

    /// With false, calls are kept unanswered, as by a service that was stopped (SIGSTOP) or hangs:
    /// the caller waits until its own time limit. With true again, the kept calls are answered now.
    void set_answering(bool on) {
        {
            std::lock_guard lock(mutex_);
            answering_ = on;
        }
        if (on) answer_held(true);
    }
    /// Calls that came while not answering and are still kept.
    [[nodiscard]] std::size_t held_calls() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    /// How many calls of `what` came, answered or kept: a method's name, or "Get {property}".
    [[nodiscard]] std::size_t calls(const std::string& what) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(received_.begin(), received_.end(), what));
    }

    /// Sends the signal `name` of the interface from the object, to whoever listens.
    void emit_signal(const std::string& name, GVariant* parameters = nullptr) {
        std::lock_guard lock(mutex_);
        if (bus_ == nullptr) return;
        g_dbus_connection_emit_signal(bus_, nullptr, object_path_.c_str(), info_->interfaces[0]->name, name.c_str(),
                                      parameters, nullptr);
    }

private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        bool owned = false;
        GDBusNodeInfo* info = nullptr;
        if (bus != nullptr) {
            info = g_dbus_node_info_new_for_xml(xml_.c_str(), nullptr);
            // No property handlers: the reads come to on_call like the methods, so that a service
            // that hangs keeps them unanswered too.
            static const GDBusInterfaceVTable vtable = {&BusStandIn::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, object_path_.c_str(), info->interfaces[0], &vtable, this, nullptr,
                                              nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", bus_name_.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned = answer == 1;  // primary owner
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard lock(mutex_);
            loop_ = loop;
            bus_ = bus;
            info_ = info;
            owned_ = owned;
            ready_ = true;
        }
        cv_.notify_all();
        if (bus != nullptr) g_main_loop_run(loop);
        {
            std::lock_guard lock(mutex_);
            loop_ = nullptr;
            bus_ = nullptr;
        }
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
            g_dbus_node_info_unref(info);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer user) {
        auto* self = static_cast<BusStandIn*>(user);
        {
            std::lock_guard lock(self->mutex_);
            const GDBusPropertyInfo* property = g_dbus_method_invocation_get_property_info(invocation);
            self->received_.push_back(property != nullptr ? std::string(method) + " " + property->name : method);
            if (!self->answering_) {
                self->held_.push_back(invocation);  // the reference the handler was given
                return;
            }
        }
        self->answer(invocation);
    }

    /// Answers a method call or a property read as the service would.
    void answer(GDBusMethodInvocation* invocation) {
        const std::string method = g_dbus_method_invocation_get_method_name(invocation);
        if (std::string_view(g_dbus_method_invocation_get_interface_name(invocation)) != "org.freedesktop.DBus.Properties") {
            g_dbus_method_invocation_return_value(invocation,
                                                  on_method_(method, g_dbus_method_invocation_get_parameters(invocation)));
            return;
        }
        if (method == "Get") {
            const GDBusPropertyInfo* property = g_dbus_method_invocation_get_property_info(invocation);
            if (GVariant* value = on_property_ ? on_property_(property->name) : nullptr) {
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
                return;
            }
        } else if (method == "GetAll") {
            GVariantBuilder all;
            g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
            for (GDBusPropertyInfo** p = info_->interfaces[0]->properties; p != nullptr && *p != nullptr; ++p) {
                if (GVariant* value = on_property_ ? on_property_((*p)->name) : nullptr) {
                    g_variant_builder_add(&all, "{sv}", (*p)->name, value);
                }
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                   "the stand-in cannot say");
    }

    /// Answers the kept calls: as the service would (`reply`), or with an error at the end.
    void answer_held(bool reply) {
        std::vector<GDBusMethodInvocation*> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (GDBusMethodInvocation* invocation : held) {
            if (reply) {
                answer(invocation);
            } else {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "the stand-in ended");
            }
        }
    }
    std::string bus_name_;
    std::string object_path_;
    std::string xml_;
    MethodHandler on_method_;
    PropertyHandler on_property_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    bool ready_ = false;
    bool owned_ = false;
    bool answering_;
    std::vector<GDBusMethodInvocation*> held_;
    std::vector<std::string> received_;
};

/// A status-notifier watcher, as a panel's tray host runs it: it keeps the items that register.
/// With `host_registered` false it is a watcher whose host is gone, as kded's on Plasma after the
/// panel crashed; with none, an older watcher that has no word on its host at all. With
/// `answering` false it hangs from the start.
class StandInTrayHost {
public:
    explicit StandInTrayHost(const std::string& address, std::optional<bool> host_registered = true,
                             bool answering = true)
        : host_registered_(host_registered.value_or(false)),
          service_(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml(host_registered.has_value()),
                   [this](const std::string& method, GVariant* parameters) -> GVariant* {
                       if (method == "RegisterStatusNotifierItem") {
                           const gchar* item = nullptr;
                           g_variant_get(parameters, "(&s)", &item);
                           std::lock_guard lock(mutex_);
                           items_.emplace_back(item);
                       }
                       return nullptr;
                   },
                   [this](const std::string& property) -> GVariant* {
                       if (property == kHostProperty) return g_variant_new_boolean(host_registered_ ? TRUE : FALSE);
                       if (property == "ProtocolVersion") return g_variant_new_int32(0);
                       std::lock_guard lock(mutex_);
                       GVariantBuilder builder;
                       g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
                       for (const auto& item : items_) g_variant_builder_add(&builder, "s", item.c_str());
                       return g_variant_builder_end(&builder);
                   },
                   answering) {}

    [[nodiscard]] bool running() { return service_.owns_name(); }
    /// The items registered with this host, in order.
    [[nodiscard]] std::vector<std::string> items() {
        std::lock_guard lock(mutex_);
        return items_;
    }
    /// A host registers with the watcher, or the last one goes: the property says so from now on,
    /// and the watcher's signal tells it.
    void set_host_registered(bool registered) {
        host_registered_ = registered;
        service_.emit_signal(registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered");
    }
    /// false: the watcher hangs (as when stopped with SIGSTOP); true: it answers again.
    void set_answering(bool on) { service_.set_answering(on); }
    /// How often the watcher was asked whether a host is registered, answered or not.
    [[nodiscard]] std::size_t host_questions() { return service_.calls(std::string("Get ") + kHostProperty); }

private:
    static constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

    static std::string xml(bool with_host_property) {
        return std::string("<node><interface name='org.kde.StatusNotifierWatcher'>"
                           "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
                           "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
                           "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>") +
               (with_host_property ? "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>" : "") +
               "<property name='ProtocolVersion' type='i' access='read'/>"
               "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
               "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
               "<signal name='StatusNotifierHostRegistered'/>"
               "<signal name='StatusNotifierHostUnregistered'/>"
               "</interface></node>";
    }

    std::atomic<bool> host_registered_;
    std::mutex mutex_;
    std::vector<std::string> items_;
    BusStandIn service_;  // last: it calls back into the members above
};

/// org.freedesktop.Notifications: answers the server information and its capabilities (with or
/// without "body-markup") and keeps every Notify call.
class StandInNotificationService {
public:
    struct Notice {
        std::string app_icon;
        std::string summary;
        std::string body;
    };

    StandInNotificationService(const std::string& address, bool reads_markup)
        : reads_markup_(reads_markup),
          service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsInterfaceXml,
                   [this](const std::string& method, GVariant* parameters) -> GVariant* {
                       if (method == "GetServerInformation") return g_variant_new("(ssss)", "stand-in", "test", "1", "1.2");
                       if (method == "GetCapabilities") {
                           const gchar* plain[] = {"body", nullptr};
                           const gchar* markup[] = {"body", "body-markup", nullptr};
                           return g_variant_new("(^as)", reads_markup_ ? markup : plain);
                       }
                       if (method == "Notify") {
                           NotifyArguments notice = notify_arguments(parameters);
                           std::lock_guard lock(mutex_);
                           received_.push_back(
                               {std::move(notice.app_icon), std::move(notice.summary), std::move(notice.body)});
                           return g_variant_new("(u)", static_cast<guint32>(received_.size()));
                       }
                       return nullptr;
                   }) {}

    [[nodiscard]] bool running() { return service_.owns_name(); }
    /// What GetCapabilities says from now on.
    void set_reads_markup(bool on) { reads_markup_ = on; }
    /// false: the service hangs (as when stopped with SIGSTOP); true: it answers again.
    void set_answering(bool on) { service_.set_answering(on); }
    [[nodiscard]] std::size_t held_calls() { return service_.held_calls(); }
    [[nodiscard]] std::vector<Notice> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::atomic<bool> reads_markup_;
    std::mutex mutex_;
    std::vector<Notice> received_;
    BusStandIn service_;
};

}  // namespace test_support
