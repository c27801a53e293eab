// The window as the end-to-end tests drive it beside the program itself:
// the shell core with the GTK front end, the embedded page, and four commands of its own.
//   window_harness [--automation]
// Commands: "harness_echo" answers its arguments; "harness_fail" fails with "harness failure";
// "harness_emit" {event, payload} emits the event and answers null; "harness_notices" answers the
// desktop notifications shown so far as [{title, body}].
// Exit code 77 when no display can be opened.
#include <cstdio>
#include <memory>
#include <mutex>

#include "logging.hpp"
#include "platform/window.hpp"
#include "shell/shell.hpp"
#include "window/gtk_frontend.hpp"

using namespace tarvix_uploader_lib;

namespace {

/// Keeps every notice so that the page's notifications can be checked through a command.
class RecordedNotifications final : public platform::Notifications {
public:
    bool show(std::string_view title, std::string_view body) override {
        std::lock_guard lock(mutex_);
        shown_.emplace_back(json::Object{{"title", title}, {"body", body}});
        return true;
    }
    json::Value shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    std::mutex mutex_;
    json::Array shown_;
};

}  // namespace

int main(int argc, char** argv) {
    logging::install_logger();
    if (!window::open_display()) {
        std::fputs("window_harness: no display\n", stderr);
        return 77;
    }
    auto context = std::make_shared<const window::ApplicationContext>(
        window::build_generated_context(window::embedded_assets()));
    window::GtkFrontendOptions options;
    options.automation = window::automation_requested(argc, argv);
    auto notices = std::make_shared<RecordedNotifications>();
    options.notifications = notices;
    auto app = shell::Shell::create(window::make_gtk_frontend(context, options));
    app->set_command_handler([notices](shell::Invocation call) {
        const json::Value* args = std::get_if<json::Value>(&call.payload);
        if (call.command == "harness_echo") {
            call.resolver.resolve(args != nullptr ? *args : json::Value());
        } else if (call.command == "harness_fail") {
            call.resolver.reject_message("harness failure");
        } else if (call.command == "harness_notices") {
            call.resolver.resolve(notices->shown());
        } else if (call.command == "harness_emit" && args != nullptr && args->is_object()) {
            const json::Value* event = args->object().find("event");
            const json::Value* payload = args->object().find("payload");
            call.shell->emit(event != nullptr ? event->string() : "", payload != nullptr ? *payload : json::Value());
            call.resolver.resolve(json::Value());
        } else {
            return false;
        }
        return true;
    });
    app->set_setup_hook([](shell::Shell& s) {
        if (platform::Window* w = s.main_window()) {
            w->show();
            w->set_focus();
        }
    });
    return app->run();
}
