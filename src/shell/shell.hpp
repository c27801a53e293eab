#pragma once
/// The desktop shell core, shared by every front end (the GTK window and the headless shell): the
/// values held for the program, the setup hook, the command dispatcher's entry point, event
/// emission to the page and to in-process listeners, the main loop, the single-instance show
/// request and a clean exit.
///
/// Start-up builds it, registers what it holds and its hooks, and calls `run`:
///
///     auto shell = Shell::create(make_headless_frontend());
///     shell->manage(std::make_shared<UpdateManager>(...));
///     shell->set_command_handler(commands::invoke_handler);
///     shell->set_setup_hook([](Shell& s) { /* build AppState, tray, watcher ... */ });
///     shell->set_window_event_handler(on_main_window_event);
///     int code = shell->run();
///
/// A front end, once attached, hands every call of the page to `invoke` (after its own permission
/// check) and every window event to `handle_window_event`, both on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "shell/frontend.hpp"
#include "shell/held_values.hpp"
#include "shell/invocation.hpp"
#include "shell/main_loop.hpp"

namespace tarvix_uploader_lib::platform {
class Window;
struct WindowEvent;
}  // namespace tarvix_uploader_lib::platform

namespace tarvix_uploader_lib::shell {

/// Runs once on the main thread when the shell is ready, before any command or window event.
using SetupHook = std::function<void(Shell& shell)>;
/// Receives every event of a window (by label) on the main thread.
using WindowEventHandler =
    std::function<void(Shell& shell, std::string_view window_label, const platform::WindowEvent& event)>;
/// Runs on the main thread when another start of the program asked this one to show itself.
using ShowRequestHandler = std::function<void(Shell& shell, const std::vector<std::string>& args,
                                              const std::filesystem::path& working_dir)>;
/// Runs on the main thread after the loop ended, before the front end is detached and the held
/// values are released.
using ExitHook = std::function<void(Shell& shell)>;
/// An in-process listener of emitted events; called on the emitting thread.
using EventListener = std::function<void(std::string_view event, const json::Value& payload)>;

/// Identifies one in-process listener for `unlisten`.
using ListenerId = std::uint64_t;

class Shell : public std::enable_shared_from_this<Shell> {
public:
    /// A shell over `frontend`, which it owns.
    [[nodiscard]] static std::shared_ptr<Shell> create(std::unique_ptr<Frontend> frontend);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // --- held values -----------------------------------------------------------------------------
    [[nodiscard]] HeldValues& held() { return held_; }
    /// Holds `value` as the value of type T; a T already held stays and `value` is dropped.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        return held_.manage<T>(std::move(value));
    }
    /// The held T, or null before start-up registered one.
    template <class T>
    [[nodiscard]] std::shared_ptr<T> try_state() const {
        return held_.try_state<T>();
    }
    /// The held T; throws MissingState naming the type when none is held.
    template <class T>
    [[nodiscard]] T& state() const {
        return held_.state<T>();
    }

    // --- hooks (set before run) ------------------------------------------------------------------
    void set_setup_hook(SetupHook hook);
    void set_command_handler(CommandHandler handler);
    void set_window_event_handler(WindowEventHandler handler);
    void set_show_request_handler(ShowRequestHandler handler);
    /// Exit hooks run in the reverse order of their addition.
    void add_exit_hook(ExitHook hook);

    // --- running ---------------------------------------------------------------------------------
    /// Attaches the front end, runs the setup hook first thing on the loop, runs the loop until an
    /// exit is requested, then runs the exit hooks, detaches the front end and releases the held
    /// values. Answers the exit code. Call once, on the thread that becomes the main thread.
    int run();
    /// Asks the loop to end with `code`. Any thread.
    void exit(int code);
    /// Runs `closure` on the main thread, never before the setup hook has returned. Any thread.
    void post(std::function<void()> closure);
    [[nodiscard]] bool on_main_thread() const;
    /// True once the setup hook has returned.
    [[nodiscard]] bool setup_done() const;

    // --- calls from the front end ----------------------------------------------------------------
    /// Hands one call to the command handler. A call that arrives once `run` has begun but before
    /// the setup hook has returned waits for it; before `run` (tests) it goes ahead at once. The
    /// shell fills in `invocation.shell`. A name the handler does not take (or any name while no
    /// handler is set) is rejected with "Command {} not found". Called by the front end on the main
    /// thread; tests may call it from any thread.
    void invoke(Invocation invocation);
    /// Convenience for calls from inside the program and tests: invokes `command` with a JSON
    /// payload; `deliver` receives the reply.
    void invoke(std::string command, json::Value payload, Resolver::Deliver deliver,
                std::string window_label = "main");
    /// Hands one window event to the window-event handler. Main thread. An event before the setup
    /// hook has returned is dropped (it cannot wait: a close request must be answered at once).
    void handle_window_event(std::string_view window_label, const platform::WindowEvent& event);
    /// The single-instance guard's hook: another start asked this instance to show itself. Any
    /// thread; the show-request handler runs on the main thread.
    void request_show(std::vector<std::string> args, std::filesystem::path working_dir);

    // --- events ----------------------------------------------------------------------------------
    /// Sends an event to the front end's page and to the in-process listeners of that name.
    /// Any thread; never throws (a failing front end or listener is logged and skipped).
    void emit(std::string_view event, const json::Value& payload);
    /// Listens to one event name (an empty name listens to every event).
    ListenerId listen(std::string event, EventListener listener);
    void unlisten(ListenerId id);

    // --- front end -------------------------------------------------------------------------------
    [[nodiscard]] Frontend& frontend() { return *frontend_; }
    /// The window "main", or null when the front end has none. Main thread only.
    [[nodiscard]] platform::Window* main_window();

private:
    explicit Shell(std::unique_ptr<Frontend> frontend);
    /// Keeps `work` for after the setup hook when it has not returned yet (with
    /// `only_while_running`, only once `run` has begun); false when `work` may go ahead.
    bool defer_until_setup(std::function<void()>& work, bool only_while_running);

    struct Listener {
        ListenerId id;
        std::string event;
        std::shared_ptr<EventListener> callback;
    };

    HeldValues held_;
    std::unique_ptr<Frontend> frontend_;

    mutable std::mutex hooks_mutex_;
    SetupHook setup_hook_;
    CommandHandler command_handler_;
    WindowEventHandler window_event_handler_;
    ShowRequestHandler show_request_handler_;
    std::vector<ExitHook> exit_hooks_;
    bool setup_done_ = false;
    bool ran_ = false;
    /// Work that arrived before the setup hook returned; posted, in order, right after it.
    std::vector<std::function<void()>> before_setup_;

    mutable std::mutex events_mutex_;
    std::vector<Listener> listeners_;
    ListenerId next_listener_ = 1;
};

}  // namespace tarvix_uploader_lib::shell
