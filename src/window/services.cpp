/*
 * Carries a page call to its reply: route_page_call refuses it, hands a name that begins with
 * "plugin:" to ShellServices::handle, or gives it to the program's handler. Services that read
 * arguments check their shape first and answer a bad shape with a text from invalid_args.
 * open_dialog and tray_by_id may reply after handle has returned, so they keep a copy of the reply
 * function. listen and unlisten share the subscription map, which has to stay in step with the
 * listeners registered on the window.
 */
#include "window/services.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "util/unicode.hpp"
#include "window/acl.hpp"
#include "window/page_paths.hpp"

namespace tarvix_uploader_lib::window {

namespace {

/// The shell's answer when a call's arguments do not have the shape the command reads.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
    // The command is the short name, such as listen for "plugin:event|listen", and not the full
    // key the page called.
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// What the dialog's answer needs after open_dialog has returned. It travels through the signal as
// a raw pointer and is freed by on_dialog_response; the window is only borrowed and must still
// exist when the user answers.
struct DialogRequest {
    GtkFileChooserNative* native = nullptr;
    bool multiple = false;
    std::function<void(bool, json::Value)> reply;
    MainWindow* window = nullptr;
};

// Takes ownership of the request that open_dialog allocated, so it may run only once per dialog.
// The page gets a success whatever the response is: the paths or null, not an error.
void on_dialog_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<DialogRequest> request(static_cast<DialogRequest*>(data));
    json::Value answer;  // null: cancelled
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        std::vector<std::string> chosen;
        for (GSList* f = files; f != nullptr; f = f->next) {
            // GTK hands over both the list and its strings, so each name is copied and then freed
            // here, and g_slist_free afterwards releases the nodes alone.
            chosen.emplace_back(static_cast<const char*>(f->data));
            g_free(f->data);
        }
        g_slist_free(files);
        // The chosen files the page can take are answered; the others are named to the user.
        DialogAnswer chosen_answer = dialog_answer(std::move(chosen), request->multiple);
        answer = std::move(chosen_answer.answer);
        if (!chosen_answer.unusable_names.empty() && request->window != nullptr) {
            request->window->emit(kUnusablePathsEvent, unusable_paths_payload(chosen_answer.unusable_names));
        }
    }
    request->reply(true, std::move(answer));
    // Drops the reference that gtk_file_chooser_native_new gave to open_dialog; it was kept until
    // now so that the dialog lives while it is shown.
    g_object_unref(request->native);
}

/// A filter's extensions matched against a file's own name. The patterns match the name as shown,
/// which for a name that is not UTF-8 (a Latin-1 replay from an old archive) carries a note after
/// the extension: without this such a replay would not even be listed, and so never chosen and
/// named. A portal dialog, which cannot take such a rule, keeps the patterns.
gboolean name_has_extension(const GtkFileFilterInfo* info, gpointer data) {
    if (info->filename == nullptr) return FALSE;
    const std::string_view name = info->filename;
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole name is used.
    // In /a/b.c the last slash is at 2 and the base starts at 3.
    const std::string_view base = name.substr(name.find_last_of('/') + 1);
    for (const std::string& extension : *static_cast<const std::vector<std::string>*>(data)) {
        if (util::has_extension_ignoring_case(base, extension)) return TRUE;
    }
    return FALSE;
}

}  // namespace

std::string dialog_title(const json::Value& options) {
    const json::Value* title = options.find("title");
    if (title != nullptr && title->is_string() && !title->string().empty()) return title->string();
    return std::string(desktop::kProductName);
}

// The context is kept by reference and read on later calls, so it has to outlive this object as
// well.
ShellServices::ShellServices(const ApplicationContext& context, MainWindow* window,
                             std::shared_ptr<platform::Opener> opener,
                             std::shared_ptr<platform::Notifications> notifications, TrayLookup tray)
    : context_(context),
      window_(window),
      opener_(std::move(opener)),
      notifications_(std::move(notifications)),
      tray_(std::move(tray)) {}

// True means that a name matched and its service has replied or will do so, even if with a
// refusal. False leaves the call unanswered, and route_page_call then replies.
bool ShellServices::handle(PageCall& call) {
    const std::string& c = call.command;
    if (c == "plugin:event|listen") listen(call);
    else if (c == "plugin:event|unlisten") unlisten(call);
    else if (c == "plugin:app|version") call.reply(true, json::Value(to_string(context_.package.version)));
    else if (c == "plugin:opener|open_url") open_url(call);
    else if (c == "plugin:dialog|open") open_dialog(call);
    else if (c == "plugin:notification|is_permission_granted") call.reply(true, json::Value(true));
    else if (c == "plugin:notification|request_permission") call.reply(true, json::Value("granted"));
    else if (c == "plugin:notification|notify") notify(call);
    else if (c == "plugin:tray|get_by_id") tray_by_id(call);
    else return false;
    return true;
}

void ShellServices::listen(PageCall& call) {
    const json::Value* event = call.args.find("event");
    if (event == nullptr || !event->is_string() || event->string().empty()) {
        call.reply(false, json::Value(invalid_args("event", "listen", "expected an event name")));
        return;
    }
    const json::Value* handler = call.args.find("handler");
    // The number is checked but not stored: the page's own script pairs the handler with the
    // subscription number returned below.
    if (handler == nullptr || !handler->as_u64()) {
        call.reply(false, json::Value(invalid_args("handler", "listen", "expected a callback number")));
        return;
    }
    // Two subscriptions to one event get two numbers and two add_listener calls, each later
    // matched by its own remove_listener.
    const std::uint32_t id = next_subscription_++;
    subscriptions_.emplace(id, event->string());
    if (window_ != nullptr) window_->add_listener(event->string());
    call.reply(true, json::Value(static_cast<unsigned long long>(id)));
}

void ShellServices::unlisten(PageCall& call) {
    const json::Value* id = call.args.find("eventId");
    const auto number = id != nullptr ? id->as_u64() : std::nullopt;
    if (!number) {
        call.reply(false, json::Value(invalid_args("eventId", "unlisten", "expected a subscription number")));
        return;
    }
    // A number that is not in the map still gets a success, so a repeated unlisten does not call
    // remove_listener again. The event name is read from the entry before erase destroys it.
    auto it = subscriptions_.find(static_cast<std::uint32_t>(*number));
    if (it != subscriptions_.end()) {
        if (window_ != nullptr) window_->remove_listener(it->second);
        subscriptions_.erase(it);
    }
    call.reply(true, json::Value(nullptr));
}

void ShellServices::open_url(PageCall& call) {
    const json::Value* url = call.args.find("url");
    if (url == nullptr || !url->is_string()) {
        call.reply(false, json::Value(invalid_args("url", "open_url", "expected a text")));
        return;
    }
    const std::string& address = url->string();
    // Both tests have to pass before the opener is reached: the permission scope and the
    // platform's own rule for URLs.
    if (!opener_scope_allows(context_.permissions, address) || !platform::is_openable_url(address)) {
        call.reply(false, json::Value(fmt::format("Not allowed to open url {}", address)));
        return;
    }
    // An empty text means success. Without an opener the text "no opener" takes the error path
    // below.
    std::string error = opener_ ? opener_->open_url(address) : std::string("no opener");
    if (error.empty()) call.reply(true, json::Value(nullptr));
    else call.reply(false, json::Value(error));
}

void ShellServices::open_dialog(PageCall& call) {
    const json::Value* options = call.args.find("options");
    // The reference o binds to this object when the options are absent or null, so it has to live
    // until the end of the method.
    const json::Value empty = json::Object{};
    if (options != nullptr && !options->is_object() && !options->is_null()) {
        call.reply(false, json::Value(invalid_args("options", "open", "expected an object")));
        return;
    }
    const json::Value& o = options != nullptr && options->is_object() ? *options : empty;
    auto flag = [&o](std::string_view key) {
        const json::Value* v = o.find(key);
        return v != nullptr && v->as_bool();
    };
    const bool directory = flag("directory");
    const bool multiple = flag("multiple");
    const std::string title = dialog_title(o);
    GtkWindow* parent = window_ != nullptr && window_->gtk_window() != nullptr ? GTK_WINDOW(window_->gtk_window()) : nullptr;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        title.c_str(), parent,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), multiple ? TRUE : FALSE);
    // The response handler reads plain file names, which a remote location may not have, so the
    // choice is limited to local files.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
    if (const json::Value* start = o.find("defaultPath"); start != nullptr && start->is_string()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(native), start->string().c_str());
    }
    // Filters are ignored when folders are chosen, and an entry without an array of extensions is
    // skipped whole.
    if (const json::Value* filters = o.find("filters"); filters != nullptr && filters->is_array() && !directory) {
        for (const json::Value& f : filters->array()) {
            const json::Value* name = f.find("name");
            const json::Value* extensions = f.find("extensions");
            if (extensions == nullptr || !extensions->is_array()) continue;
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name != nullptr && name->is_string() ? name->string().c_str() : "");
            // Belongs to the filter once gtk_file_filter_add_custom has it; the destroy callback
            // passed there deletes it.
            auto* by_name = new std::vector<std::string>;
            for (const json::Value& e : extensions->array()) {
                if (!e.is_string() || e.string().empty()) continue;
                by_name->push_back(e.string());
                // Extensions match without regard to letter case: ".StormReplay" and ".stormreplay".
                std::string pattern = "*.";
                // Letters become two-letter classes and other characters are copied: mp4 turns
                // into *.[mM][pP]4.
                for (char ch : e.string()) {
                    if (g_ascii_isalpha(ch)) {
                        pattern += '[';
                        pattern += g_ascii_tolower(ch);
                        pattern += g_ascii_toupper(ch);
                        pattern += ']';
                    } else if (ch == '*' || ch == '?' || ch == '[' || ch == ']') {
                        continue;  // an extension is no pattern
                    } else {
                        pattern += ch;
                    }
                }
                gtk_file_filter_add_pattern(filter, pattern.c_str());
            }
            gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, name_has_extension, by_name,
                                       +[](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), filter);  // takes the filter
        }
    }
    // The call object is gone by the time the user answers, so the reply function is copied into
    // the request.
    auto* request = new DialogRequest{native, multiple, call.reply, window_};
    g_signal_connect(native, "response", G_CALLBACK(on_dialog_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void ShellServices::notify(PageCall& call) {
    const json::Value* options = call.args.find("options");
    const json::Value* title = options != nullptr ? options->find("title") : nullptr;
    const json::Value* body = options != nullptr ? options->find("body") : nullptr;
    if (title == nullptr || !title->is_string()) {
        call.reply(false, json::Value(invalid_args("options", "notify", "expected {title, body}")));
        return;
    }
    // A body that is missing or not a text is shown as empty. The page gets null even when there
    // is no notification service.
    if (notifications_) notifications_->show(title->string(), body != nullptr && body->is_string() ? body->string() : "");
    call.reply(true, json::Value(nullptr));
}

void ShellServices::tray_by_id(PageCall& call) {
    const json::Value* id = call.args.find("id");
    if (id == nullptr || !id->is_string()) {
        call.reply(false, json::Value(invalid_args("id", "get_by_id", "expected a text")));
        return;
    }
    // The id when that tray exists, null otherwise.
    auto answer = [reply = call.reply, known = id->string() == kTrayId](bool exists) {
        reply(true, known && exists ? json::Value(std::string(kTrayId)) : json::Value());
    };
    // The lookup may answer after this method has returned, which is why the lambda holds copies
    // and no reference to the call. Without a lookup the page gets null at once.
    if (tray_) tray_(std::move(answer));
    else answer(false);
}

void route_page_call(PageCall call, const CommandAccessTable& permissions, ShellServices& services,
                     const ProgramCommandHandler& program) {
    // The check comes first so that a refused call reaches neither the services nor the program.
    if (auto refusal = check_command_access(permissions, call.command, call.window_label, call.origin)) {
        call.reply(false, json::Value(*refusal));
        return;
    }
    // A "plugin:" name is never tried on the program. An empty program function counts as an
    // unknown command.
    const bool known = call.command.starts_with("plugin:") ? services.handle(call) : (program && program(call));
    if (!known) call.reply(false, json::Value(command_not_found(call.command)));
}

}  // namespace tarvix_uploader_lib::window
