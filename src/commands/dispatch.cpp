// The command dispatcher: exact recognition of the 27 names, argument extraction in declared
// order, the ordered commands one after another on the blocking pool and the others as runtime
// tasks, and the reply through the call's one-shot resolver.

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "commands/commands.hpp"
#include "logging.hpp"
#include "settings/settings_service.hpp"

namespace tarvix_uploader_lib::commands {

namespace {

/// Extracts the call's arguments and runs the body.
using Runner = Answer (*)(CommandContext& ctx, const Arguments& args);

struct CommandEntry {
    std::string_view name;
    /// False for the ordered commands: they answer in the order their calls came.
    bool async;
    Runner run;
};

/// The ordered commands of one shell (settings, counters, history pages, clearing, folder
/// openers...), run one at a time in the order their calls came, never on the thread that
/// delivered the call: that is the window's, and a history page over a big ledger or a clear
/// would stop the window for as long as it takes. Ordered, a history page asked for after a
/// clear sees the cleared ledger and get_config after set_config the new settings.
class OrderedCommands {
public:
    using Job = std::function<void()>;

    /// Queues `job`; starts the drain on the blocking pool when none runs. A job that cannot be
    /// started is dropped, whereupon its call is answered as ended without a reply.
    void submit(runtime::Runtime& runtime, Job job, const std::shared_ptr<OrderedCommands>& self) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(job));
            if (draining_) return;
            draining_ = true;
        }
        try {
            (void)runtime.spawn_blocking([self] { self->drain(); });
        } catch (const std::exception& e) {
            logging::error(kLogTarget, "Could not start the queued commands: {}", e.what());
            std::deque<Job> dropped;
            std::lock_guard lock(mutex_);
            dropped.swap(queue_);
            draining_ = false;
        }
    }

private:
    void drain() {
        for (;;) {
            Job job;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) {
                    draining_ = false;
                    return;
                }
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // A job answers its own failures; whatever escapes must not stop the queue.
                logging::error(kLogTarget, "A queued command failed");
            }
        }
    }

    std::mutex mutex_;
    std::deque<Job> queue_;
    bool draining_ = false;
};

/// The shell's queue of ordered commands, made on first use.
std::shared_ptr<OrderedCommands> ordered_commands(shell::Shell& shell) {
    if (auto held = shell.try_state<OrderedCommands>()) return held;
    (void)shell.manage(std::make_shared<OrderedCommands>());  // a racing first call's queue wins
    return shell.try_state<OrderedCommands>();
}

/// `body(ctx)` for a command without arguments.
template <Answer (*Body)(CommandContext&)>
Answer no_arguments(CommandContext& ctx, const Arguments& /*args*/) {
    return Body(ctx);
}

/// `body(ctx, value)` with one required argument of type T under `Key`.
template <class T, const std::string_view& Key, auto Body>
Answer one_required(CommandContext& ctx, const Arguments& args) {
    auto value = args.required<T>(Key);
    if (!value.ok()) return Failure{value.error()};
    return Body(ctx, value.value());
}

/// `body(ctx, value)` with one optional argument of type T under `Key`.
template <class T, const std::string_view& Key, auto Body>
Answer one_optional(CommandContext& ctx, const Arguments& args) {
    auto value = args.optional<T>(Key);
    if (!value.ok()) return Failure{value.error()};
    return Body(ctx, value.value());
}

/// The settings service the shell holds, or the shell's text naming it and the command.
Result<std::shared_ptr<settings::SettingsService>> settings_service(const CommandContext& ctx) {
    auto service = ctx.shell->try_state<settings::SettingsService>();
    if (!service) {
        return Failure{fmt::format("Command {} needs the settings service, which is not registered yet", ctx.command)};
    }
    return service;
}

Answer run_get_config(CommandContext& ctx, const Arguments& /*args*/) {
    auto service = settings_service(ctx);
    if (!service.ok()) return Failure{service.error()};
    return get_config(*service.value());
}

Answer run_set_config(CommandContext& ctx, const Arguments& args) {
    auto service = settings_service(ctx);
    if (!service.ok()) return Failure{service.error()};
    auto config = args.required<settings::Settings>("config");
    if (!config.ok()) return Failure{config.error()};
    return set_config(ctx, std::move(config).value());
}

constexpr std::string_view kFilePath = "filePath";
constexpr std::string_view kDirectoryPath = "directoryPath";
constexpr std::string_view kPath = "path";
constexpr std::string_view kPaths = "paths";
constexpr std::string_view kHours = "hours";
constexpr std::string_view kQuery = "query";

// Grouped by name length, as a reader looks them up; recognition is exact byte equality.
constexpr std::array<CommandEntry, 27> kCommands{{
    {"get_config", false, run_get_config},
    {"set_config", false, run_set_config},
    {"cancel_scan", false, no_arguments<cancel_scan>},
    {"upload_paths", true, one_required<std::vector<std::string>, kPaths, upload_paths>},
    {"manual_upload", true, one_required<std::string, kFilePath, manual_upload>},
    {"scan_directory", true, one_optional<std::string, kDirectoryPath, scan_directory>},
    {"unpair_account", true, no_arguments<unpair_account>},
    {"postpone_update", false, one_optional<std::uint32_t, kHours, postpone_update>},
    {"open_logs_folder", false, no_arguments<open_logs_folder>},
    {"get_upload_stats", false, no_arguments<get_upload_stats>},
    {"get_active_lobby", false, no_arguments<get_active_lobby>},
    {"get_game_folders", true, no_arguments<get_game_folders>},
    {"check_for_updates", true, no_arguments<check_for_updates>},
    {"get_update_status", true, no_arguments<get_update_status>},
    {"get_watcher_status", false, no_arguments<get_watcher_status>},
    {"open_replay_folder", false, no_arguments<open_replay_folder>},
    {"get_upload_history", false, one_optional<model::HistoryQuery, kQuery, get_upload_history>},
    {"validate_directory", true, one_required<std::string, kPath, validate_directory>},
    {"retry_active_lobby", true, no_arguments<retry_active_lobby>},
    {"get_account_status", true, no_arguments<get_account_status>},
    {"install_update_now", true, no_arguments<install_update_now>},
    {"scout_recent_replay", true, one_optional<std::string, kFilePath, scout_recent_replay>},
    {"clear_upload_history", false, no_arguments<clear_upload_history>},
    {"retry_failed_uploads", true, no_arguments<retry_failed_uploads>},
    {"start_account_pairing", true, no_arguments<start_account_pairing>},
    {"list_local_toon_folders", true, one_optional<std::string, kDirectoryPath, list_local_toon_folders>},
    {"get_default_replay_directory", false, no_arguments<get_default_replay_directory>},
}};

constexpr std::array<std::string_view, 27> kNames = [] {
    std::array<std::string_view, 27> names{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
    return names;
}();

const CommandEntry* find_command(std::string_view name) {
    const auto it = std::find_if(kCommands.begin(), kCommands.end(),
                                 [name](const CommandEntry& entry) { return entry.name == name; });
    return it == kCommands.end() ? nullptr : &*it;
}

/// Runs one call to its reply. Nothing escapes: a body that throws is answered with the failure.
void run_to_reply(const CommandEntry& entry, CommandContext& ctx, const shell::Invocation& invocation) {
    Answer answer = Failure{std::string()};
    try {
        const Arguments args(entry.name, invocation.payload);
        answer = entry.run(ctx, args);
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "Command {} failed: {}", entry.name, e.what());
        answer = Failure{fmt::format("Command {} failed: {}", entry.name, e.what())};
    }
    if (answer.ok()) {
        invocation.resolver.resolve(std::move(answer).value());
    } else {
        invocation.resolver.reject_message(answer.error());
    }
}

}  // namespace

bool is_command_name(std::string_view name) { return find_command(name) != nullptr; }

std::span<const std::string_view> command_names() { return kNames; }

bool invoke_handler(shell::Invocation invocation) {
    const CommandEntry* entry = find_command(invocation.command);
    if (entry == nullptr) return false;
    if (!invocation.shell) {
        invocation.resolver.reject_message(fmt::format("Command {} was called outside the shell", entry->name));
        return true;
    }
    runtime::Runtime* runtime = command_runtime(*invocation.shell);
    if (runtime == nullptr) {
        if (entry->async) {
            invocation.resolver.reject_message(std::string(kNotReady));
        } else {
            // Before start-up registered the shared state: nothing a body could reach the ledger,
            // the disk or the network through is there, so it answers at once.
            CommandContext ctx{invocation.shell, std::string(entry->name), {}};
            run_to_reply(*entry, ctx, invocation);
        }
        return true;
    }
    auto held = std::make_shared<shell::Invocation>(std::move(invocation));
    if (!entry->async) {
        const std::shared_ptr<OrderedCommands> ordered = ordered_commands(*held->shell);
        ordered->submit(*runtime, [entry, held] {
            CommandContext ctx{held->shell, std::string(entry->name), {}};
            run_to_reply(*entry, ctx, *held);
        }, ordered);
        return true;
    }
    spawn_detached(*runtime, std::string(entry->name), [entry, held](runtime::CancellationToken stop) {
        CommandContext ctx{held->shell, std::string(entry->name), stop};
        run_to_reply(*entry, ctx, *held);
    });
    return true;
}

}  // namespace tarvix_uploader_lib::commands
