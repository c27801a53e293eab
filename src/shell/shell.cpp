/*
 * Connects a front end to the program's hooks: calls, window events, show requests and emitted
 * events pass through here to handlers that are copied under a lock and called outside it. Work
 * arriving before setup is parked in a list, which the setup closure hands to the main loop once
 * the hook has returned. After the loop ends, run tears down in a fixed order: exit hooks, front
 * end, held values. One mutex guards the hooks and the run state, another the event listeners.
 */
#include "shell/shell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "logging.hpp"

namespace tarvix_uploader_lib::shell {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::shell";

// Logs a failure and carries on, so one bad callback does not stop those after it. The setup hook
// and the command handler have their own catch blocks, because their failure must also change the
// exit code or the reply.
template <class F>
void guarded(std::string_view what, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        logging::error(kTarget, "{} failed: {}", what, e.what());
    } catch (...) {
        logging::error(kTarget, "{} failed", what);
    }
}

/// Hooks are set and read under the hooks' lock and called from a copy taken under it, so that a
/// hook may itself set hooks or call into the shell.
template <class T>
void store(std::mutex& mutex, T& slot, T value) {
    std::lock_guard lock(mutex);
    slot = std::move(value);
}

// The caller's copy keeps a hook alive for the whole call, even when another thread replaces it
// meanwhile.
template <class T>
T copy_of(std::mutex& mutex, const T& slot) {
    std::lock_guard lock(mutex);
    return slot;
}

}  // namespace

std::shared_ptr<Shell> Shell::create(std::unique_ptr<Frontend> frontend) {
    if (!frontend) throw std::invalid_argument("Shell needs a front end");
    // The constructor is private, which rules out make_shared. Shared ownership is required, since
    // invoke and request_show take weak or shared pointers to this object.
    return std::shared_ptr<Shell>(new Shell(std::move(frontend)));
}

Shell::Shell(std::unique_ptr<Frontend> frontend) : frontend_(std::move(frontend)) {}

Shell::~Shell() = default;

void Shell::set_setup_hook(SetupHook hook) {
    store(hooks_mutex_, setup_hook_, std::move(hook));
}

void Shell::set_command_handler(CommandHandler handler) {
    store(hooks_mutex_, command_handler_, std::move(handler));
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
    store(hooks_mutex_, window_event_handler_, std::move(handler));
}

void Shell::set_show_request_handler(ShowRequestHandler handler) {
    store(hooks_mutex_, show_request_handler_, std::move(handler));
}

void Shell::add_exit_hook(ExitHook hook) {
    std::lock_guard lock(hooks_mutex_);
    exit_hooks_.push_back(std::move(hook));
}

int Shell::run() {
    {
        std::lock_guard lock(hooks_mutex_);
        if (ran_) throw std::logic_error("Shell::run called twice");
        // Set before the front end is attached, so a call it delivers while attaching is already
        // parked until setup is done.
        ran_ = true;
    }
    // The setup closure goes straight to this loop; through Shell::post it would be parked behind
    // the very setup it performs.
    MainLoop& loop = frontend_->main_loop();
    frontend_->attach(*this);
    // The setup hook is the first thing the loop runs; calls, window events and closures that come
    // before it has returned wait for it (defer_until_setup).
    loop.post([this] {
        const SetupHook hook = copy_of(hooks_mutex_, setup_hook_);
        bool ok = true;
        if (hook) {
            try {
                hook(*this);
            } catch (const std::exception& e) {
                logging::error(kTarget, "Setup failed: {}", e.what());
                ok = false;
            } catch (...) {
                logging::error(kTarget, "Setup failed");
                ok = false;
            }
        }
        std::vector<std::function<void()>> waiting;
        {
            // Setting the flag and taking the list under one lock leaves no moment in which work
            // could join a list that nobody empties again.
            std::lock_guard lock(hooks_mutex_);
            setup_done_ = true;
            waiting.swap(before_setup_);
        }
        // After a failed setup the exit request precedes the parked work, so the loop ends with
        // that work unrun. The code is 1 unless an exit was requested earlier.
        if (!ok) exit(1);
        for (auto& work : waiting) frontend_->main_loop().post(std::move(work));
    });
    const int code = loop.run();

    // A snapshot: a hook added by a running exit hook is not called.
    const std::vector<ExitHook> hooks = copy_of(hooks_mutex_, exit_hooks_);
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
        guarded("An exit hook", [&] { (*it)(*this); });
    }
    guarded("Detaching the front end", [&] { frontend_->detach(); });
    // Comes last because exit hooks and the detaching front end may still look up held values.
    held_.clear();
    return code;
}

void Shell::exit(int code) { frontend_->main_loop().request_exit(code); }

// Takes `work` only when it answers true; on false the caller still owns it and must run or post
// it. Before run, a posted closure (false) is parked while an invoked call (true) goes ahead;
// between the start of run and the end of setup both are parked.
bool Shell::defer_until_setup(std::function<void()>& work, bool only_while_running) {
    std::lock_guard lock(hooks_mutex_);
    if (setup_done_ || (only_while_running && !ran_)) return false;
    before_setup_.push_back(std::move(work));
    return true;
}

void Shell::post(std::function<void()> closure) {
    if (defer_until_setup(closure, false)) return;
    frontend_->main_loop().post(std::move(closure));
}

bool Shell::on_main_thread() const { return frontend_->main_loop().on_main_thread(); }

bool Shell::setup_done() const {
    std::lock_guard lock(hooks_mutex_);
    return setup_done_;
}

void Shell::invoke(Invocation invocation) {
    {
        // Held through a shared pointer so that the same invocation can be moved back out below
        // when the call is not parked.
        auto held = std::make_shared<Invocation>(std::move(invocation));
        // The parked closure is stored inside the shell, so a strong pointer here would form a
        // cycle and keep the shell alive.
        std::function<void()> later = [weak = weak_from_this(), held] {
            if (auto self = weak.lock()) self->invoke(std::move(*held));
        };
        if (defer_until_setup(later, true)) return;
        invocation = std::move(*held);
    }
    invocation.shell = shared_from_this();
    // The handler consumes the invocation, so the reply channel and the name are copied first for
    // the failure paths below.
    const Resolver resolver = invocation.resolver;
    const std::string command = invocation.command;
    const CommandHandler handler = copy_of(hooks_mutex_, command_handler_);
    bool handled = false;
    if (handler) {
        try {
            handled = handler(std::move(invocation));
        } catch (const std::exception& e) {
            logging::error(kTarget, "Command {} failed: {}", command, e.what());
            // Has no effect if the handler replied before it threw, since the first settlement
            // wins.
            resolver.reject_message(fmt::format("Command {} failed: {}", command, e.what()));
            return;
        }
    }
    if (!handled) resolver.reject_message(fmt::format("Command {} not found", command));
}

void Shell::invoke(std::string command, json::Value payload, Resolver::Deliver deliver, std::string window_label) {
    Invocation invocation;
    // Copies the name before the next line moves it away; in the other order the resolver would
    // get a moved-from string.
    invocation.resolver = Resolver(command, std::move(deliver));
    invocation.command = std::move(command);
    invocation.payload = std::move(payload);
    invocation.window_label = std::move(window_label);
    invoke(std::move(invocation));
}

void Shell::handle_window_event(std::string_view window_label, const platform::WindowEvent& event) {
    // Before setup nobody can act on a window event yet (nothing is registered); it is dropped.
    if (!setup_done()) return;
    const WindowEventHandler handler = copy_of(hooks_mutex_, window_event_handler_);
    if (handler) guarded("The window-event handler", [&] { handler(*this, window_label, event); });
}

void Shell::request_show(std::vector<std::string> args, std::filesystem::path working_dir) {
    // The closure may wait in the shell's own list, so it holds the shell weakly and does nothing
    // once the shell is gone. It owns the arguments and the folder, because the caller may have
    // returned long before it runs.
    std::weak_ptr<Shell> weak = weak_from_this();
    post([weak, args = std::move(args), working_dir = std::move(working_dir)] {
        const std::shared_ptr<Shell> self = weak.lock();
        if (!self) return;
        const ShowRequestHandler handler = copy_of(self->hooks_mutex_, self->show_request_handler_);
        if (handler) guarded("The show request", [&] { handler(*self, args, working_dir); });
    });
}

void Shell::emit(std::string_view event, const json::Value& payload) {
    // Matching callbacks are collected under the lock and called after it is released, so a
    // listener may call listen, unlisten or emit. One added during this emission first hears the
    // next event.
    std::vector<std::shared_ptr<EventListener>> listeners;
    {
        std::lock_guard lock(events_mutex_);
        for (const Listener& l : listeners_) {
            if (l.event.empty() || l.event == event) listeners.push_back(l.callback);
        }
    }
    guarded("Emitting an event", [&] { frontend_->emit(event, payload); });
    for (const auto& listener : listeners) {
        guarded("An event listener", [&] { (*listener)(event, payload); });
    }
}

ListenerId Shell::listen(std::string event, EventListener listener) {
    std::lock_guard lock(events_mutex_);
    const ListenerId id = next_listener_++;
    listeners_.push_back(Listener{id, std::move(event), std::make_shared<EventListener>(std::move(listener))});
    return id;
}

void Shell::unlisten(ListenerId id) {
    std::lock_guard lock(events_mutex_);
    // An unknown id removes nothing. An emission that has already collected this listener still
    // calls it, so it can run once more after this returns.
    std::erase_if(listeners_, [id](const Listener& l) { return l.id == id; });
}

platform::Window* Shell::main_window() { return frontend_->main_window(); }

}  // namespace tarvix_uploader_lib::shell
