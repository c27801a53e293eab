#pragma once
/// The shell's event loop as the core sees it: the thread that runs it is the main thread, where
/// the setup hook, the synchronous commands, the window events and the show requests run.

#include <functional>
#include <memory>

namespace tarvix_uploader_lib::shell {

class MainLoop {
public:
    virtual ~MainLoop() = default;

    /// Runs posted closures (and the front end's own work) on the calling thread until an exit is
    /// requested; answers the exit code. Runs once.
    virtual int run() = 0;
    /// Queues `closure` to run on the main thread, in the order posted. Callable from any thread,
    /// also before `run` (it then runs once the loop starts). Closures posted after the loop ended
    /// are dropped.
    virtual void post(std::function<void()> closure) = 0;
    /// Ends the loop with `code` after the closure that is running now. Callable from any thread;
    /// the first request's code wins. A request before `run` makes `run` return at once.
    virtual void request_exit(int code) = 0;
    /// True on the thread inside `run`.
    [[nodiscard]] virtual bool on_main_thread() const = 0;
};

/// A loop over a plain queue on the calling thread; the headless front end's loop, and the one
/// tests drive.
[[nodiscard]] std::unique_ptr<MainLoop> make_queue_main_loop();

}  // namespace tarvix_uploader_lib::shell
