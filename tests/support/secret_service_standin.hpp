#pragma once
/// A stand-in for the desktop's keyring: a Secret Service (org.freedesktop.secrets) on a private
/// session bus of the test process, so that the real libsecret client meets a keyring that is
/// locked, comes up late or does not answer. It keeps one collection ("login", the default alias)
/// with at most one item, and counts what the client asked of it.

#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/desktop_session.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace test_support {

/// A dbus-daemon of the test process alone (no service files: nothing is activated), started on
/// first use and named in DBUS_SESSION_BUS_ADDRESS before any bus client of the process reads it;
/// ended when the process ends. libsecret's shared connection to it is told not to end the process
/// when the bus goes.
class PrivateSessionBus {
public:
    // The function-local static makes the first caller start the daemon and later callers share
    // it. A bus client created before that first call would still use the address it found
    // earlier.
    static PrivateSessionBus& get() {
        static PrivateSessionBus bus;
        return bus;
    }
    [[nodiscard]] const std::string& address() const { return bus_.address(); }
    [[nodiscard]] bool running() const { return bus_.running(); }

    ~PrivateSessionBus() {
        // Runs before the members are destroyed, so this reference is gone by the time bus_ goes.
        if (shared_ != nullptr) g_object_unref(shared_);
    }
    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

private:
    PrivateSessionBus() {
        // Without a running daemon the environment stays as it was and shared_ stays null; callers
        // find out through running().
        if (!running()) return;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        // GLib hands out one shared connection per bus type while somebody holds it. Keeping this
        // reference means that a later g_bus_get for the session bus gets this same object, with
        // the exit-on-close setting below already in place; GLib's default for it is to end the
        // process when the bus closes.
        shared_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (shared_ != nullptr) g_dbus_connection_set_exit_on_close(shared_, FALSE);
    }

    PrivateBus bus_;
    GDBusConnection* shared_ = nullptr;
};

/// The Secret Service stand-in. Its objects answer from a thread of its own; appear() takes the
/// service's bus name (until then no keyring is there), set_silent() lets every call to it go
/// unanswered, set_locked() locks or unlocks the collection and its item, set_failing() answers
/// every call with an error.
class SecretServiceStandIn {
public:
    static constexpr const char* kName = "org.freedesktop.secrets";

    // Returns once the thread has tried to connect and export its objects. Without a bus, no
    // thread is started and ready() stays false.
    SecretServiceStandIn() {
        if (!PrivateSessionBus::get().running()) return;
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            // GDBus delivers method calls and name callbacks to the context that was the thread's
            // default at registration, so this must come before connect(). Otherwise they would go
            // to the global context, which nobody here runs, and a test blocked in a synchronous
            // libsecret call would get no answer.
            g_main_context_push_thread_default(context_);
            connect();
            // Set before the loop runs, which is early enough: work queued on the context in
            // between waits there until the loop starts. The promise lives in the constructor's
            // frame, which the wait below keeps alive.
            ready.set_value();
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        ready.get_future().wait();
    }
    ~SecretServiceStandIn() {
        if (thread_.joinable()) {
            // The teardown runs on the thread that dispatches the handlers, so none of them is in
            // progress while the objects are unregistered. The name is given up first, because
            // releasing it needs the open connection.
            run_on_thread([this] {
                if (owner_id_ != 0) g_bus_unown_name(owner_id_);
                for (guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
                if (filter_id_ != 0) g_dbus_connection_remove_filter(connection_, filter_id_);
                g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
                g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            });
            // The job above was executed by the loop, so the loop is known to be running here. A
            // quit sent before g_main_loop_run had started would be lost, and the join would hang.
            g_main_loop_quit(loop_);
            thread_.join();
        }
        // The thread has been joined, so nothing else uses these pointers; each is null if
        // construction stopped before making it.
        if (connection_ != nullptr) g_object_unref(connection_);
        if (loop_ != nullptr) g_main_loop_unref(loop_);
        if (context_ != nullptr) g_main_context_unref(context_);
    }
    SecretServiceStandIn(const SecretServiceStandIn&) = delete;
    SecretServiceStandIn& operator=(const SecretServiceStandIn&) = delete;

    // True once the connection is up, which says nothing about the bus name: that is taken in
    // appear().
    [[nodiscard]] bool ready() const { return connection_ != nullptr; }

    /// Takes the bus name: from now on the keyring is there.
    void appear() {
        // Needs ready() to be true, and is meant for one call per object, as owner_id_ holds a
        // single registration.
        std::promise<void> owned;
        run_on_thread([this, &owned] {
            owner_id_ = g_bus_own_name_on_connection(
                connection_, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<std::promise<void>*>(data)->set_value();
                },
                nullptr, &owned, nullptr);
        });
        // Waits on the caller's thread, outside the job: a wait inside it would block the very
        // loop that has to deliver the name-acquired callback.
        owned.get_future().wait();
    }
    /// Holds one item for the service and user, with `secret`.
    void put(std::string service, std::string user, std::string secret) {
        std::lock_guard lock(mutex_);
        // Replaces any item already held. These two attributes are what matches() compares, so a
        // search that also asks for a third one misses an item stored this way.
        item_ = Item{{{"service", std::move(service)}, {"user", std::move(user)}}, std::move(secret)};
    }
    /// Drops the item.
    void forget() {
        std::lock_guard lock(mutex_);
        item_.reset();
    }
    // Collection and item share this one flag. A call already being answered keeps the value it
    // read at its start.
    void set_locked(bool locked) { locked_.store(locked); }
    // Acts on calls that arrive from now on; those dropped meanwhile are not answered later, so
    // the client waits until its own timeout.
    void set_silent(bool silent) { silent_.store(silent); }
    /// Answers every call with the D-Bus error "org.freedesktop.DBus.Error.Failed" and `message`;
    /// nothing ends it.
    void set_failing(std::string message) {
        std::lock_guard lock(mutex_);
        failing_ = std::move(message);
    }
    /// Finds the item as ever but answers the reading of its secret with the D-Bus error
    /// "org.freedesktop.DBus.Error.Failed" and `message`.
    void set_failing_secrets(std::string message) {
        std::lock_guard lock(mutex_);
        failing_secrets_ = std::move(message);
    }

    // Reads the stored item directly, past the bus, so it works while the keyring is locked,
    // silent or failing. Empty when there is no item, which differs from an item with an empty
    // secret.
    [[nodiscard]] std::optional<std::string> secret() const {
        std::lock_guard lock(mutex_);
        if (!item_) return std::nullopt;
        return item_->secret;
    }
    // Counts the Unlock calls that reached their branch in on_call(), also those made while
    // nothing was locked. Calls dropped by the silent filter or refused by set_failing() are not
    // counted, and the same holds for prompts_shown().
    [[nodiscard]] int unlock_requests() const { return unlocks_.load(); }
    [[nodiscard]] int prompts_shown() const { return prompts_.load(); }

private:
    struct Item {
        std::map<std::string, std::string> attributes;
        std::string secret;
    };
    // The prefix of the other object paths too, which is what lets the silent filter cover them
    // with one test.
    static constexpr const char* kService = "/org/freedesktop/secrets";
    static constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
    static constexpr const char* kItem = "/org/freedesktop/secrets/collection/login/1";
    static constexpr const char* kPrompt = "/org/freedesktop/secrets/prompt/1";
    // Handed out by OpenSession and repeated in the secrets. No object is registered at this path
    // and no session state is kept.
    static constexpr const char* kSession = "/org/freedesktop/secrets/session/1";

    // GDBus checks incoming calls against this description before on_call() sees them: undeclared
    // methods and wrong argument types are refused there. That is why the handlers unpack their
    // arguments without checking types; a signature changed here must be changed in the matching
    // branch as well.
    static constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
    <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/>
      <arg direction="out" type="ao"/></method>
    <method name="Unlock"><arg direction="in" type="ao"/><arg direction="out" type="ao"/>
      <arg direction="out" type="o"/></method>
    <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/></method>
    <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
      <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
    <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
    <property name="Items" type="ao" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Locked" type="b" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret"><arg direction="in" type="o"/><arg direction="out" type="(oayays)"/></method>
    <method name="Delete"><arg direction="out" type="o"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
</node>)xml";

    /// Runs `work` on the stand-in's thread and waits for it.
    void run_on_thread(std::function<void()> work) {
        // The job sits on the caller's stack and is passed by pointer. The wait at the end keeps
        // it alive until the other thread has run it.
        struct Job {
            std::function<void()> work;
            std::promise<void> done;
        } job{std::move(work), {}};
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                j->work();
                j->done.set_value();
                // One run per job: if the source stayed, it would fire again with a pointer to a
                // finished stack frame.
                return G_SOURCE_REMOVE;
            },
            &job);
        job.done.get_future().wait();
    }

    void connect() {
        // A connection of its own, not the shared one libsecret uses, so service and client are
        // two distinct peers on the bus. The message bus flag makes GDBus register with the
        // daemon, without which no name could be owned.
        connection_ = g_dbus_connection_new_for_address_sync(
            PrivateSessionBus::get().address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        // registrations_ stays empty and ready() answers false.
        if (connection_ == nullptr) return;
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        // A silent keyring: calls to it are dropped before anything answers them (properties too).
        filter_id_ = g_dbus_connection_add_filter(
            connection_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                auto* self = static_cast<SecretServiceStandIn*>(data);
                if (incoming && self->silent_.load() &&
                    g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                    const char* path = g_dbus_message_get_path(message);
                    if (path != nullptr && g_str_has_prefix(path, kService)) {
                        // A filter owns the message it is given: it either passes it on or, as
                        // here, releases it and returns null to drop it.
                        g_object_unref(message);
                        return nullptr;
                    }
                }
                return message;
            },
            this, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        // The empty setter slot fits the description, in which the properties are read-only.
        static const GDBusInterfaceVTable vtable = {&SecretServiceStandIn::on_call, &SecretServiceStandIn::on_property,
                                                    nullptr, {nullptr}};
        // The collection is exported twice, under its own path and under the default alias, and
        // both answer from the same state.
        const std::pair<const char*, const char*> objects[] = {
            {kService, "org.freedesktop.Secret.Service"},
            {kCollection, "org.freedesktop.Secret.Collection"},
            {"/org/freedesktop/secrets/aliases/default", "org.freedesktop.Secret.Collection"},
            {kItem, "org.freedesktop.Secret.Item"},
            {kPrompt, "org.freedesktop.Secret.Prompt"},
        };
        for (const auto& [path, name] : objects) {
            registrations_.push_back(g_dbus_connection_register_object(
                connection_, path, g_dbus_node_info_lookup_interface(node, name), &vtable, this, nullptr, nullptr));
        }
        // Registration keeps its own references to the interface descriptions, so the parsed tree
        // can go.
        g_dbus_node_info_unref(node);
    }

    // A hit needs each wanted pair to be present with an equal value; extra attributes of the item
    // do not matter. With an item of service=a and user=b, a search for service=a hits, service=a
    // with user=c misses, and an empty search hits.
    [[nodiscard]] bool matches(GVariant* wanted) const {
        std::lock_guard lock(mutex_);
        if (!item_) return false;
        GVariantIter iter;
        g_variant_iter_init(&iter, wanted);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        // The & in the format borrows the strings from `wanted` instead of copying them, so there
        // is nothing to free.
        while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
            const auto found = item_->attributes.find(key);
            if (found == item_->attributes.end() || found->second != value) return false;
        }
        return true;
    }

    // Returns a copy, so the handlers can use the message without holding the mutex while they
    // answer.
    [[nodiscard]] std::optional<std::string> failing() const {
        std::lock_guard lock(mutex_);
        return failing_;
    }
    [[nodiscard]] std::optional<std::string> failing_secrets() const {
        std::lock_guard lock(mutex_);
        return failing_secrets_;
    }

    // Builds session, parameters, value and content type in the order of (oayays). The result is a
    // floating reference, which the enclosing g_variant_new or builder takes over. Without an item
    // the value is an empty byte array, not an error.
    [[nodiscard]] GVariant* secret_struct() const {
        std::lock_guard lock(mutex_);
        const std::string& s = item_ ? item_->secret : std::string();
        return g_variant_new("(o@ay@ays)", kSession,
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                             g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1), "text/plain");
    }

    static GVariant* paths(std::initializer_list<const char*> list) {
        GVariantBuilder b;
        // Naming the type up front is what allows an empty list: with no element to infer from,
        // the builder could not be closed.
        g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
        for (const char* p : list) g_variant_builder_add(&b, "o", p);
        return g_variant_builder_end(&b);
    }

    /// The item's path alone, or no path.
    static GVariant* item_list(bool with_item) { return with_item ? paths({kItem}) : paths({}); }

    static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* args, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<SecretServiceStandIn*>(data);
        // Comes before everything else, so a failing keyring changes no counter and no item.
        if (const auto failing = self->failing()) {
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed", failing->c_str());
            return;
        }
        const std::string m = method;
        // Read once, so the parts of one answer agree even if a test flips the flag meanwhile.
        const bool locked = self->locked_.load();
        if (m == "OpenSession") {
            // Only plain transfer: the client falls back to it when its encrypted ones are refused.
            const gchar* algorithm = nullptr;
            g_variant_get_child(args, 0, "&s", &algorithm);
            if (std::string(algorithm) != "plain") {
                g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.NotSupported", algorithm);
                return;
            }
            g_dbus_method_invocation_return_value(call, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")), kSession));
        } else if (m == "SearchItems" && std::string(path) == kService) {
            // The service sorts hits into unlocked and locked lists. A hit in a locked keyring
            // gives an empty first list and the item in the second; a miss leaves both empty.
            GVariant* wanted = g_variant_get_child_value(args, 0);
            const bool hit = self->matches(wanted);
            g_variant_unref(wanted);
            g_dbus_method_invocation_return_value(call, g_variant_new("(@ao@ao)", item_list(hit && !locked),
                                                                      item_list(hit && locked)));
        } else if (m == "SearchItems") {
            // The collection's variant has one list, and the item appears in it whether locked or
            // not.
            GVariant* wanted = g_variant_get_child_value(args, 0);
            const bool hit = self->matches(wanted);
            g_variant_unref(wanted);
            g_dbus_method_invocation_return_value(call, g_variant_new("(@ao)", item_list(hit)));
        } else if (m == "Unlock") {
            // The requested paths are not read. Unlocked, the answer is the item and "/", which
            // means no prompt is needed; locked, it is an empty list and the prompt's path. The
            // call itself unlocks nothing: that takes set_locked(false).
            self->unlocks_.fetch_add(1);
            g_dbus_method_invocation_return_value(call, g_variant_new("(@aoo)", item_list(!locked), locked ? kPrompt : "/"));
        } else if (m == "Prompt") {
            // The desktop shows its dialog; the user leaves it open.
            self->prompts_.fetch_add(1);
            // Null is the empty reply of a method without results. The Completed signal is not
            // emitted here, so a client that waits for the user's decision keeps waiting.
            g_dbus_method_invocation_return_value(call, nullptr);
        } else if (m == "Dismiss") {
            g_dbus_method_invocation_return_value(call, nullptr);
        } else if (m == "GetSecret" || m == "GetSecrets") {
            // Tested before the lock, so this error wins over IsLocked when both apply. Searches
            // do not look at it.
            if (const auto failing_secrets = self->failing_secrets()) {
                g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.Failed",
                                                           failing_secrets->c_str());
            } else if (locked) {
                g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.IsLocked", "locked");
            } else if (m == "GetSecret") {
                g_dbus_method_invocation_return_value(call, g_variant_new("(@(oayays))", self->secret_struct()));
            } else {
                // The answer is a map with one entry, for kItem, whichever paths the client
                // listed.
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("a{o(oayays)}"));
                g_variant_builder_add(&b, "{o@(oayays)}", kItem, self->secret_struct());
                g_dbus_method_invocation_return_value(call, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&b)));
            }
        } else if (m == "ReadAlias") {
            // Any alias leads to the one collection.
            g_dbus_method_invocation_return_value(call, g_variant_new("(@o)", g_variant_new_object_path(kCollection)));
        } else if (m == "CreateItem") {
            if (locked) {
                g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.Secret.Error.IsLocked", "locked");
                return;
            }
            GVariant* props = g_variant_get_child_value(args, 0);
            GVariant* secret = g_variant_get_child_value(args, 1);
            Item item;
            // Null when the property is absent or of another type. The item is then stored without
            // attributes, and only an empty search finds it.
            GVariant* attrs = g_variant_lookup_value(props, "org.freedesktop.Secret.Item.Attributes", G_VARIANT_TYPE("a{ss}"));
            if (attrs != nullptr) {
                GVariantIter iter;
                g_variant_iter_init(&iter, attrs);
                const gchar* k = nullptr;
                const gchar* v = nullptr;
                while (g_variant_iter_next(&iter, "{&s&s}", &k, &v)) item.attributes[k] = v;
                g_variant_unref(attrs);
            }
            // Child 2 of (oayays) is the secret itself, after the session (0) and the parameters
            // (1).
            GVariant* value = g_variant_get_child_value(secret, 2);
            gsize n = 0;
            const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(value, &n, 1));
            // The bytes belong to `value`, so they are copied before it is released. The explicit
            // length keeps zero bytes inside the secret.
            item.secret.assign(bytes, n);
            g_variant_unref(value);
            g_variant_unref(secret);
            g_variant_unref(props);
            {
                // The item is complete before the lock is taken, so secret() sees the old one or
                // the new one, not a mixture. The client's replace flag is not read: with a single
                // slot, a new item takes the place of the old one whatever its attributes.
                std::lock_guard lock(self->mutex_);
                self->item_ = std::move(item);
            }
            g_dbus_method_invocation_return_value(call, g_variant_new("(@o@o)", g_variant_new_object_path(kItem),
                                                                      g_variant_new_object_path("/")));
        } else if (m == "Delete") {
            {
                // Does not consult the lock state, unlike CreateItem, and succeeds as well when
                // there is no item.
                std::lock_guard lock(self->mutex_);
                self->item_.reset();
            }
            g_dbus_method_invocation_return_value(call, g_variant_new("(@o)", g_variant_new_object_path("/")));
        } else {
            // Reached when a method is declared in kIntrospection but has no branch above.
            g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", method);
        }
    }

    // Answers both single reads and the client's fetch of a whole interface. Null together with a
    // filled `error` tells GDBus to reply with that error.
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* name,
                                 GError** error, gpointer data) {
        auto* self = static_cast<SecretServiceStandIn*>(data);
        if (const auto failing = self->failing()) {
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, failing->c_str());
            return nullptr;
        }
        const std::string n = name;
        const std::string p = path;
        if (n == "Collections") return paths({kCollection});
        if (n == "Items") {
            std::lock_guard lock(self->mutex_);
            return self->item_ ? paths({kItem}) : paths({});
        }
        // The same value for the collection and the item.
        if (n == "Locked") return g_variant_new_boolean(self->locked_.load());
        if (n == "Label") return g_variant_new_string(p == kCollection ? "Login" : "install-token.com.tarvix.uploader");
        if (n == "Created" || n == "Modified") return g_variant_new_uint64(0);
        if (n == "Attributes") {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
            // Held across the loop, because put() or forget() on the test's thread could otherwise
            // replace the map while it is being walked.
            std::lock_guard lock(self->mutex_);
            if (self->item_) {
                for (const auto& [k, v] : self->item_->attributes) g_variant_builder_add(&b, "{ss}", k.c_str(), v.c_str());
            }
            return g_variant_builder_end(&b);
        }
        return nullptr;
    }

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
    GDBusConnection* connection_ = nullptr;
    // Zero means that appear() has not been called; filter_id_ uses zero in the same way.
    guint owner_id_ = 0;
    guint filter_id_ = 0;
    std::vector<guint> registrations_;
    // Guards item_, failing_ and failing_secrets_, which tests write and the handlers read on
    // different threads. Mutable so that const readers can lock it. It is not recursive: code that
    // holds it must not call matches(), failing() or secret_struct().
    mutable std::mutex mutex_;
    std::optional<Item> item_;
    std::optional<std::string> failing_;
    std::optional<std::string> failing_secrets_;
    // The flags and counters are independent single values, so atomics suffice, and the filter can
    // read silent_ without taking the mutex.
    std::atomic<bool> locked_{false};
    std::atomic<bool> silent_{false};
    std::atomic<int> unlocks_{0};
    std::atomic<int> prompts_{0};
};

}  // namespace test_support
