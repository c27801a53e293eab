// The program: prepares the process, configures the desktop shell with its services, held values
// and hooks, and runs the shell's event loop until the program exits (the tray's Exit, a close of
// the window that is not turned into hiding, or SIGTERM / SIGINT).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "desktop/installer.hpp"
#include "desktop/linux_updater.hpp"
#include "desktop/product.hpp"
#include "desktop/program_icon_png.hpp"
#include "desktop/update_host.hpp"
#include "desktop/tray.hpp"
#include "desktop/update_manager.hpp"
#include "env.hpp"
#include "lib.hpp"
#include "logging.hpp"
#include "platform/autostart.hpp"
#include "platform/dialogs.hpp"
#include "platform/known_folders.hpp"
#include "platform/notifications.hpp"
#include "platform/opener.hpp"
#include "platform/single_instance.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "startup/program_handle.hpp"
#include "startup/setup.hpp"
#include "state/app_state.hpp"
#include "state/window_bounds.hpp"
#include "watcher/game_process.hpp"
#include "window/assets.hpp"
#include "window/config.hpp"
#include "window/gtk_frontend.hpp"

namespace tarvix_uploader_lib {

namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib";
constexpr std::size_t kContextStackBytes = 8u * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// SIGTERM and SIGINT end the program through the shell's loop, so that the exit hooks run and the
// ledger is closed. The handler only writes the signal's number into a pipe; a thread of ours
// reads it and asks the loop to end. No signal mask is changed, so processes the program starts
// (the opener's file manager, say) inherit ordinary signal handling.

int g_signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int signo) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!::write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int)> on_signal) {
        if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
            logging::warn(kTarget, "SIGTERM and SIGINT will end the program abruptly: {}", std::strerror(errno));
            return;
        }
        thread_ = std::thread([this, on_signal = std::move(on_signal)] {
            logging::set_thread_name("signals");
            unsigned char byte = 0;
            while (true) {
                const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || byte == 0) return;  // 0: the program is ending
                on_signal(byte);
            }
        });
        struct sigaction action {};
        action.sa_handler = on_termination_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
    }
    ~TerminationSignals() {
        if (!thread_.joinable()) return;
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        ::sigaction(SIGTERM, &action, nullptr);
        ::sigaction(SIGINT, &action, nullptr);
        const unsigned char stop = 0;
        (void)!::write(g_signal_pipe[1], &stop, 1);
        thread_.join();
        ::close(g_signal_pipe[0]);
        ::close(g_signal_pipe[1]);
        g_signal_pipe[0] = g_signal_pipe[1] = -1;
    }
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    std::thread thread_;
};

// ---------------------------------------------------------------------------------------------

/// Runs `body` on a thread with an 8 MiB stack and waits for it.
template <class T>
T run_on_large_stack(std::function<T()> body) {
    struct Job {
        std::function<T()> body;
        std::optional<T> result;
        std::exception_ptr error;
    } job{std::move(body), std::nullopt, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            auto* j = static_cast<Job*>(arg);
            logging::set_thread_name("create-context");
            try {
                j->result = j->body();
            } catch (...) {
                j->error = std::current_exception();
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (started != 0) logging::panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.error) {
        std::fputs("tarvix-uploader: the generated context panicked during creation\n", stderr);
        std::exit(101);
    }
    return std::move(*job.result);
}

/// The switch that asks for the headless shell although a display is there.
constexpr std::string_view kHeadlessSwitch = "--headless";
/// The switch that asks only for the version (the updater asks a staged release this way).
constexpr std::string_view kVersionSwitch = "--version";

/// True when an argument after the program's path is exactly `name`.
bool has_switch(const std::vector<std::string>& args, std::string_view name) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), name) != args.end();
}

/// The headless shell (no window, no tray, notifications logged) when there is no display or the
/// user asks for it; the window otherwise.
bool wants_headless(const std::vector<std::string>& args) {
    if (has_switch(args, kHeadlessSwitch)) return true;
    return !window::open_display();
}

void change_to_profile_folder(const platform::KnownFolders& folders) {
    const auto profile = folders.profile();
    if (!profile) return;
    std::error_code ec;
    std::filesystem::current_path(*profile, ec);
    if (ec) logging::warn(kTarget, "Could not switch working directory to {}: {}", profile->string(), ec.message());
}

/// Stops what runs in the background before the held values go: the folder watcher and every
/// task of the runtime (uploads in flight are cancelled and not recorded, so the next start takes
/// them up again). The ledger closes when the shell releases the shared state.
void shut_down(shell::Shell& shell, runtime::Runtime& rt) {
    logging::info(kTarget, "Shutting down");
    startup::stop_background_work(shell);
    rt.shutdown();
}

std::shared_ptr<desktop::UpdateManager> make_update_manager(const std::shared_ptr<runtime::Clock>& clock) {
    return std::make_shared<desktop::UpdateManager>(clock,
                                                    desktop::make_builtin_updater_factory(desktop::current_executable()));
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Answered before anything starts: no logger, no folder, no lock, no service.
    if (has_switch(args, kVersionSwitch)) {
        const std::string line = desktop::version_answer(desktop::kRunningVersion) + "\n";
        return std::fputs(line.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
    }
    logging::install_logger();
    logging::install_panic_hook();
    logging::set_thread_name("main");
    // Refused before the address is used anywhere: every log line and file name would show it.
    if (const auto refused = env::api_base_url_error()) {
        logging::error(kTarget, "{}", *refused);
        return 1;
    }

    std::shared_ptr<const platform::KnownFolders> folders = platform::KnownFolders::create();
    change_to_profile_folder(*folders);
    const std::optional<std::string> origin_key = env::custom_origin_key();

    auto rt = std::make_shared<runtime::Runtime>(runtime::Clock::system());
    const bool headless = wants_headless(args);
    std::shared_ptr<platform::Notifications> notifications;
    if (headless) {
        notifications = std::make_shared<platform::LoggedNotifications>();
    } else {
        notifications = platform::Notifications::create(desktop::program_icon_png());
    }
    std::shared_ptr<platform::Opener> opener = platform::Opener::create();
    // A dry run keeps what the desktop would share with the installation (the page's storage and
    // cache, the start-at-login entry) in its own data folder.
    const std::optional<std::filesystem::path> dry_run_folder =
        env::dry_run_enabled() ? std::optional(platform::resolve_app_data_dir(*folders)) : std::nullopt;

    // The generated configuration is built on a thread of its own with a large stack; the front
    // end is made from it.
    std::unique_ptr<shell::Frontend> frontend;
    if (headless) {
        frontend = shell::make_headless_frontend();
    } else {
        auto context = run_on_large_stack<std::shared_ptr<const window::ApplicationContext>>([] {
            return std::make_shared<const window::ApplicationContext>(
                window::build_generated_context(window::embedded_assets()));
        });
        window::GtkFrontendOptions options;
        options.automation = window::automation_requested(argc, argv);
        if (dry_run_folder) options.web_data_dir = *dry_run_folder / "webkit";
        options.opener = opener;
        options.notifications = notifications;
        frontend = window::make_gtk_frontend(std::move(context), std::move(options));
    }
    std::shared_ptr<shell::Shell> shell = shell::Shell::create(std::move(frontend));

    // The shell's services, in order: the single-instance guard (production origin only), the
    // opener, start at login, notifications, the settings store, dialogs, the updater.
    std::unique_ptr<platform::SingleInstanceGuard> instance_guard;
    if (!origin_key) {
        auto acquired = platform::SingleInstanceGuard::acquire(
            *folders, platform::kAppIdentifier, args,
            [weak = std::weak_ptr<shell::Shell>(shell)](const std::vector<std::string>& second_args,
                                                        const std::filesystem::path& working_dir) {
                logging::info(kTarget, "Another start asked this instance to show its window");
                if (auto s = weak.lock()) s->request_show(second_args, working_dir);
            });
        if (!acquired.guard) {
            logging::info(kTarget, "Another instance is already running; asked it to show its window");
            return 0;
        }
        instance_guard = std::move(acquired.guard);
    }
    shell->manage(opener);
    // The desktop's autostart folder is the installation's: a dry run's entry written there would
    // start this build against the service at the next login.
    std::vector<std::string> login_args = {std::string(startup::kAutostartArg)};
    std::shared_ptr<platform::Autostart> autostart =
        dry_run_folder ? platform::Autostart::create_in(*dry_run_folder, std::move(login_args))
                       : platform::Autostart::create(std::move(login_args));
    shell->manage(autostart);
    shell->manage(notifications);
    shell->manage(std::shared_ptr<platform::Dialogs>(platform::Dialogs::create()));
    shell->manage(rt);
    std::shared_ptr<desktop::UpdateManager> updates = make_update_manager(rt->shared_clock());
    shell->manage(updates);
    shell->set_command_handler(commands::invoke_handler);

    auto handle = std::make_shared<startup::ProgramHandle>(shell, rt, folders, notifications);
    shell->manage(std::static_pointer_cast<state::AppHandle>(handle));

    startup::SetupContext setup;
    setup.app = handle;
    setup.origin_key = origin_key;
    setup.args = args;
    setup.autostart = autostart;
    setup.updates = updates;
    setup.headless = headless;
    std::atomic<bool> restart_requested{false};
    setup.update_host = std::make_shared<desktop::AppUpdateHost>(
        handle, *rt, [] { return watcher::is_game_running(); },
        [&restart_requested, weak = std::weak_ptr<shell::Shell>(shell)]() -> Result<Done> {
            auto s = weak.lock();
            if (!s) return Failure{"the program is shutting down"};
            restart_requested = true;
            s->exit(0);
            return Done{};
        });
    shell->manage(setup.update_host);

    shell->set_setup_hook([&setup](shell::Shell& s) { startup::setup_app(s, setup); });
    shell->set_window_event_handler(
        [weak = std::weak_ptr<startup::ProgramHandle>(handle)](shell::Shell& s, std::string_view label,
                                                               const platform::WindowEvent& event) {
            auto app = weak.lock();
            platform::Window* window = s.main_window();
            if (app && window != nullptr && label == "main") state::on_main_window_event(*app, *window, event);
        });
    shell->set_show_request_handler([weak = std::weak_ptr<startup::ProgramHandle>(handle)](
                                        shell::Shell&, const std::vector<std::string>&, const std::filesystem::path&) {
        if (auto app = weak.lock()) desktop::show_main_window(app->main_window());
    });
    shell->add_exit_hook([rt](shell::Shell& s) { shut_down(s, *rt); });

    int code = 0;
    {
        TerminationSignals signals([weak = std::weak_ptr<shell::Shell>(shell)](int signo) {
            logging::info(kTarget, "Received signal {}; exiting", signo);
            if (auto s = weak.lock()) s->exit(0);
        });
        code = shell->run();
    }
    setup.tasks.clear();
    rt->shutdown();
    handle.reset();
    shell.reset();
    instance_guard.reset();
    updates.reset();
    logging::info(kTarget, "Stopped");
    if (restart_requested) {
        // The installed release takes this process's place; every lock and socket of this run is
        // released by now.
        const auto executable = desktop::current_executable();
        const auto restarted =
            executable ? desktop::restart_in_place(*executable) : Result<Done>(Failure{"the executable is unknown"});
        logging::error(kTarget, "Could not restart after the update: {}", restarted.ok() ? "" : restarted.error());
        return 1;
    }
    return code;
}

}  // namespace tarvix_uploader_lib
