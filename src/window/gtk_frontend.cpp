/*
 * Joins the shell to GTK with a main loop over GLib's default context and a front end that owns
 * the one window and the services behind its page. A page call enters through the window's call
 * handler and goes through route_page_call, either to ShellServices or into a shell::Invocation
 * whose resolver carries the answer back. Events travel the other way, from any thread through
 * emit to the main thread and into the window. attach builds these parts and detach takes them
 * down; the display must be open before attach.
 */
#include "window/gtk_frontend.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "desktop/program_icon_png.hpp"
#include "desktop/tray.hpp"
#include "logging.hpp"
#include "shell/invocation.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell.hpp"
#include "window/main_window.hpp"
#include "window/services.hpp"

namespace tarvix_uploader_lib::window {

namespace {

constexpr std::string_view kLog = "tarvix_uploader_lib::window";

/// The shell's main loop on the default GLib context, which GTK and WebKit dispatch on.
class GlibMainLoop final : public shell::MainLoop {
public:
    // Blocks until an exit is requested and returns its code, or 0 when the loop ended without
    // one.
    int run() override {
        main_thread_.store(std::this_thread::get_id());
        {
            std::lock_guard lock(mutex_);
            // An exit requested before this point leaves loop_ null, so run returns its code
            // without dispatching anything.
            if (!exit_code_) loop_ = g_main_loop_new(nullptr, FALSE);
        }
        // Run without the lock: the closures dispatched here may call post or request_exit, which
        // take the same mutex and would deadlock.
        if (loop_ != nullptr) g_main_loop_run(loop_);
        std::lock_guard lock(mutex_);
        ended_ = true;
        if (loop_ != nullptr) g_main_loop_unref(loop_);
        loop_ = nullptr;
        main_thread_.store(std::thread::id{});
        return exit_code_.value_or(0);
    }

    void post(std::function<void()> closure) override {
        struct Posted {
            GlibMainLoop* loop;
            std::function<void()> closure;
        };
        {
            std::lock_guard lock(mutex_);
            if (ended_) return;
        }
        // Sources of one priority are dispatched in the order they were added.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer data) -> gboolean {
                auto* posted = static_cast<Posted*>(data);
                // Checked again at dispatch, because an exit may have been requested since the
                // closure was queued. Such a closure is freed without being run.
                if (!posted->loop->ended()) run_one(posted->closure);
                return G_SOURCE_REMOVE;
            },
            new Posted{this, std::move(closure)}, +[](gpointer data) { delete static_cast<Posted*>(data); });
    }

    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        // The first code wins: after request_exit(3), a later request_exit(0) still ends the
        // program with 3.
        if (!exit_code_) exit_code_ = code;
        if (loop_ != nullptr) g_main_loop_quit(loop_);
    }

    // False while no loop runs, even on the thread that will run it: the default id stored then
    // equals no running thread's id.
    [[nodiscard]] bool on_main_thread() const override { return main_thread_.load() == std::this_thread::get_id(); }

    [[nodiscard]] bool ended() {
        std::lock_guard lock(mutex_);
        return ended_ || exit_code_.has_value();
    }

private:
    // Exceptions must stop here, since the caller is GLib's C code, which they cannot pass
    // through.
    static void run_one(const std::function<void()>& closure) {
        try {
            closure();
        } catch (const std::exception& e) {
            logging::error(kLog, "A main-thread task failed: {}", e.what());
        } catch (...) {
            logging::error(kLog, "A main-thread task failed");
        }
    }

    std::mutex mutex_;
    GMainLoop* loop_ = nullptr;
    std::optional<int> exit_code_;
    bool ended_ = false;
    std::atomic<std::thread::id> main_thread_{};
};

class GtkFrontend final : public shell::Frontend {
public:
    GtkFrontend(std::shared_ptr<const ApplicationContext> context, GtkFrontendOptions options)
        : context_(std::move(context)), options_(std::move(options)) {
        if (!options_.opener) options_.opener = platform::Opener::create();
        if (!options_.notifications) {
            options_.notifications = platform::Notifications::create(desktop::program_icon_png());
        }
    }

    [[nodiscard]] std::string_view name() const override { return "gtk"; }
    [[nodiscard]] shell::MainLoop& main_loop() override { return loop_; }

    void attach(shell::Shell& shell) override {
        const WindowConfig* config = context_->window(kMainWindowLabel);
        if (config == nullptr) {
            // Returning here leaves window_ and services_ null, so main_window answers null and
            // emitted events reach nobody.
            logging::error(kLog, "The configuration has no window \"main\"");
            return;
        }
        window_ = MainWindow::create(*context_, *config, MainWindowOptions{options_.automation, options_.web_data_dir});
        *target_ = window_.get();
        // The handlers below keep this plain pointer, so the shell must outlive the window or call
        // detach first.
        shell::Shell* s = &shell;
        // Asked after start-up, which builds the tray icon (and holds it) or goes on without one;
        // the icon counts while the desktop's tray shows it, as when the window is closed.
        TrayLookup tray = [s](std::function<void(bool)> answer) {
            s->post([s, answer = std::move(answer)] {
                auto icon = s->try_state<desktop::TrayIcon>();
                answer(icon != nullptr && icon->shown());
            });
        };
        services_ = std::make_unique<ShellServices>(*context_, window_.get(), options_.opener, options_.notifications,
                                                    std::move(tray));
        window_->set_call_handler([this, s](PageCall call) {
            route_page_call(std::move(call), context_->permissions, *services_, [s](PageCall& program_call) {
                shell::Invocation invocation;
                invocation.command = program_call.command;
                invocation.payload = std::move(program_call.args);
                invocation.window_label = program_call.window_label;
                // The answer may come later than this call, so the resolver keeps its own copy of
                // the reply function.
                invocation.resolver = shell::Resolver(
                    program_call.command, [reply = program_call.reply](shell::ReplyKind kind, json::Value value) {
                        reply(kind == shell::ReplyKind::Success, std::move(value));
                    });
                s->invoke(std::move(invocation));  // unknown names are answered "Command {} not found"
                return true;
            });
        });
        window_->set_window_event_handler(
            [s](const platform::WindowEvent& event) { s->handle_window_event(kMainWindowLabel, event); });
        // The only window closed for good: the program ends.
        window_->set_closed_handler([s] { s->exit(0); });
        if (options_.automation) {
            logging::warn(kLog, "Automation is allowed: a WebDriver session may drive the window");
        }
    }

    void detach() override {
        *target_ = nullptr;
        // The services hold a plain pointer to the window and must go before it. The target was
        // cleared first, so a delivery still queued finds null.
        services_.reset();
        window_.reset();
    }

    [[nodiscard]] platform::Window* main_window() override { return window_.get(); }

    void emit(std::string_view event, const json::Value& payload) override {
        // Any thread: the page is reached on the main thread only.
        on_main_thread([target = std::weak_ptr<MainWindow*>(target_), name = std::string(event), payload] {
            if (auto window = target.lock(); window && *window != nullptr) (*window)->emit(name, payload);
        });
    }

private:
    // Members are destroyed in reverse order, which keeps the context alive longer than the window
    // that points to it, and the window longer than the services.
    std::shared_ptr<const ApplicationContext> context_;
    GtkFrontendOptions options_;
    GlibMainLoop loop_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<ShellServices> services_;
    /// The window as posted deliveries see it; they find null once it is gone.
    std::shared_ptr<MainWindow*> target_ = std::make_shared<MainWindow*>(nullptr);
};

}  // namespace

bool automation_requested(int argc, const char* const* argv) {
    // Starts at 1 to skip the program name. The match is on the whole argument, so
    // "--automation=1" does not count.
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::string_view(argv[i]) == kAutomationSwitch) return true;
    }
    return false;
}

bool open_display() {
    // Windows without a title of their own (a file picker, the window list of some desktops) are
    // named after the application, which GLib otherwise takes from the executable's file name.
    static std::once_flag named;
    // GLib accepts the application name only once and warns on a second call, hence the once flag.
    std::call_once(named, [] { g_set_application_name(std::string(kProductName).c_str()); });
    // Unlike gtk_init, this reports a missing display to the caller and does not end the process.
    return gtk_init_check(nullptr, nullptr) != FALSE;
}

std::unique_ptr<shell::Frontend> make_gtk_frontend(std::shared_ptr<const ApplicationContext> context,
                                                   GtkFrontendOptions options) {
    return std::make_unique<GtkFrontend>(std::move(context), std::move(options));
}

}  // namespace tarvix_uploader_lib::window
