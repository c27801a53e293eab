#pragma once
/// A front end of the shell: what shows the program to the user (the GTK window, or nothing in the
/// headless shell). Every front end sits over the same command dispatcher and event emission; it
/// brings its own main loop and window.

#include <memory>
#include <string_view>

#include "json/json.hpp"

namespace tarvix_uploader_lib::platform {
class Window;
}

namespace tarvix_uploader_lib::shell {

class MainLoop;
class Shell;

class Frontend {
public:
    virtual ~Frontend() = default;
    /// Receives every event the program emits to the page. Called on the emitting thread (any
    /// thread); a front end that must deliver on its main thread posts. Never throws.
    virtual void emit(std::string_view event, const json::Value& payload) = 0;
    /// "headless", "gtk", ...: for the log.
    [[nodiscard]] virtual std::string_view name() const = 0;
    /// The loop the shell runs; owned by the front end, valid for its whole life.
    [[nodiscard]] virtual MainLoop& main_loop() = 0;
    /// Called once by Shell::run on the main thread before the loop starts and before the setup
    /// hook: create the window (hidden) and connect the page's calls to Shell::invoke, its window
    /// events to Shell::handle_window_event. Keep only a weak or plain reference to the shell.
    virtual void attach(Shell& shell) = 0;
    /// Called once by Shell::run on the main thread after the loop ended and the exit hooks ran:
    /// close the window, drop what refers to the shell.
    virtual void detach() = 0;
    /// The window "main", or null when there is none (the headless shell). Main thread only.
    [[nodiscard]] virtual platform::Window* main_window() = 0;
};

/// The headless front end: the loop runs on the calling thread over a plain queue, events are
/// logged at debug level, there is no window (window operations are skipped).
[[nodiscard]] std::unique_ptr<Frontend> make_headless_frontend();

}  // namespace tarvix_uploader_lib::shell
