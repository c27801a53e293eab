/*
 * Hosts the page in a WebKit view inside a GTK window and carries traffic between the two sides.
 * The page's files are answered from the asset set through a custom scheme; its calls arrive as
 * script messages, become PageCall values and are answered once each; events go back through
 * deliver if the page listens for them. Signal handlers are free functions that get the window's
 * Impl as their data pointer, so the destructor disconnects them before Impl is freed. Drag
 * signals are fed to a DropTracker, whose steps apply carries out. Apart from on_main_thread and
 * the reply functions, the code belongs on the main thread.
 */
#include "window/main_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "logging.hpp"
#include "platform/opener.hpp"
#include "window/page_script.hpp"

namespace tarvix_uploader_lib::window {

// Runs `fn` at once when the calling thread already owns the default context, otherwise queues it
// there, so callers must not count on it being deferred. The box is freed by the destroy function
// in both cases. Nothing here catches exceptions, so `fn` must not throw into GLib.
void on_main_thread(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

constexpr std::string_view kLog = "tarvix_uploader_lib::window";

// The shape each answer to the page takes: {"ok": true, "value": ...} or {"ok": false, "error":
// ...}.
json::Value reply_envelope(bool ok, json::Value value) {
    if (ok) return json::Object{{"ok", true}, {"value", std::move(value)}};
    return json::Object{{"ok", false}, {"error", std::move(value)}};
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
    std::vector<std::string> paths;
    std::size_t start = 0;
    while (start < uri_list.size()) {
        std::size_t end = uri_list.find('\n', start);
        if (end == std::string_view::npos) end = uri_list.size();
        // Copied because g_filename_from_uri needs a terminated string, which a view into the list
        // is not.
        std::string line(uri_list.substr(start, end - start));
        // After a last line without a newline this lies past the end, which stops the loop.
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        // Null for anything but a well-formed file URI; such lines are skipped. The result is a
        // raw file name whose bytes need not be UTF-8.
        gchar* path = g_filename_from_uri(line.c_str(), nullptr, nullptr);
        if (path == nullptr) continue;
        paths.emplace_back(path);
        g_free(path);
    }
    return paths;
}

bool is_page_uri(std::string_view uri) {
    const std::string prefix = std::string(kPageOrigin) + "/";
    return uri.starts_with(prefix) || uri == kPageOrigin;
}

// The window's state. Its address is the data pointer of the connected signals, so it must stay at
// one place on the heap while they are connected.
struct MainWindow::Impl {
    // Not owned: the context must outlive the window.
    const ApplicationContext* context = nullptr;
    WindowConfig config;
    MainWindowOptions options;
    // This and `view` become null in on_destroy, which is how the methods below learn that the
    // window is gone.
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    /// The process's web context (web_context_for); never released.
    WebKitWebContext* web_context = nullptr;
    CallHandler on_call;
    WindowEventHandler on_window_event;
    std::function<void()> on_closed;
    // Number of listeners per event name. The transparent comparison lets a string_view be looked
    // up without making a string.
    std::map<std::string, int, std::less<>> listeners;
    std::unique_ptr<platform::Opener> opener = platform::Opener::create();

    // Last geometry reported, so that a configure event that changed nothing says nothing.
    int last_x = 0, last_y = 0, last_w = 0, last_h = 0;

    // The current drag of files over the view.
    DropTracker drop;
    // Id of the pending idle source, or 0 for none; GLib never hands out 0.
    guint drag_leave_source = 0;

    // At least 1, so the setters can divide by it.
    [[nodiscard]] int scale() const { return window != nullptr ? std::max(1, gtk_widget_get_scale_factor(window)) : 1; }

    // Judged by the address the view shows at this moment. No view or no address counts as Remote,
    // the side with fewer rights.
    [[nodiscard]] PageOrigin page_origin() const {
        const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
        return uri != nullptr && is_page_uri(uri) ? PageOrigin::Local : PageOrigin::Remote;
    }

    // Sends an event only if the view still shows the page's own origin and a listener is
    // registered for that name; otherwise the event is dropped, not kept for later.
    void deliver(std::string_view event, const json::Value& payload) {
        if (view == nullptr || page_origin() != PageOrigin::Local) return;
        auto it = listeners.find(event);
        if (it == listeners.end() || it->second <= 0) return;
        const std::string message = json::write(json::Object{{"event", std::string(event)}, {"payload", payload}});
        // g_variant_new_string accepts valid UTF-8 only, so a bad payload costs this one event and
        // a warning.
        if (g_utf8_validate(message.data(), static_cast<gssize>(message.size()), nullptr) == FALSE) {
            logging::warn(kLog, "Event {} not delivered: its payload is not valid UTF-8", event);
            return;
        }
        // The message travels as a named argument of the script function, not as part of its
        // source, so its text needs no escaping for JavaScript. The call takes over the floating
        // variant.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "message", g_variant_new_string(message.c_str()));
        webkit_web_view_call_async_javascript_function(view, kDeliverEventCall.data(),
                                                       static_cast<gssize>(kDeliverEventCall.size()),
                                                       g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
    }

    void cancel_deferred_leave() {
        if (drag_leave_source != 0) g_source_remove(drag_leave_source);
        drag_leave_source = 0;
    }

    /// Carries out one step of the drag: the toolkit's side, then the page's events.
    void apply(const DragStep& step, GtkWidget* widget, GdkDragContext* context, guint time);

    // For events that cannot be prevented; on_delete builds its own because it needs
    // prevent_close.
    void report_window_event(platform::WindowEventKind kind) {
        if (!on_window_event) return;
        platform::WindowEvent event;
        event.kind = kind;
        on_window_event(event);
    }

    void create(const ApplicationContext& ctx, const WindowConfig& cfg, MainWindowOptions opts);
};

namespace {

using Impl = MainWindow::Impl;

/// The process's web context: WebKit's default one, whose storage and cache lie in the XDG data
/// and cache folders that every run of the program shares, or, given a folder, one made once that
/// keeps them in "data" and "cache" below it. One per process: the page's scheme is registered on
/// it once.
WebKitWebContext* web_context_for(const std::filesystem::path& folder) {
    if (folder.empty()) return webkit_web_context_get_default();
    // Made on the first call with a folder and then kept: a later call with a different folder
    // gets this same context.
    static WebKitWebContext* const own = [&folder] {
        WebKitWebsiteDataManager* manager =
            webkit_website_data_manager_new("base-data-directory", (folder / "data").c_str(), "base-cache-directory",
                                            (folder / "cache").c_str(), nullptr);
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        // The context holds its own reference to the manager.
        g_object_unref(manager);
        return context;
    }();
    return own;
}

/// What the scheme serves. The scheme is registered once per process on the process's web context,
/// so it reads the context of the window made last rather than a window that may be gone.
std::atomic<const ApplicationContext*> g_served{nullptr};

// Answers one request of the view for the page's scheme. Each path through here must finish the
// request exactly once, with an error or a response.
void serve_request(WebKitURISchemeRequest* request, gpointer) {
    const ApplicationContext* served_context = g_served.load();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_page_uri(uri) || served_context == nullptr) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
        webkit_uri_scheme_request_finish_error(request, error);
        // WebKit keeps its own copy of the error, so this one is freed here.
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(served_context->assets, path != nullptr ? path : "",
                              served_context->config.content_security_policy);
    // Unknown paths do not end here, since serve_asset answers them with the entry page and they
    // go out with status 200.
    if (!served) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "the page is missing from this build");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Hands the bytes over without copying them: the string moves to the heap and the GBytes
    // deletes it when the last reader is done. The data pointer is taken after the move, because a
    // short string keeps its characters inside the object.
    auto* owned = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               +[](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    // Sent as a response header; serve_asset sets a policy for HTML files only.
    if (served->content_security_policy) {
        soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These release this function's references; the request, the response and the stream hold
    // their own for as long as they still read.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Takes one call from the page, a JSON text {"cmd", "args"}, and passes it to the call handler. It
// returns TRUE on every path, which tells WebKit that the reply will be given through `reply`, now
// or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCContext* js = jsc_value_get_context(value);
    // The answer may come long after this handler returns, so the context and the reply are kept
    // alive until then. The closure in `answer` releases them, which is why it must run exactly
    // once: a second run would release twice, and none would leave the page waiting.
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    // The reply goes out on the main thread, whichever thread settles the call.
    auto answer = [js, reply](bool ok, json::Value result) {
        // The JSON is written on the settling thread; the JavaScript objects are touched on the
        // main thread only.
        const std::string text = json::write(reply_envelope(ok, std::move(result)));
        on_main_thread([js, reply, text] {
            JSCValue* string = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, string);
            g_object_unref(string);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    // Every call must be answered once; a dropped one is answered with an error.
    struct Once {
        std::function<void(bool, json::Value)> send;
        bool done = false;
        std::mutex mutex;
        // Runs when the last copy of reply_once is gone, so a handler that drops the call without
        // answering still settles it.
        ~Once() {
            if (!done) send(false, json::Value("The call ended without an answer"));
        }
    };
    auto once = std::make_shared<Once>();
    once->send = answer;
    auto reply_once = [once](bool ok, json::Value result) {
        // Two threads may settle the same call; the lock lets one of them set the flag, and the
        // other's answer is discarded.
        std::lock_guard lock(once->mutex);
        if (once->done) return;
        once->done = true;
        once->send(ok, std::move(result));
    };

    if (!jsc_value_is_string(value)) {
        reply_once(false, json::Value("invalid call: not a JSON text"));
        return TRUE;
    }
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw != nullptr ? raw : "";
    g_free(raw);
    PageCall call;
    try {
        json::Value parsed = json::parse(text);
        const json::Value* cmd = parsed.find("cmd");
        if (cmd == nullptr || !cmd->is_string()) throw std::invalid_argument("missing command name");
        call.command = cmd->string();
        const json::Value* args = parsed.find("args");
        // Arguments are optional: {"cmd": "x"} is passed on with an empty object.
        call.args = args != nullptr ? *args : json::Value(json::Object{});
    } catch (const std::exception& e) {
        reply_once(false, json::Value(std::string("invalid call: ") + e.what()));
        return TRUE;
    }
    // Origin and label come from the view and the window's configuration, not from the message, so
    // the page cannot choose them in its call.
    call.origin = impl->page_origin();
    call.window_label = impl->config.label;
    call.reply = reply_once;
    if (impl->on_call) {
        impl->on_call(std::move(call));
    } else {
        // Without a handler the page gets the same kind of answer as for an unknown command.
        reply_once(false, json::Value(command_not_found(call.command)));
    }
    return TRUE;
}

/// Navigation stays on the page's own origin; a link to the outside is handed to the opener (with
/// its own checks) when the user followed it, and dropped otherwise.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Must come first: a response decision is of another type, and the navigation cast further
    // down does not apply to it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response_decision) == FALSE) {
            webkit_policy_decision_ignore(decision);  // no downloads
            return TRUE;
        }
        // Leaves a displayable response to WebKit's default, which is to load it.
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string target = uri != nullptr ? uri : "";
    // Only navigation inside this view is let through. A request for a new window falls to the
    // ignore below even for a page address, so no second window opens.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_uri(target)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    // Settled before the opener is tried, so the view stays where it is whether or not the opener
    // succeeds.
    webkit_policy_decision_ignore(decision);
    // A user gesture also covers a script that navigates while handling a click, not just a plain
    // link.
    const bool followed = webkit_navigation_action_is_user_gesture(action) != FALSE ||
                          webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    // With a page address in a new-window request both branches are skipped: it is neither opened
    // outside nor logged as refused.
    if (followed && !is_page_uri(target) && platform::is_openable_url(target)) {
        std::string error = impl->opener->open_url(target);
        if (!error.empty()) logging::warn(kLog, "Could not open {}: {}", target, error);
    } else if (!is_page_uri(target)) {
        logging::debug(kLog, "Navigation to {} refused", target);
    }
    return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Notifications for the page's own origin are the one permission granted; other kinds of
    // request, or another origin, are denied without asking the user.
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && impl->page_origin() == PageOrigin::Local) {
        webkit_permission_request_allow(request);
    } else {
        webkit_permission_request_deny(request);
    }
    return TRUE;
}

// Returns TRUE on every path, which keeps WebKit from showing the notification itself. Without a
// handler, or on another origin, the notification is therefore dropped.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->page_origin() != PageOrigin::Local || !impl->on_call) return TRUE;
    const char* title = webkit_notification_get_title(notification);
    const char* body = webkit_notification_get_body(notification);
    // The page's notification object becomes the shell's notification command, under the same
    // access check as an invoked one.
    PageCall call;
    call.command = "plugin:notification|notify";
    call.args = json::Object{{"options", json::Object{{"title", title != nullptr ? title : ""},
                                                      {"body", body != nullptr ? body : ""}}}};
    call.origin = PageOrigin::Local;
    call.window_label = impl->config.label;
    // Nobody waits for the result, but the receiver may still call the reply, so it is a function
    // that does nothing and not an empty one.
    call.reply = [](bool, json::Value) {};
    impl->on_call(std::move(call));
    return TRUE;
}

// Asks the event handler whether the window may close. TRUE keeps the window; FALSE lets GTK
// destroy it, which leads on to on_destroy and the closed handler.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    bool prevented = false;
    if (impl->on_window_event) {
        platform::WindowEvent event;
        event.kind = platform::WindowEventKind::CloseRequested;
        // Refers to a local variable, so the handler must call it before returning and must not
        // keep it.
        event.prevent_close = [&prevented] { prevented = true; };
        impl->on_window_event(event);
    }
    return prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Cleared before on_closed runs, so that whatever it triggers finds no window and does not
    // touch dead widgets.
    impl->window = nullptr;
    impl->view = nullptr;
    impl->cancel_deferred_leave();
    if (impl->on_closed) impl->on_closed();
}

// GTK sends configure for moves and resizes alike, so the new geometry is compared with the last
// one to tell which happened. If both changed, Resized is reported before Moved.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    const bool moved = x != impl->last_x || y != impl->last_y;
    const bool resized = w != impl->last_w || h != impl->last_h;
    // Stored before reporting, so a handler that causes another configure event is compared with
    // the current geometry.
    impl->last_x = x, impl->last_y = y, impl->last_w = w, impl->last_h = h;
    if (resized) impl->report_window_event(platform::WindowEventKind::Resized);
    if (moved) impl->report_window_event(platform::WindowEventKind::Moved);
    // FALSE lets GTK's own handling of the event go on.
    return FALSE;
}

bool drag_has_uri_list(GdkDragContext* context) {
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        // Atoms are interned, so equal names have equal values and no text comparison is needed.
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
    }
    return false;
}

gboolean fire_drag_leave(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Cleared first, because the source ends with this call; a later cancel would otherwise remove
    // an id that no longer exists.
    impl->drag_leave_source = 0;
    // Null widget and context are fine here: a step from leave_elapsed carries events at most and
    // asks nothing of the toolkit.
    impl->apply(impl->drop.leave_elapsed(), nullptr, nullptr, 0);
    return G_SOURCE_REMOVE;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!drag_has_uri_list(context)) return FALSE;  // no files: nothing to drop
    // GTK counts in logical pixels and the tracker in physical ones: x = 100 at scale 2 is passed
    // as 200.
    impl->apply(impl->drop.motion(x * impl->scale(), y * impl->scale()), widget, context, time);
    // Tells the drag source that the files would be copied; TRUE then marks this as a place to
    // drop.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->drop.active()) return;
    const guchar* raw = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    // A failed transfer has no data or a negative length and gives an empty list. It is still
    // passed on, since a drop may be waiting for it and would otherwise never be finished.
    std::vector<std::string> paths =
        raw != nullptr && length > 0
            ? paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(length)))
            : std::vector<std::string>{};
    impl->apply(impl->drop.paths(std::move(paths), x * impl->scale(), y * impl->scale()), widget, context, time);
}

// GTK also sends this just before a drop, so the tracker only asks for a deferred leave, which
// on_drag_drop can still cancel.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->apply(impl->drop.leave(), widget, context, time);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->drop.active()) return FALSE;
    impl->apply(impl->drop.drop(x * impl->scale(), y * impl->scale()), widget, context, time);
    // TRUE promises GTK a later gtk_drag_finish. apply makes that call, either above or once the
    // requested file list has arrived.
    return TRUE;
}

// Hands the session the existing view and makes no new one, so WebDriver drives the window the
// user would see.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    return impl->view;
}

// WebDriver compares the name and version given here with those a client asks for. They have to be
// set inside this handler, before the session is fully set up.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, impl->context->package.name.c_str());
    const Version& v = impl->context->package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
    logging::info(kLog, "Automation session started");
}

}  // namespace

void MainWindow::Impl::apply(const DragStep& step, GtkWidget* widget, GdkDragContext* context, guint time) {
    // Cancelling comes first: a motion or drop after a leave must remove the idle source before it
    // can fire.
    if (step.cancel_leave) cancel_deferred_leave();
    // An idle source has lower priority than input events, so a drop that directly follows the
    // leave is handled first. The check for 0 keeps it to one source at a time.
    if (step.defer_leave && drag_leave_source == 0) drag_leave_source = g_idle_add(fire_drag_leave, this);
    if (step.request_paths && widget != nullptr && context != nullptr) {
        gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
    // Success without deletion: the source is told to keep its files.
    if (step.finish && context != nullptr) gtk_drag_finish(context, TRUE, FALSE, time);
    for (const DragEvent& event : step.events) deliver(event.name, event.payload);
}

// Builds everything in dependency order: the web context and scheme, the page's script channel,
// the view, then the window around it. The page is loaded last, when all of it is connected.
void MainWindow::Impl::create(const ApplicationContext& ctx, const WindowConfig& cfg, MainWindowOptions opts) {
    context = &ctx;
    config = cfg;
    options = opts;

    web_context = web_context_for(options.web_data_dir);
    // The pointer stays set after this window is gone, so `ctx` must live as long as the scheme
    // may still be asked for files.
    g_served.store(&ctx);
    // The static makes this run for the first window only, because a scheme can be registered just
    // once on a web context.
    static const bool registered = [web_context = web_context] {
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        const std::string scheme(kPageScheme);
        // "Secure" gives the page the standing of a secure origin; "CORS enabled" lets
        // cross-origin requests to the scheme go through the usual CORS check.
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_request, nullptr, nullptr);
        // The page's notification object answers "granted" for the page's own origin without asking.
        WebKitSecurityOrigin* own = webkit_security_origin_new_for_uri((std::string(kPageOrigin) + "/").c_str());
        GList* allowed = g_list_append(nullptr, own);
        webkit_web_context_initialize_notification_permissions(web_context, allowed, nullptr);
        g_list_free(allowed);
        webkit_security_origin_unref(own);
        return true;
    }();
    (void)registered;
    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        // The web context outlives this window, so the destructor has to disconnect this handler.
        g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string handler(kMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
    // The signal's detail must be the registered handler name, otherwise the messages never reach
    // on_script_message.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_script_message), this);
    const std::string script(page_script());
    // Injected before the page's own scripts run, so they find it in place, and into the top frame
    // only.
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    // The page is drawn in one layer, without GPU compositing. Where there is no GPU (a virtual
    // machine, a remote desktop, a virtual display) compositing runs on software GL and repaints
    // the whole window for every frame of any animation, several cores' worth while a spinner
    // turns, and its GL buffers double the web process's memory; the page is a few cards and
    // tables, which draw in software at a small part of that. The cards' backdrop blur needs
    // compositing and is not drawn; they lie on the plain dark page, where it showed next to nothing.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // Made through g_object_new because the context, the content manager and the automation flag
    // can be set only at construction.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to both.
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), this);
    if (config.drag_drop) {
        // Files dragged onto the window are the shell's: WebKit's own drop handling (which would
        // open a dropped file as a page, or hand it to the page without its path) is blocked, as
        // is in-page HTML drag and drop, which the page does not use.
        for (const char* signal : {"drag-motion", "drag-data-received", "drag-leave", "drag-drop"}) {
            const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
            const auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
            // A blocked handler no longer matches the "unblocked" search, so each turn finds the
            // next one until none is left.
            while (gulong webkit_handler = g_signal_handler_find(view, unblocked, id, 0, nullptr, nullptr, nullptr)) {
                g_signal_handler_block(view, webkit_handler);
            }
        }
        // Connected after the loop above, which would otherwise have blocked these handlers as
        // well.
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), this);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), this);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), this);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }

    // The window itself is not shown here; it stays hidden until show() or set_focus().
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable ? TRUE : FALSE);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
    gtk_window_set_position(GTK_WINDOW(window), config.centered ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focused ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top ? TRUE : FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), config.skip_taskbar ? TRUE : FALSE);
    const WindowIcon& icon = ctx.default_window_icon;
    // GdkPixbuf trusts the given dimensions, so a buffer of any other length would be read past
    // its end or show garbage. For 32 by 32 pixels it must hold 4096 bytes.
    if (icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
        GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                       icon.height, icon.width * 4, nullptr, nullptr);
        // The first pixbuf only points into the icon's vector; the copy gives the window pixels of
        // its own.
        GdkPixbuf* pixbuf = gdk_pixbuf_copy(borrowed);
        gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
        g_object_unref(pixbuf);
        g_object_unref(borrowed);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // Showing a window does not show its children, so the view is made visible now and show()
    // needs to handle the window alone.
    gtk_widget_show(GTK_WIDGET(view));
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
    // The starting point for on_configure: a first configure event with this same geometry reports
    // nothing.
    gtk_window_get_position(GTK_WINDOW(window), &last_x, &last_y);
    gtk_window_get_size(GTK_WINDOW(window), &last_w, &last_h);

    const std::string url = std::string(kPageOrigin) + "/" + config.url;
    // Loading goes on in the main loop, so handlers that the caller sets right after create
    // returns are in place before the page can call them.
    webkit_web_view_load_uri(view, url.c_str());
}

std::unique_ptr<MainWindow> MainWindow::create(const ApplicationContext& context, const WindowConfig& config,
                                               MainWindowOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->create(context, config, options);
    return std::unique_ptr<MainWindow>(new MainWindow(std::move(impl)));
}

MainWindow::MainWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes the window down without reporting it: the callbacks are dropped first, so destroying the
// widget does not look like the user closing the window, which would end the program. Handlers are
// then disconnected from each object that carries Impl as data, since those objects may outlive
// it. If the window was already destroyed, view and window are null and only the web context is
// left to disconnect.
MainWindow::~MainWindow() {
    impl_->on_closed = nullptr;
    impl_->on_window_event = nullptr;
    impl_->cancel_deferred_leave();
    if (impl_->view != nullptr) {
        g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
        // The content manager is an object of its own, so disconnecting from the view does not
        // cover the script message handler.
        g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(impl_->view), impl_.get());
    }
    if (impl_->window != nullptr) {
        g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
        gtk_widget_destroy(impl_->window);
    }
    if (impl_->web_context != nullptr) g_signal_handlers_disconnect_by_data(impl_->web_context, impl_.get());
}

void MainWindow::set_call_handler(CallHandler handler) { impl_->on_call = std::move(handler); }
void MainWindow::set_window_event_handler(WindowEventHandler handler) { impl_->on_window_event = std::move(handler); }
void MainWindow::set_closed_handler(std::function<void()> handler) { impl_->on_closed = std::move(handler); }

// Counts listeners: after two additions and one removal the event is still delivered, and the
// second removal ends it.
void MainWindow::add_listener(std::string_view event) {
    auto it = impl_->listeners.find(event);
    if (it == impl_->listeners.end()) impl_->listeners.emplace(std::string(event), 1);
    else ++it->second;
}

void MainWindow::remove_listener(std::string_view event) {
    auto it = impl_->listeners.find(event);
    // A name that was never added is ignored, so the count cannot fall below zero.
    if (it != impl_->listeners.end() && --it->second <= 0) impl_->listeners.erase(it);
}

std::string_view MainWindow::label() const { return impl_->config.label; }
GtkWidget* MainWindow::gtk_window() const { return impl_->window; }
WebKitWebView* MainWindow::web_view() const { return impl_->view; }

// Here and in the queries below, nullopt means that the window no longer exists.
std::optional<bool> MainWindow::is_visible() const {
    if (impl_->window == nullptr) return std::nullopt;
    return gtk_widget_get_visible(impl_->window) != FALSE;
}

std::optional<bool> MainWindow::is_minimized() const {
    if (impl_->window == nullptr) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(impl_->window);
    // The GDK window exists only once the widget is realized; before that the window cannot be
    // minimized, so the answer is false and not nullopt.
    if (gdk == nullptr) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<bool> MainWindow::is_maximized() const {
    if (impl_->window == nullptr) return std::nullopt;
    return gtk_window_is_maximized(GTK_WINDOW(impl_->window)) != FALSE;
}

std::optional<platform::PhysicalPosition> MainWindow::outer_position() const {
    if (impl_->window == nullptr) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(impl_->window), &x, &y);
    // GTK answers in logical pixels: (10, 20) at scale 2 becomes (20, 40).
    return platform::PhysicalPosition{x * impl_->scale(), y * impl_->scale()};
}

std::optional<platform::PhysicalSize> MainWindow::inner_size() const {
    if (impl_->window == nullptr) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(impl_->window), &w, &h);
    // Guards the casts below, which would turn a negative size into a huge unsigned one.
    if (w < 0 || h < 0) return std::nullopt;
    return platform::PhysicalSize{static_cast<std::uint32_t>(w * impl_->scale()), static_cast<std::uint32_t>(h * impl_->scale())};
}

std::optional<std::vector<platform::Monitor>> MainWindow::available_monitors() const {
    // Works after the window is gone too, through the default display; nullopt means that there is
    // no display at all.
    GdkDisplay* display = impl_->window != nullptr ? gtk_widget_get_display(impl_->window) : gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    std::vector<platform::Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        // Each monitor has its own scale: an area of 1920 by 1080 at scale 2 is reported as 3840
        // by 2160.
        const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        monitors.push_back(platform::Monitor{{area.x * scale, area.y * scale},
                                             {static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                                              static_cast<std::uint32_t>(std::max(0, area.height * scale))}});
    }
    return monitors;
}

// Takes physical pixels and divides by the scale, so odd values round down: a width of 801 at
// scale 2 becomes 400 logical, which inner_size reports as 800. At least 1 is passed, as GTK
// refuses a size of 0.
bool MainWindow::set_inner_size(platform::PhysicalSize size) {
    if (impl_->window == nullptr || size.width == 0 || size.height == 0) return false;
    const int scale = impl_->scale();
    gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, static_cast<int>(size.width) / scale),
                      std::max(1, static_cast<int>(size.height) / scale));
    return true;
}

// As with the other setters, true means that the request was made; the window manager may still
// place the window differently.
bool MainWindow::set_outer_position(platform::PhysicalPosition position) {
    if (impl_->window == nullptr) return false;
    gtk_window_move(GTK_WINDOW(impl_->window), position.x / impl_->scale(), position.y / impl_->scale());
    return true;
}

bool MainWindow::maximize() {
    if (impl_->window == nullptr) return false;
    gtk_window_maximize(GTK_WINDOW(impl_->window));
    return true;
}

bool MainWindow::show() {
    if (impl_->window == nullptr) return false;
    gtk_widget_show(impl_->window);
    return true;
}

bool MainWindow::hide() {
    if (impl_->window == nullptr) return false;
    gtk_widget_hide(impl_->window);
    return true;
}

bool MainWindow::unminimize() {
    if (impl_->window == nullptr) return false;
    gtk_window_deiconify(GTK_WINDOW(impl_->window));
    return true;
}

bool MainWindow::set_focus() {
    if (impl_->window == nullptr) return false;
    // Presenting also shows a hidden window and restores a minimized one, beyond giving it the
    // focus.
    gtk_window_present(GTK_WINDOW(impl_->window));
    return true;
}

// Main thread only, as it reaches into the view; GtkFrontend::emit does the switch for other
// threads.
void MainWindow::emit(std::string_view event, const json::Value& payload) { impl_->deliver(event, payload); }

}  // namespace tarvix_uploader_lib::window
