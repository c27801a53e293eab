// The UI commands through the dispatcher, as the page calls them: a command name and a JSON object
// of arguments, one reply. The program around them is real (shell core, shared state, settings
// file, ledger, pipeline and upload worker, service client against a fake service on 127.0.0.1);
// only the desktop is faked (folder opener, known folders, the application handle's shell side).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "commands/commands.hpp"
#include "commands/folder_commands.hpp"
#include "commands/upload_commands.hpp"
#include "desktop/update_manager.hpp"
#include "ledger/ledger.hpp"
#include "pipeline/daily_quota.hpp"
#include "pipeline/link.hpp"
#include "pipeline_fixture.hpp"
#include "program_version.hpp"
#include "platform/opener.hpp"
#include "settings/settings_service.hpp"
#include "shell/shell.hpp"
#include "state/app_state.hpp"
#include "state_fixture.hpp"
#include "support/wine_prefixes.hpp"
#include "util/unicode.hpp"

namespace json {
// Readable values in failure messages.
inline void PrintTo(const Value& v, std::ostream* os) { *os << write(v); }
}  // namespace json

namespace {

namespace fs = std::filesystem;
using namespace tarvix_uploader_lib;
using pipeline_fixture::Harness;
using shell::ReplyKind;

/// The user's folders, all inside the test's private folder; Documents can be taken away.
class TestFolders final : public platform::KnownFolders {
public:
    // The base folder is kept by value and the answers below are built from it on each call, so a
    // test can create or remove the real folders afterwards and the paths still hold.
    explicit TestFolders(const fs::path& base) : base_(base) {}
    // Answers the path whether or not the folder exists on disk. Being told where Documents is and
    // finding it there are two cases, and the tests set up each of them separately.
    [[nodiscard]] std::optional<fs::path> documents() const override {
        if (!has_documents) return std::nullopt;
        return base_ / "Documents";
    }
    [[nodiscard]] std::optional<fs::path> profile() const override { return base_; }
    // The logs test builds its expected path from this folder: base, then data,
    // com.tarvix.uploader and logs. A change here has to be made there too.
    [[nodiscard]] std::optional<fs::path> roaming_app_data() const override { return base_ / "data"; }
    [[nodiscard]] std::optional<fs::path> desktop() const override { return std::nullopt; }
    [[nodiscard]] std::optional<fs::path> applications_menu() const override { return std::nullopt; }
    [[nodiscard]] std::optional<fs::path> config() const override { return std::nullopt; }
    // The get_game_folders test expects a lobby folder below this one, at tmp/Heroes of the Storm,
    // listed after the one found in a prefix.
    [[nodiscard]] fs::path temp() const override { return base_ / "tmp"; }

    // Read anew by each documents() call, so a test can turn it off halfway. It is a plain bool
    // without a lock: change it between calls that have replied, not while a command is under way.
    bool has_documents = true;

private:
    fs::path base_;
};

/// Records what it is asked to open; answers `failure` (empty: success).
class RecordingOpener final : public platform::Opener {
public:
    // The lock is needed because command bodies run on another thread than the test's. The address
    // is noted before the failure is answered, so a refused open is recorded as well.
    std::string open_url(std::string_view url) override {
        std::lock_guard lock(mutex);
        urls.emplace_back(url);
        return failure;
    }
    std::string open_path(const fs::path& path) override {
        std::lock_guard lock(mutex);
        // Recorded also when `failure` is set. A test that counts or compares `paths` after a
        // refused open therefore finds that path at the end of the list.
        paths.push_back(path);
        return failure;
    }
    // Guards the two lists while a command writes to them. The tests read them without the lock,
    // but only after the command's reply has come through the reply slot's mutex, which puts the
    // write before the read.
    std::mutex mutex;
    std::vector<std::string> urls;
    std::vector<fs::path> paths;
    std::string failure;
};

/// The program around the updater: records events, never busy, never restarts.
class QuietUpdateHost final : public desktop::UpdateHost {
public:
    void emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex);
        // Name and payload are joined into one string, so a test compares both at once; a
        // postponement reads as "update-postponed ", followed by the end time as JSON.
        events.emplace_back(std::string(event) + " " + json::write(payload));
    }
    [[nodiscard]] bool dry_run() const override { return false; }
    // No blocker for whatever idle time or count is passed, so nothing in this host holds an
    // installation back.
    [[nodiscard]] std::optional<state::InstallBlocker> install_blocker(std::chrono::nanoseconds, std::uint64_t) const override {
        return std::nullopt;
    }
    bool game_running() override { return false; }
    [[nodiscard]] bool notifications_enabled() const override { return false; }
    bool notify(std::string_view, std::string_view) override { return true; }
    Result<Done> restart() override { return Done{}; }
    [[nodiscard]] std::optional<std::string> refused_release() const override { return std::nullopt; }
    void remember_refused_release(std::string_view) override {}
    // The tries are not stored: this stays 0 however often count_timed_out_try() is called. A test
    // about repeated time-outs needs a host that remembers them.
    [[nodiscard]] unsigned timed_out_tries(std::string_view) const override { return 0; }
    unsigned count_timed_out_try(std::string_view) override { return 1; }

    std::mutex mutex;
    std::vector<std::string> events;
};

/// The platform's updater with one scripted check answer.
class ScriptedUpdater final : public desktop::Updater {
public:
    explicit ScriptedUpdater(Result<std::optional<desktop::UpdateRelease>> answer) : answer_(std::move(answer)) {}
    // Hands out a copy, so one updater gives the same answer at each check. To change the answer a
    // test sets the fixture's update_check, which is copied into the next updater that is made.
    Result<std::optional<desktop::UpdateRelease>> check(std::stop_token) override { return answer_; }
    Result<std::string> download(const desktop::UpdateRelease&, std::stop_token) override { return std::string("b"); }
    [[nodiscard]] std::optional<std::string> install_blocked() const override { return std::nullopt; }
    desktop::InstallResult install(const desktop::PendingUpdate&) override { return Done{}; }

private:
    Result<std::optional<desktop::UpdateRelease>> answer_;
};

// What the page would receive for one call: the kind tells success from error, and the value
// carries the result or the error text.
struct Reply {
    ReplyKind kind = ReplyKind::Success;
    json::Value value;
};

/// The program's pieces around the dispatcher.
class CommandsTest : public ::testing::Test {
protected:
    // Builds the program from the inside out: event sink, worker and state, settings, application
    // handle, and last the shell that the commands look their objects up in. Each step uses what
    // an earlier one made. The update manager is deliberately left unregistered, so that the
    // update test can check the refusal first.
    CommandsTest() {
        // Events of the pipeline (through its sink) go to the harness log; a waiter hears them.
        auto log = h.events;
        // The sink is replaced before the link and the state are built from h.ctx, so they are
        // handed a context that already reports here. It captures `this`, which is why the
        // destructor shuts the runtime down before any member is destroyed.
        h.ctx->events = std::make_shared<const state::EventSink>([this, log](std::string_view name, json::Value payload) {
            // The event is logged before the mutex is taken. A waiter checks the count while
            // holding that mutex, so it either sees the new event at once or is already waiting
            // when the notification comes; no wake-up is lost between the two.
            log->add(name, std::move(payload));
            std::lock_guard lock(events_mutex_);
            events_changed_.notify_all();
        });
        // One handle is shared by the state and the pipeline link, so both speak to the harness's
        // one worker.
        auto worker = std::make_shared<pipeline::UploadWorkerHandle>(h.worker);
        state = state::AppState::create({h.ctx, worker, pipeline::make_pipeline_link(h.ctx, worker), h.ctx->activity_clock});
        settings_service = settings::SettingsService::load(settings::settings_store_opener(h.dir.path()), autostart);
        app = std::make_shared<state_test::FakeApp>(state);
        // FakeApp gets plain pointers to the settings service and the folders. The fixture owns
        // both and declares them before `app`, so they are destroyed after the fixture's reference
        // to it is gone.
        app->settings_service = settings_service.get();
        app->folders = &folders;
        // The same opener expression as the one the settings service was loaded with, over the
        // same folder, so the application handle and the service work on one settings store.
        app->store_opener = settings::settings_store_opener(h.dir.path());
        shell = shell::Shell::create(shell::make_headless_frontend());
        state->set_auth(h.auth);
        // Objects are registered by type. Where the object is a fake, the type is spelled out, so
        // that it is filed under the interface the commands ask for and not under the fake's own
        // class.
        shell->manage<state::AppHandle>(app);
        shell->manage(state);
        shell->manage(settings_service);
        shell->manage<platform::Opener>(opener);
        shell->manage<desktop::UpdateHost>(update_host);
        shell->set_command_handler(commands::invoke_handler);
        // Documents itself exists from the start, but the Heroes of the Storm/Accounts folder
        // below it does not. Each test therefore begins without a replay root and creates
        // documents_root() when it wants one.
        fs::create_directories(h.dir.path() / "Documents");
    }
    // Done in the destructor's body, and so while the members still exist: work that is finishing
    // may still emit events, and the sink uses this object's mutex and condition variable.
    ~CommandsTest() override { h.runtime.shutdown(); }

    /// Calls a command the way the page does and waits for its one reply.
    Reply call(const std::string& name, json::Value args = json::Object{}) {
        return call_payload(name, std::move(args));
    }
    // Takes the payload in its raw form, so that a test can also send bytes or a JSON value that
    // is not an object; call() covers the usual case. It turns the asynchronous reply into a
    // return value by waiting on a slot shared with the resolver.
    Reply call_payload(const std::string& name, shell::Payload payload) {
        struct Slot {
            std::mutex mutex;
            std::condition_variable cv;
            std::optional<Reply> reply;
            int count = 0;
        };
        // Shared ownership, because after a time-out this function returns while the resolver may
        // still be called later. A slot on the stack would then be gone.
        auto slot = std::make_shared<Slot>();
        shell::Invocation inv;
        inv.command = name;
        inv.payload = std::move(payload);
        inv.window_label = "main";
        // May run on another thread, and before the wait below has begun. The reply is stored
        // under the lock, so the waiting side finds it in either case.
        inv.resolver = shell::Resolver(name, [slot](ReplyKind kind, json::Value value) {
            std::lock_guard lock(slot->mutex);
            slot->reply = Reply{kind, std::move(value)};
            ++slot->count;
            slot->cv.notify_all();
        });
        shell->invoke(std::move(inv));
        std::unique_lock lock(slot->mutex);
        // The predicate is checked before sleeping, so a reply that came during invoke() is not
        // missed. The 30 seconds only bound a hang. ADD_FAILURE is used since a fatal assertion
        // cannot leave a function that returns a value; the caller gets an Error reply instead.
        if (!slot->cv.wait_for(lock, std::chrono::seconds{30}, [&] { return slot->reply.has_value(); })) {
            ADD_FAILURE() << name << " never replied";
            return Reply{ReplyKind::Error, json::Value("no reply")};
        }
        return *slot->reply;
    }
    // Expects success and returns the value. The expectation is not fatal: after an unexpected
    // error the test goes on with the error text as its value, and the message printed here is the
    // one to read first.
    json::Value ok(const std::string& name, json::Value args = json::Object{}) {
        Reply r = call(name, std::move(args));
        EXPECT_EQ(r.kind, ReplyKind::Success) << name << ": " << json::write(r.value);
        return r.value;
    }
    // The counterpart of ok(): expects an error and returns its text, for tests that compare the
    // wording the user sees.
    std::string error(const std::string& name, json::Value args = json::Object{}) {
        Reply r = call(name, std::move(args));
        EXPECT_EQ(r.kind, ReplyKind::Error) << name << " answered " << json::write(r.value);
        return r.value.string();
    }

    /// Waits (bounded, real time) until the pipeline emitted `name` `count` times.
    bool wait_for_event(std::string_view name, std::size_t count = 1) {
        std::unique_lock lock(events_mutex_);
        // Counts over the whole log since the test began, not from this call on. To wait for a
        // second event of the same name, pass 2; with 1 the wait would end at once on the earlier
        // one.
        return events_changed_.wait_for(lock, std::chrono::seconds{30}, [&] { return h.events->count(name) >= count; });
    }

    // Goes straight to the settings service and not through set_config, so it adds no
    // config-changed event to what a test compares later. Without a value it clears the folder.
    // The assertion leaves only this helper, not the test that called it.
    void set_replay_directory(const std::optional<std::string>& dir) {
        settings::Settings s = settings_service->get();
        s.replay_directory = dir;
        ASSERT_TRUE(settings_service->update(s, {}).ok());
    }
    /// A listed ledger row with this status.
    void add_row(const std::string& uid, model::UploadStatus status) {
        ledger::LedgerRecord r;
        r.uid = uid;
        r.file_name = uid + ".StormReplay";
        r.file_hash = "hash-" + uid;
        r.status = std::move(status);
        r.listed = true;
        r.updated_at = h.clock->now();
        ASSERT_TRUE(h.ledger->record(r, std::nullopt).ok());
    }
    // The folder the commands fall back on when no replay folder is configured. It is only a path;
    // tests create it when they need it to exist.
    fs::path documents_root() const { return h.dir.path() / "Documents" / "Heroes of the Storm" / "Accounts"; }

    // Declared first and so destroyed last: the folders below take their path from it, and the
    // state and the shell are built on its context.
    Harness h;
    TestFolders folders{h.dir.path()};
    std::shared_ptr<state::AppState> state;
    std::shared_ptr<state_test::MemoryAutostart> autostart = std::make_shared<state_test::MemoryAutostart>();
    std::shared_ptr<settings::SettingsService> settings_service;
    std::shared_ptr<state_test::FakeApp> app;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<QuietUpdateHost> update_host = std::make_shared<QuietUpdateHost>();
    /// The updater's next check answer.
    Result<std::optional<desktop::UpdateRelease>> update_check = std::optional<desktop::UpdateRelease>{};
    std::shared_ptr<shell::Shell> shell;

private:
    // Protects no data of its own, since the log is the harness's. It exists to order the
    // notification after the waiter's look at the count.
    std::mutex events_mutex_;
    std::condition_variable events_changed_;
};

using pipeline_fixture::kQueued;
using pipeline_fixture::kToon;
// A path relative to the replay folder, in the game's own layout; with kToon and "a.StormReplay"
// it is Account, the toon, Replays, Multiplayer and then the file. Tests that upload a sample
// place it this way.
fs::path in_toon(const std::string& toon, const std::string& name) {
    return fs::path("Account") / toon / "Replays" / "Multiplayer" / name;
}
// The service's answer to a hash check in which no list names a file, so the pipeline goes on to
// the upload itself.
constexpr const char* kNothingKnown = R"({"existingHashes":[],"existingFingerprints":[],"skippedHashes":[]})";

// ---------------------------------------------------------------------------------------------
// Recognition and arguments

TEST_F(CommandsTest, OnlyTheExactNamesAreCommands) {
    // A change detector: adding or removing a command must change this number on purpose. The loop
    // then checks that the list and the recognizer agree on each name.
    const auto names = commands::command_names();
    EXPECT_EQ(names.size(), 27U);
    for (std::string_view name : names) EXPECT_TRUE(commands::is_command_name(name)) << name;

    struct Case {
        std::string name;
        bool command;
    };
    // Near misses of real names: other case, spaces at either end, a dash for the underscore, and
    // a change in the last letter alone. The last case is built with an explicit length of 11, so
    // the zero byte stays in the string; a comparison that stopped at it would take the name for
    // get_config.
    const std::vector<Case> cases{
        {"get_config", true},
        {"GET_CONFIG", false},
        {"get_config ", false},
        {" get_config", false},
        {"getConfig", false},
        {"Get_Config", false},
        {"get-config", false},
        {"abcdefghijklmnopqrstuv", false},  // 22 bytes: no command has that length
        {"get_default_replay_directory", true},
        {"get_game_folders", true},
        {"get_default_replay_directorY", false},
        {"", false},
        {"plugin:app|version", false},
        {std::string("get_config\0", 11), false},
    };
    for (const Case& c : cases) {
        const Reply r = call(c.name);
        // The commands marked true are called without arguments and must succeed that way, so a
        // new true case has to be a command that needs none and works in the bare fixture.
        if (c.command) {
            EXPECT_EQ(r.kind, ReplyKind::Success) << c.name;
        } else {
            EXPECT_EQ(r.kind, ReplyKind::Error) << c.name;
            // The refusal repeats the name as it was sent, including its spaces, its case and even
            // the zero byte.
            EXPECT_EQ(r.value, json::Value("Command " + c.name + " not found"));
        }
    }
}

TEST_F(CommandsTest, ArgumentErrorsNameCommandAndKeyAndRunNothing) {
    // Kept to show at the end that the refused set_config calls changed nothing, since a reply
    // with the right text would not prove that by itself.
    const settings::Settings before = settings_service->get();
    struct Case {
        std::string command;
        shell::Payload payload;
        std::string error;
    };
    // The texts are compared whole, because they are what a page author sees. Keys are exact:
    // `Path` and `file_path` count as missing. Numbers are judged by their written form: 1e2 is
    // refused as floating point although its value is whole, and 4294967296 is 2 to the power 32,
    // one more than a u32 holds.
    const std::vector<Case> cases{
        {"set_config", json::Object{}, "Command set_config is missing its argument `config`"},
        {"set_config", json::Object{{"config", nullptr}},
         "Command set_config got an invalid argument `config`: invalid type: null, expected struct Settings"},
        {"set_config", json::Object{{"config", json::Object{{"launch_on_startup", 1}}}},
         "Command set_config got an invalid argument `config`: invalid type: integer `1`, expected a boolean"},
        {"validate_directory", json::Object{}, "Command validate_directory is missing its argument `path`"},
        {"validate_directory", json::Object{{"path", nullptr}},
         "Command validate_directory got an invalid argument `path`: invalid type: null, expected a string"},
        {"validate_directory", json::Object{{"Path", "/tmp"}}, "Command validate_directory is missing its argument `path`"},
        {"manual_upload", json::Object{{"filePath", 5}},
         "Command manual_upload got an invalid argument `filePath`: invalid type: integer `5`, expected a string"},
        {"manual_upload", json::Object{{"file_path", "/x.StormReplay"}},
         "Command manual_upload is missing its argument `filePath`"},
        {"upload_paths", json::Object{{"paths", "/x.StormReplay"}},
         "Command upload_paths got an invalid argument `paths`: invalid type: string \"/x.StormReplay\", expected a "
         "sequence"},
        {"upload_paths", json::Object{{"paths", json::Array{1}}},
         "Command upload_paths got an invalid argument `paths`: invalid type: integer `1`, expected a string"},
        {"get_upload_history", json::Object{{"query", json::Object{{"tab", "Failed"}}}},
         "Command get_upload_history got an invalid argument `query`: unknown variant `Failed`, expected one of "
         "`all`, `success`, `duplicate`, `skipped`, `failed`"},
        {"get_upload_history", json::Object{{"query", json::Object{{"limit", -1}}}},
         "Command get_upload_history got an invalid argument `query`: invalid value: integer `-1`, expected u32"},
        {"postpone_update", json::Object{{"hours", -1}},
         "Command postpone_update got an invalid argument `hours`: invalid value: integer `-1`, expected u32"},
        {"postpone_update", json::Object{{"hours", json::Value::number_text("1.5")}},
         "Command postpone_update got an invalid argument `hours`: invalid type: floating point `1.5`, expected u32"},
        {"postpone_update", json::Object{{"hours", json::Value::number_text("1e2")}},
         "Command postpone_update got an invalid argument `hours`: invalid type: floating point `100.0`, expected u32"},
        {"postpone_update", json::Object{{"hours", "24"}},
         "Command postpone_update got an invalid argument `hours`: invalid type: string \"24\", expected u32"},
        {"postpone_update", json::Object{{"hours", json::Value::number_text("4294967296")}},
         "Command postpone_update got an invalid argument `hours`: invalid value: integer `4294967296`, expected u32"},
        {"scan_directory", json::Object{{"directoryPath", true}},
         "Command scan_directory got an invalid argument `directoryPath`: invalid type: boolean `true`, expected a "
         "string"},
        {"manual_upload", shell::RawBytes{1, 2, 3},
         "Command manual_upload got an invalid argument `filePath`: the call carries raw bytes, not a JSON object of "
         "arguments"},
        {"validate_directory", json::Value(json::Array{"/tmp"}),
         "Command validate_directory got an invalid argument `path`: the arguments are not a JSON object"},
    };
    for (const Case& c : cases) {
        // Uses call_payload() and not call(), because two of the cases carry no JSON object: one
        // is raw bytes, the other an array.
        const Reply r = call_payload(c.command, c.payload);
        EXPECT_EQ(r.kind, ReplyKind::Error) << c.command;
        EXPECT_EQ(r.value, json::Value(c.error)) << c.command;
    }
    EXPECT_EQ(settings_service->get(), before);
    EXPECT_TRUE(app->emitted().empty());
}

TEST_F(CommandsTest, CommandsWithoutArgumentsIgnoreExtraKeysAndRawPayloads) {
    EXPECT_EQ(call("cancel_scan", json::Object{{"unused", 1}}).value, json::Value(false));
    // The byte 0xff is not JSON text either, so the success shows that a command without arguments
    // does not look at its payload at all.
    EXPECT_EQ(call_payload("get_config", shell::RawBytes{0xff}).kind, ReplyKind::Success);
}

TEST_F(CommandsTest, BeforeStartUpRegisteredTheStateCallsAreRefusedClearly) {
    // A second shell with the command handler but none of the managed objects, which is the moment
    // between the window's start and the end of the program's own start-up.
    auto bare = shell::Shell::create(shell::make_headless_frontend());
    bare->set_command_handler(commands::invoke_handler);
    std::vector<std::string> replies;
    for (const char* name : {"get_config", "get_watcher_status", "validate_directory"}) {
        // The path is given to all three so that validate_directory cannot be refused for a
        // missing argument. The replies are read right after the loop without any waiting, so the
        // test also requires these refusals to be delivered within invoke() itself.
        bare->invoke(name, json::Object{{"path", "/tmp"}}, [&](ReplyKind kind, json::Value v) {
            EXPECT_EQ(kind, ReplyKind::Error);
            replies.push_back(v.string());
        });
    }
    EXPECT_EQ(replies, (std::vector<std::string>{
                           "Command get_config needs the settings service, which is not registered yet",
                           "The uploader is still starting; try again in a moment",
                           "The uploader is still starting; try again in a moment",
                       }));
}

// The thread that delivers a call is the window's: no body runs there (a history page over a big
// ledger or a clear would stop the window meanwhile). The ordered commands, sent one after
// another without waiting, answer in the order sent and each sees what the calls before it did.
TEST_F(CommandsTest, NoBodyRunsOnTheCallersThreadAndOrderedCommandsAnswerInOrder) {
    add_row("a", model::UploadStatus::success("ok"));
    add_row("b", model::UploadStatus::duplicate());
    // set_config takes the whole settings object, so the test starts from the current one and
    // changes a single field.
    json::Object changed = settings::to_json(settings_service->get()).object();
    changed.set("replay_directory", (h.dir.path() / "elsewhere").string());
    // The order matters: the reads at 0 and 1 come before the clear at 4 and those at 5 and 6
    // after it, while the get_config at 3 follows the set_config at 2. validate_directory must
    // stay last, as the comparison of the order below relies on it.
    const std::vector<std::pair<std::string, json::Value>> calls = {
        {"get_upload_stats", json::Object{}},
        {"get_upload_history", json::Object{{"query", json::Object{}}}},
        {"set_config", json::Object{{"config", changed}}},
        {"get_config", json::Object{}},
        {"clear_upload_history", json::Object{}},
        {"get_upload_history", json::Object{{"query", json::Object{}}}},
        {"get_upload_stats", json::Object{}},
        {"get_active_lobby", json::Object{}},
        {"get_watcher_status", json::Object{}},
        {"cancel_scan", json::Object{}},
        {"postpone_update", json::Object{}},
        {"open_logs_folder", json::Object{}},
        {"open_replay_folder", json::Object{}},
        {"get_default_replay_directory", json::Object{}},
        {"validate_directory", json::Object{{"path", h.dir.path().string()}}},
    };
    struct Answered {
        std::size_t index;
        std::thread::id thread;
        json::Value value;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Answered> answers;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // All calls are sent without waiting for an answer. `i` is captured by value to tie each
        // reply to its call. The kind is ignored, since a refusal has to keep its place in the
        // order just as a success does.
        shell->invoke(calls[i].first, calls[i].second, [&, i](ReplyKind, json::Value v) {
            std::lock_guard lock(mutex);
            answers.push_back({i, std::this_thread::get_id(), std::move(v)});
            cv.notify_all();
        });
    }
    // Held to the end of the test, so the answers are read under the same mutex the replies are
    // stored with.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds{30}, [&] { return answers.size() == calls.size(); }));
    std::vector<std::size_t> ordered;
    for (const Answered& a : answers) {
        EXPECT_NE(a.thread, std::this_thread::get_id()) << calls[a.index].first << " ran on the caller's thread";
        // validate_directory is not one of the ordered commands and may answer at any point, so it
        // is left out of the order but still checked for its thread.
        if (calls[a.index].first != "validate_directory") ordered.push_back(a.index);
    }
    // With 15 calls this gives 0 to 13, the indexes of everything except the last call. If
    // validate_directory were moved up the list, these numbers would no longer match.
    std::vector<std::size_t> sent(calls.size() - 1);
    std::iota(sent.begin(), sent.end(), 0);
    EXPECT_EQ(ordered, sent);
    // The answers lie in the order of arrival, which validate_directory can shift, so they are
    // filed by call index before single ones are looked up.
    std::map<std::size_t, json::Value> by_index;
    for (Answered& a : answers) by_index.emplace(a.index, std::move(a.value));
    EXPECT_EQ(by_index[0].find("total")->as_u64(), 2u);
    EXPECT_EQ(by_index[1].find("total")->as_u64(), 2u);
    EXPECT_EQ(by_index[3].find("replay_directory")->string(), (h.dir.path() / "elsewhere").string());
    EXPECT_EQ(by_index[5].find("total")->as_u64(), 0u);
    EXPECT_EQ(by_index[6].find("total")->as_u64(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Settings, status and history

// Start at login that cannot be changed does not make the saved settings a failure: the reply
// says the settings were saved and carries the start-at-login text for a message of its own.
TEST_F(CommandsTest, StartAtLoginFailureComesBesideTheSavedSettings) {
    // Makes the in-memory start-at-login registration refuse with this text, which must then
    // appear at the end of the reply's message.
    autostart->error = "Read-only file system";
    json::Object next = settings::to_json(settings_service->get()).object();
    next.set("launch_on_startup", true);
    const Reply reply = call("set_config", json::Object{{"config", next}});
    EXPECT_EQ(reply.kind, ReplyKind::Success);
    EXPECT_EQ(reply.value, json::Value(json::Object{
                               {"launch_on_startup_error", "Failed to update launch-on-startup: Read-only file system"}}));
    // The wish is stored even though the registration failed, so the settings and the system
    // disagree at this point; the second save below settles it.
    EXPECT_TRUE(settings_service->get().launch_on_startup);
    // Fatal, because back() on an empty list is undefined.
    ASSERT_FALSE(app->emitted().empty());
    EXPECT_EQ(app->emitted().back().name, "config-changed");

    autostart->error.clear();
    // The same settings again, with launch_on_startup already stored as true. The registration
    // must still be attempted, so a command that acted only on a changed value would fail here. A
    // full success answers null, not an object without the error key.
    EXPECT_EQ(ok("set_config", json::Object{{"config", next}}), json::Value());
    EXPECT_TRUE(autostart->registered);
}

TEST_F(CommandsTest, ConfigReadAndSavedThroughTheSettingsService) {
    json::Value config = ok("get_config");
    EXPECT_EQ(config, settings::to_json(settings::Settings{}));

    json::Object next = config.object();
    next.set("replay_directory", "/games/replays");
    // Three cases in one list: the first is trimmed, the second is the same toon in other letter
    // case and is dropped as a duplicate, and the third is not a toon handle. What stays is the
    // first one's spelling, 1-Hero-1-111.
    next.set("selected_owner_toons", json::Array{" 1-Hero-1-111", "1-hero-1-111", "nonsense"});
    EXPECT_EQ(ok("set_config", json::Object{{"config", next}}), json::Value());
    const json::Value saved = ok("get_config");
    EXPECT_EQ(saved.find("replay_directory")->string(), "/games/replays");
    EXPECT_EQ(*saved.find("selected_owner_toons"), json::Value(json::Array{"1-Hero-1-111"}));
    EXPECT_EQ(app->emitted_names(), std::vector<std::string>{"config-changed"});
    // The event carries the settings as stored, after trimming and removing duplicates, and not as
    // the page sent them. A window that listens can therefore take the payload in place of a fresh
    // get_config.
    EXPECT_EQ(app->emitted().back().payload, saved);
    // One save asks for exactly one lobby sync, even though two fields changed.
    EXPECT_EQ(app->lobby_syncs.load(), 1);
}

TEST_F(CommandsTest, HistoryPagesAndCounters) {
    EXPECT_EQ(ok("get_upload_stats"), model::to_json(model::UploadStats{}));
    add_row("a", model::UploadStatus::success("ok"));
    // Gives the rows distinct times, as the history is listed newest first. Without it the
    // expected first file of a page would not be determined.
    h.clock->advance(std::chrono::seconds{1});
    add_row("b", model::UploadStatus::error("boom"));
    h.clock->advance(std::chrono::seconds{1});
    add_row("c_x", model::UploadStatus::duplicate());

    const json::Value stats = ok("get_upload_stats");
    EXPECT_EQ(*stats.find("total")->as_u64(), 3U);
    EXPECT_EQ(*stats.find("failed")->as_u64(), 1U);

    struct Case {
        json::Value args;
        std::size_t items;
        std::string first;
        std::uint64_t total;
    };
    // `total` counts the rows that match and not those on the page: offset 10 gives no items but
    // still 3. A limit of 0 is raised to 1, and a search of blanks does not filter. An underscore
    // is searched literally; as a database wildcard it would match all three rows. The array form
    // fills the query by position, so 1 and 1 skip c_x and return b alone.
    const std::vector<Case> cases{
        {json::Object{}, 1, "c_x.StormReplay", 3},  // no query: one row
        {json::Object{{"query", nullptr}}, 1, "c_x.StormReplay", 3},
        {json::Object{{"query", json::Object{}}}, 3, "c_x.StormReplay", 3},
        {json::Object{{"query", json::Object{{"limit", 0}}}}, 1, "c_x.StormReplay", 3},
        {json::Object{{"query", json::Object{{"tab", "failed"}}}}, 1, "b.StormReplay", 1},
        {json::Object{{"query", json::Object{{"offset", 10}}}}, 0, "", 3},
        {json::Object{{"query", json::Object{{"search", "   "}}}}, 3, "c_x.StormReplay", 3},
        {json::Object{{"query", json::Object{{"search", "_"}}}}, 1, "c_x.StormReplay", 1},
        {json::Object{{"query", json::Array{1, 1}}}, 1, "b.StormReplay", 3},
    };
    for (const Case& c : cases) {
        const json::Value page = ok("get_upload_history", c.args);
        const auto& items = page.find("items")->array();
        // Fatal, since the lines below index into the items; a wrong count must not go on to read
        // a row that is not there.
        ASSERT_EQ(items.size(), c.items) << json::write(c.args);
        if (!items.empty()) {
            EXPECT_EQ(items[0].find("file_name")->string(), c.first) << json::write(c.args);
        }
        EXPECT_EQ(*page.find("total")->as_u64(), c.total) << json::write(c.args);
    }
}

TEST_F(CommandsTest, LobbyWatcherStatusAndScanCancellation) {
    EXPECT_EQ(ok("get_active_lobby"), json::Value());
    model::ActiveLobby lobby;
    lobby.lobbyHash = "abc";
    lobby.source = "live";
    // Placed in the shared state directly, so the command is tested as a plain read of it, without
    // a scout or a watcher.
    state->active_lobby.set(lobby);
    EXPECT_EQ(ok("get_active_lobby"), model::to_json(lobby));

    // Compared as text, which fixes the member order and shows that empty members are sent as null
    // and not left out. No watcher is started in this fixture, hence the error status.
    EXPECT_EQ(json::write(ok("get_watcher_status")),
              R"({"status":"error","directory":null,"error":"Watcher not started","dry_run":false,"scan":null})");

    EXPECT_EQ(ok("cancel_scan"), json::Value(false));
    // Starts a scan in the state alone, with no files and no worker behind it. The returned object
    // stays alive to the end of the test, so what changes below comes from the cancellation and
    // not from the scan going away.
    const state::RunningScan scan = state->begin_scan();
    // A window opened while the scan runs learns of it from the status: before the scan's first
    // progress there is nothing to show yet, then its latest progress.
    EXPECT_EQ(*ok("get_watcher_status").find("scan"), json::Value());
    const json::Value waiting = json::Object{{"processed", 2}, {"total", 5}, {"stage", "uploading"}};
    scan.cancellation().note_progress(json::Object{{"processed", 0}, {"total", 5}, {"stage", "scanning"}});
    // Replaces the earlier progress: the status shows the last one noted, 2 of 5 and uploading,
    // not a list of both.
    scan.cancellation().note_progress(waiting);
    EXPECT_EQ(*ok("get_watcher_status").find("scan"), waiting);
    EXPECT_EQ(ok("cancel_scan"), json::Value(true));
    // The cancelled scan disappears from the status at once, although its object still exists
    // here. That is also why the next cancel_scan finds nothing and answers false.
    EXPECT_EQ(*ok("get_watcher_status").find("scan"), json::Value());
    EXPECT_TRUE(scan.cancellation().cancelled());
    EXPECT_EQ(ok("cancel_scan"), json::Value(false));
}

TEST_F(CommandsTest, LogsFolderIsCreatedAndOpened) {
    const fs::path logs = h.dir.path() / "data" / "com.tarvix.uploader" / "logs";
    EXPECT_EQ(ok("open_logs_folder"), json::Value());
    EXPECT_TRUE(fs::is_directory(logs));
    EXPECT_EQ(opener->paths, std::vector<fs::path>{logs});

    // From here on the opener refuses. The message must join the command's own words to the
    // opener's text.
    opener->failure = "no file manager";
    EXPECT_EQ(error("open_logs_folder"), "Could not open logs folder: no file manager");
    // A file where the data folder should be.
    fs::remove_all(h.dir.path() / "data");
    // A file now has the name of a folder that must be created, so creation fails before the
    // opener is reached, although the opener still refuses too. Only the start of the message is
    // compared, because the rest is the system's error text.
    test_support::write_file(h.dir.path() / "data" / "com.tarvix.uploader", "x");
    EXPECT_THAT(error("open_logs_folder"), ::testing::StartsWith("Could not create logs folder: "));
}

TEST_F(CommandsTest, ReplayFolderOpensTheSingleMultiplayerFolderElseTheRoot) {
    const fs::path root = documents_root();
    // The missing root is reported and not created: the test has to make the folder itself before
    // the next call succeeds.
    EXPECT_EQ(error("open_replay_folder"), "Replay folder does not exist: " + root.string());

    fs::create_directories(root);
    EXPECT_EQ(ok("open_replay_folder"), json::Value());
    const fs::path first = root / "1-acct" / "1-Hero-1-1" / "Replays" / "Multiplayer";
    fs::create_directories(first);
    fs::create_directories(root / "1-acct" / "2-Hero-1-2" / "Replays");  // no Multiplayer folder
    EXPECT_EQ(ok("open_replay_folder"), json::Value());
    fs::create_directories(root / "2-acct" / "1-Hero-1-3" / "Replays" / "Multiplayer");
    EXPECT_EQ(ok("open_replay_folder"), json::Value());
    // The three opens in order: the bare root has no Multiplayer folder, so the root itself; then
    // exactly one exists, so that one; then two exist and neither is preferred, so the root again.
    // The toon with only a Replays folder did not count in the second step.
    EXPECT_EQ(opener->paths, (std::vector<fs::path>{root, first, root}));

    // A configured folder with characters a shell would act on is handed over as one path.
    const fs::path odd = h.dir.path() / "a; touch pwned $(id) `x`";
    fs::create_directories(odd);
    // The blanks and the tab around the path are trimmed before use, while the blanks inside it
    // must be kept.
    set_replay_directory("  " + odd.string() + "\t");
    EXPECT_EQ(ok("open_replay_folder"), json::Value());
    EXPECT_EQ(opener->paths.back(), odd);
    // Had a shell run the name, `touch pwned` would have left this file. Both the test's folder
    // and the working folder are checked, as the command could have run in either.
    EXPECT_FALSE(fs::exists(h.dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));

    const fs::path file = h.dir.path() / "file.txt";
    test_support::write_file(file, "x");
    // A file at the configured path is reported as a missing folder. The scout command words this
    // case differently, which a later test compares side by side.
    set_replay_directory(file.string());
    EXPECT_EQ(error("open_replay_folder"), "Replay folder does not exist: " + file.string());
    set_replay_directory("   ");  // blank: the Documents-based root
    EXPECT_EQ(ok("open_replay_folder"), json::Value());
    EXPECT_EQ(opener->paths.back(), root);

    opener->failure = "refused";
    EXPECT_EQ(error("open_replay_folder"), "Could not open replay folder: refused");
    // The configured folder is still blank from above, so without Documents there is nothing left
    // to fall back on. The opener still refuses, but the call ends before reaching it.
    folders.has_documents = false;
    EXPECT_EQ(error("open_replay_folder"), "No replay directory configured");
}

TEST_F(CommandsTest, DefaultReplayDirectoryIsTheDocumentsOneOrAPrefixes) {
    // A configured folder must not influence the answer, since the command gives the default and
    // not the current choice. The Documents path is answered here although the folder does not
    // exist yet.
    set_replay_directory("/somewhere/else");
    EXPECT_EQ(ok("get_default_replay_directory"), json::Value(documents_root().string()));

    // The game under Proton: its replay folder and its lobby folder lie in the prefix.
    const test_support::FakePrefixes prefixes(h.dir.path(), h.dir.path());
    const fs::path accounts = test_support::FakePrefixes::accounts(prefixes.proton, "steamuser");
    const fs::path lobby_folder = test_support::FakePrefixes::lobby_folder(prefixes.proton, "steamuser");
    fs::create_directories(accounts);
    fs::create_directories(lobby_folder);
    // A replay folder that exists in a prefix now goes before the Documents path, which at this
    // point is only a possible place.
    EXPECT_EQ(ok("get_default_replay_directory"), json::Value(accounts.string()));
    const auto texts = [](const std::vector<fs::path>& paths) {
        json::Array out;
        for (const fs::path& p : paths) out.push_back(json::Value(p.string()));
        return json::Value(std::move(out));
    };
    // Arrays compare in order, so the sequence of the prefixes is part of the expectation. The
    // lobby folder inside the prefix comes before the one in the temporary folder.
    EXPECT_EQ(ok("get_game_folders"),
              json::Value(json::Object{
                  {"prefixes", texts({prefixes.wine, prefixes.proton, prefixes.second_proton, prefixes.lutris})},
                  {"lobby_folders", texts({lobby_folder, h.dir.path() / "tmp" / "Heroes of the Storm"})}}));
    // With no replay anywhere, the user's own Documents form comes first.
    fs::create_directories(documents_root());
    EXPECT_EQ(ok("get_default_replay_directory"), json::Value(documents_root().string()));

    // Both replay folders are removed and Documents is taken away as well. Any one of the three
    // would still give the command something to answer, as the steps above show.
    fs::remove_all(documents_root());
    fs::remove_all(accounts);
    folders.has_documents = false;
    EXPECT_EQ(error("get_default_replay_directory"), "Could not determine default replay directory");
}

TEST_F(CommandsTest, ClearingTheHistoryEmptiesTheLedgerAndRescansAnExistingRoot) {
    add_row("a", model::UploadStatus::success("ok"));
    // A scan that is running when the history is cleared has to stop, or it could write rows back
    // into the ledger just emptied.
    const state::RunningScan running = state->begin_scan();
    EXPECT_EQ(ok("clear_upload_history"), json::Value());
    EXPECT_TRUE(running.cancellation().cancelled());
    EXPECT_EQ(pipeline_fixture::row_count(*h.ledger), 0U);
    // The complete list of events, which shows that no scan was started: the default root does not
    // exist yet.
    EXPECT_EQ(h.events->names(), std::vector<std::string>{"history-cleared"});  // no root: no rescan

    fs::create_directories(documents_root());
    EXPECT_EQ(ok("clear_upload_history"), json::Value());
    // The command does not wait for its rescan, so the end of the scan has to be awaited. The root
    // is empty, hence a total of 0.
    ASSERT_TRUE(wait_for_event("scan-complete"));
    EXPECT_EQ(h.events->payloads("scan-complete").front().find("total")->as_u64(), 0U);
}

// ---------------------------------------------------------------------------------------------
// Folders

TEST_F(CommandsTest, FolderValidationAnswers) {
    const fs::path base = h.dir.path() / "v";
    fs::create_directories(base / "empty");
    test_support::write_file(base / "file.txt", "x");
    // The extension is matched without regard to case: this file counts as a replay in the case
    // for `one`.
    test_support::write_file(base / "one" / "GAME.STORMREPLAY", "r");
    fs::path deep11 = base / "deep11";
    fs::path deep12 = base / "deep12";
    // The file below 11 folders lies on the 12th level and is still found; below 12 folders it
    // lies on the 13th and is out of reach. The two cases sit on either side of the limit.
    for (int i = 0; i < 11; ++i) deep11 /= "d";
    for (int i = 0; i < 12; ++i) deep12 /= "d";
    test_support::write_file(deep11 / "a.StormReplay", "r");
    test_support::write_file(deep12 / "a.StormReplay", "r");
    // A Proton prefix: its replays are within reach of the prefix, not of the folder of prefixes.
    const fs::path accounts = base / "compatdata/2200/pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts";
    // Counted from compatdata/2200, the file is 11 folders down and so on level 12, just within
    // reach. From compatdata it is one level further, on level 13, which gives the refusal that
    // names the Accounts folder to choose instead.
    test_support::write_file(accounts / "1/1-Hero-1-1/Replays/Multiplayer/m.StormReplay", "r");
    // Builds the whole expected answer. `instead` is the folder the user is told to choose: the
    // Accounts folder when the replays lie in the game's layout, otherwise the folder that holds
    // them.
    const auto too_deep = [](const fs::path& instead) {
        return R"({"ok":false,"message":"The replays here lie more than 12 folder levels down, deeper than the )"
               R"(uploader looks. Choose )" + instead.string() + R"( instead.","replays_found":0})";
    };

    // A plain Wine prefix: its user's Documents is a link to the home folder's, which the walks
    // never follow.
    const fs::path home_accounts = base / "home/Documents/Heroes of the Storm/Accounts";
    test_support::write_file(home_accounts / "1/1-Hero-1-1/Replays/Multiplayer/m.StormReplay", "r");
    fs::create_directories(base / "home/.wine/drive_c/users/player");
    fs::create_directory_symlink(base / "home/Documents", base / "home/.wine/drive_c/users/player/Documents");
    // The suggestion names the real place and not the way through the link, so the expectation is
    // made canonical too; the test's own folder could itself lie behind a link.
    const std::string behind_link =
        R"({"ok":false,"message":"The replay folder here is reached only through a link, which the uploader does )"
        R"(not follow. Choose )" + fs::canonical(home_accounts).string() + R"( instead.","replays_found":0})";

    // The same prefix before the home folder has a Documents folder: the link leads nowhere yet.
    fs::create_directories(base / "bare/.wine/drive_c/users/player");
    // Creating a link does not require its target to exist, so this one dangles on purpose.
    fs::create_directory_symlink(base / "bare/Documents", base / "bare/.wine/drive_c/users/player/Documents");
    // canonical() would fail on a path that does not exist; the weak form resolves the part that
    // does and appends the rest.
    const std::string bare_documents = fs::weakly_canonical(base / "bare/Documents").string();
    const std::string behind_dangling_link =
        R"({"ok":false,"message":"The replay folder here is reached only through a link, which the uploader does )"
        R"(not follow, to )" + bare_documents + ", which does not exist yet. Choose " + bare_documents +
        R"( once the game has made it.","replays_found":0})";

    // `given` is the path after trimming: the case " ./ " must come back as "./" in the message.
    const auto relative_refusal = [](const std::string& given) {
        return R"({"ok":false,"message":"The replay folder must be a full path starting with /, not one relative to )"
               R"(the folder the program was started from: )" + given + R"(","replays_found":0})";
    };

    const std::string none_yet = "No .StormReplay files found yet. New replays will still be picked up.";
    struct Case {
        std::string path;
        std::string answer;
    };
    // The cases differ in `ok`, not only in wording: an empty folder is accepted with a note,
    // while a folder whose replays are out of reach is refused. In the last case the user's
    // Documents link is itself the chosen folder and works; links are left unfollowed only when
    // the walk meets them further down.
    const std::vector<Case> cases{
        {"", R"({"ok":false,"message":"Enter a folder","replays_found":0})"},
        {" \t\n", R"({"ok":false,"message":"Enter a folder","replays_found":0})"},
        {(base / "missing").string(), R"({"ok":false,"message":"Folder does not exist","replays_found":0})"},
        {(base / "file.txt").string(), R"({"ok":false,"message":"Not a folder","replays_found":0})"},
        {"/",
         R"({"ok":false,"message":"Cannot use a filesystem root directory as the replay folder","replays_found":0})"},
        {(base / "empty").string(), R"({"ok":true,"message":")" + none_yet + R"(","replays_found":0})"},
        {"  " + (base / "one").string() + " ", R"({"ok":true,"message":null,"replays_found":1})"},
        {(base / "deep11").string(), R"({"ok":true,"message":null,"replays_found":1})"},
        {(base / "deep12").string(), too_deep(deep12)},
        {(base / "compatdata/2200").string(), R"({"ok":true,"message":null,"replays_found":1})"},
        {(base / "compatdata").string(), too_deep(accounts)},
        {(base / "home/.wine/drive_c").string(), behind_link},
        {(base / "bare/.wine/drive_c").string(), behind_dangling_link},
        // Folders relative to the working folder, which exists: refused all the same.
        {" ./ ", relative_refusal("./")},
        {"Documents/Heroes of the Storm/Accounts", relative_refusal("Documents/Heroes of the Storm/Accounts")},
        {(base / "home/.wine/drive_c/users/player/Documents").string(), R"({"ok":true,"message":null,"replays_found":1})"},
    };
    for (const Case& c : cases) {
        // The answer is compared as text, so the member order counts and an accepted folder with
        // replays must carry a null message. A refused folder is still a successful reply: the
        // refusal is in `ok`.
        EXPECT_EQ(json::write(ok("validate_directory", json::Object{{"path", c.path}})), c.answer) << c.path;
    }
}

// A folder relative to the working folder is never saved, scanned or listed: the same folder would
// be walked from wherever the program started, and its rows would keep paths relative to it.
TEST_F(CommandsTest, ARelativeFolderIsRefusedWhereItWouldBeSavedOrWalked) {
    const std::string why = "The replay folder must be a full path starting with /, not one relative to the folder "
                            "the program was started from: .";
    // A good folder is stored first, so that the refused save can be seen to leave it in place;
    // with no folder configured the check would show less.
    set_replay_directory(h.replays.string());
    json::Object next = settings::to_json(settings_service->get()).object();
    next.set("replay_directory", " . ");
    // " . " is trimmed before it is judged, so the message ends with the bare dot, the same as for
    // the two commands below.
    EXPECT_EQ(error("set_config", json::Object{{"config", next}}), why);
    EXPECT_EQ(settings_service->get().replay_directory, h.replays.string());
    EXPECT_TRUE(app->emitted_names().empty());

    EXPECT_EQ(error("scan_directory", json::Object{{"directoryPath", "."}}), why);
    EXPECT_EQ(error("list_local_toon_folders", json::Object{{"directoryPath", "."}}), why);
}

// Two threads call the same command at once with different folders. Answers of 0 and 1 replays
// tell the replies apart, so a mix-up between the calls would show.
TEST_F(CommandsTest, TwoQuickCallsEachGetTheirOwnReply) {
    const fs::path a = h.dir.path() / "a";
    const fs::path b = h.dir.path() / "b";
    fs::create_directories(a);
    test_support::write_file(b / "x.StormReplay", "r");
    auto first = std::async(std::launch::async, [&] { return call("validate_directory", json::Object{{"path", a.string()}}); });
    auto second = std::async(std::launch::async, [&] { return call("validate_directory", json::Object{{"path", b.string()}}); });
    EXPECT_EQ(*first.get().value.find("replays_found")->as_u64(), 0U);
    EXPECT_EQ(*second.get().value.find("replays_found")->as_u64(), 1U);
}

TEST_F(CommandsTest, ScanDirectoryStartsAScanOfTheChosenFolder) {
    EXPECT_EQ(error("scan_directory", json::Object{{"directoryPath", (h.dir.path() / "nope").string()}}),
              "Directory does not exist");
    test_support::write_file(h.dir.path() / "file.txt", "x");
    EXPECT_EQ(error("scan_directory", json::Object{{"directoryPath", (h.dir.path() / "file.txt").string()}}),
              "Directory does not exist");
    // Null means the configured folder or else the default one. Neither exists here, so the
    // message is the one for a missing directory; once Documents is gone as well there is no path
    // at all, and the next message says so.
    EXPECT_EQ(error("scan_directory", json::Object{{"directoryPath", nullptr}}), "Directory does not exist");
    folders.has_documents = false;
    EXPECT_EQ(error("scan_directory", json::Object{{"directoryPath", "   "}}), "No replay directory specified");

    // The service is scripted before the scan starts, because the reply to scan_directory comes
    // before the uploads are done and they run in the background.
    h.service.script("POST", "/api/upload-replay/check-hashes", {fake_service::Answer{200, kNothingKnown}});
    h.service.script("POST", "/api/upload-replay", {fake_service::Answer{200, kQueued}});
    h.copy_sample("HanamuraSL1_89566.StormReplay", in_toon(kToon, "a.StormReplay"));
    test_support::write_file(h.replays / "notes.txt", "x");
    set_replay_directory(h.replays.string());
    // Documents is still taken away, so a null path can only mean the configured folder. The count
    // of 1 leaves notes.txt out and is known before the upload has finished.
    EXPECT_EQ(json::write(ok("scan_directory", json::Object{{"directoryPath", nullptr}})), R"({"total_files":1})");
    ASSERT_TRUE(wait_for_event("scan-complete"));
    const json::Value done = h.events->payloads("scan-complete").front();
    EXPECT_EQ(*done.find("uploaded")->as_u64(), 1U);
}

TEST_F(CommandsTest, TheNewestScanCancelsTheOlderOne) {
    // The first scan's upload is held at the service until the second scan has started.
    pipeline_fixture::Gate gate;
    h.service.script("POST", "/api/upload-replay/check-hashes", {fake_service::Answer{200, kNothingKnown}});
    // Blocks the service's thread that answers the upload, which keeps the first scan in the
    // middle of its work for as long as the test needs.
    h.service.on("POST", "/api/upload-replay", [&](const httplib::Request&) {
        gate.wait_open();
        return fake_service::Answer{200, kQueued};
    });
    const fs::path first = h.dir.path() / "first";
    const fs::path second = h.dir.path() / "second";
    test_support::write_file(first / "a.StormReplay",
                             test_support::read_file(test_support::replay_dir() / "HanamuraSL1_89566.StormReplay"));
    fs::create_directories(second);
    // Opens the gate however the test ends. A failed assertion returns early, and the held request
    // would otherwise keep waiting while the fixture is taken down. It is declared after the gate,
    // so it runs while the gate still exists.
    struct OpenAtEnd {
        pipeline_fixture::Gate& gate;
        ~OpenAtEnd() { gate.open(); }
    } open_at_end{gate};
    EXPECT_EQ(json::write(ok("scan_directory", json::Object{{"directoryPath", first.string()}})), R"({"total_files":1})");
    // Waits until the upload has really reached the service. Without this the second scan could
    // start before the first had anything under way.
    ASSERT_TRUE(gate.wait_for_waiting(1));
    EXPECT_EQ(json::write(ok("scan_directory", json::Object{{"directoryPath", second.string()}})), R"({"total_files":0})");
    // This can only be the second scan's end, as the first is still held at the gate.
    ASSERT_TRUE(wait_for_event("scan-complete"));
    gate.open();
    ASSERT_TRUE(wait_for_event("scan-cancelled"));
    // The first scan ended as cancelled and did not report completion as well; the one
    // scan-complete is the second scan's.
    EXPECT_EQ(h.events->count("scan-complete"), 1U);
}

TEST_F(CommandsTest, LocalToonFoldersListedWithClaimsFromTheLastAccountStatus) {
    // With no folder at the default root the list is empty and not an error, unlike
    // scan_directory, which refuses the same case.
    EXPECT_EQ(ok("list_local_toon_folders", json::Object{{"directoryPath", nullptr}}), json::Value(json::Array{}));
    folders.has_documents = false;
    EXPECT_EQ(error("list_local_toon_folders", json::Object{{"directoryPath", " "}}), "No replay directory configured");

    // 2-Hero-1-5 in two accounts, 1-Hero-1-9 newest, 6-Hero-1-1 no toon folder.
    test_support::write_file(h.replays / "a1" / "2-Hero-1-5" / "x.StormReplay", "damaged");
    test_support::write_file(h.replays / "a2" / "2-Hero-1-5" / "y.StormReplay", "damaged");
    test_support::write_file(h.replays / "a1" / "1-Hero-1-9" / "z.StormReplay", "damaged");
    test_support::write_file(h.replays / "a1" / "6-Hero-1-1" / "w.StormReplay", "damaged");
    const auto set_time = [&](const fs::path& p, int secs) {
        // Times an hour back plus a few seconds are fixed by the test, so the order does not
        // depend on how fast the files were written or how finely the file system keeps time.
        fs::last_write_time(h.replays / p, fs::file_time_type::clock::now() - std::chrono::hours{1} + std::chrono::seconds{secs});
    };
    set_time("a1/2-Hero-1-5/x.StormReplay", 1);
    set_time("a2/2-Hero-1-5/y.StormReplay", 2);
    set_time("a1/1-Hero-1-9/z.StormReplay", 3);
    const json::Object args{{"directoryPath", h.replays.string()}};
    json::Value list = ok("list_local_toon_folders", args);
    // Four files in four folders give two entries: the two folders of 2-Hero-1-5 are merged into
    // one with a count of 2, and 6-Hero-1-1 is not taken as a toon folder.
    ASSERT_EQ(list.array().size(), 2U);
    EXPECT_EQ(list.array()[0].find("toonHandle")->string(), "1-Hero-1-9");
    EXPECT_EQ(list.array()[1].find("toonHandle")->string(), "2-Hero-1-5");
    EXPECT_EQ(*list.array()[1].find("replayCount")->as_u64(), 2U);
    // The region is the first number of the handle: 2-Hero-1-5 lies in region 2. It is known even
    // though the replay files cannot be read, while the player's name is not and stays null.
    EXPECT_EQ(*list.array()[1].find("region")->as_u64(), 2U);
    EXPECT_TRUE(list.array()[1].find("playerName")->is_null());
    EXPECT_FALSE(list.array()[1].find("claimedOnServer")->as_bool());
    // The page reads the entries by key, but the answer keeps the record's own member order.
    std::vector<std::string> keys;
    for (const auto& member : list.array()[1].object()) keys.push_back(member.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"toonHandle", "region", "replayCount", "latestReplayMs",
                                              "playerName", "battletag", "claimedOnServer"}));

    // The claim is spelled in lower case, 2-hero-1-5, on purpose: it has to match the folder's
    // 2-Hero-1-5 all the same.
    h.service.script("GET", "/api/uploader/me",
                     {fake_service::Answer{200, R"({"paired":true,"account":{},"install":{"id":"i","claimedToons":[)"
                                                R"({"battletag":"Tag#1","region":2,"handle":"2-hero-1-5"}]}})"}});
    // Called for its effect: it stores the account status that the list command then reads its
    // claims from. Before this call the same list showed claimedOnServer as false.
    ok("get_account_status");
    list = ok("list_local_toon_folders", args);
    ASSERT_EQ(list.array().size(), 2U);
    EXPECT_EQ(list.array()[0].find("toonHandle")->string(), "2-Hero-1-5");  // claimed first
    EXPECT_EQ(list.array()[0].find("battletag")->string(), "Tag#1");
    EXPECT_TRUE(list.array()[0].find("claimedOnServer")->as_bool());
}

TEST_F(CommandsTest, RetryForgetsFailedRowsLiftsStopsAndScans) {
    // The one row that must survive. The three added next stand for the kinds of failure a retry
    // forgets: error, rejected and forbidden.
    add_row("ok", model::UploadStatus::success("ok"));
    add_row("e1", model::UploadStatus::error("boom"));
    add_row("e2", model::UploadStatus::rejected("bad"));
    add_row("f1", model::UploadStatus::forbidden("no"));
    (void)pipeline::daily_quota_set(*h.ctx, "Daily limit", false, h.clock->now_ms() + 60'000);
    // A second stop beside the daily quota. The retry must lift both, or the files it scans for
    // would be held back again at once.
    h.auth->mark_blocked("Uploader install is blocked");
    fs::create_directories(documents_root());

    EXPECT_EQ(json::write(ok("retry_failed_uploads")), R"({"total_files":0})");
    EXPECT_EQ(pipeline_fixture::row_count(*h.ledger), 1U);
    EXPECT_FALSE(pipeline::daily_quota_now(*h.ctx));
    EXPECT_FALSE(h.auth->blocked_message());
    // Exactly these two events in this order. The status is "error" only because no watcher runs
    // in this fixture.
    EXPECT_THAT(app->emitted_names(), ::testing::ElementsAre("watcher-status-changed", "history-changed"));
    EXPECT_EQ(app->emitted().front().payload.find("status")->string(), "error");
    EXPECT_GE(app->tray_refreshes.load(), 1);

    add_row("e3", model::UploadStatus::error("boom"));
    fs::remove_all(documents_root());
    EXPECT_EQ(error("retry_failed_uploads"), "Directory does not exist");
    // The rows are forgotten before the folder is looked for, so a missing folder turns the reply
    // into an error without bringing the failed rows back. The row left is the successful one.
    EXPECT_EQ(pipeline_fixture::row_count(*h.ledger), 1U);  // forgotten all the same
}

// ---------------------------------------------------------------------------------------------
// Account

TEST_F(CommandsTest, AccountCommandsPassTheServiceAnswersThrough) {
    h.service.script("GET", "/api/uploader/me",
                     {fake_service::Answer{200, R"({"paired":true,"account":{},"install":{"id":"i-1","acceptedUploads":3}})"}});
    const json::Value status = ok("get_account_status");
    EXPECT_TRUE(status.find("paired")->as_bool());
    // find() gives a null pointer for a member that is not there, whereas a member holding null
    // would give a pointer to a null value.
    EXPECT_EQ(status.find("maxClaimedToons"), nullptr);  // absent, not null
    // Fatal, as the next line dereferences the cached status.
    ASSERT_TRUE(state->cached_account_status());
    const model::AccountStatus paired = *state->cached_account_status();
    EXPECT_TRUE(paired.paired);

    h.service.script("GET", "/api/uploader/me", {fake_service::Answer{500, ""}});
    EXPECT_EQ(error("get_account_status"), "Failed to load account status: HTTP 500");
    // A failed request must not wipe out what was known: the status from the successful call is
    // still cached.
    EXPECT_EQ(state->cached_account_status(), paired);  // kept

    h.service.script("POST", "/api/uploader/pair/start",
                     {fake_service::Answer{200, R"({"verifyCode":"ABCD","claimUrl":"https://x/claim","expiresAt":5})"}});
    // The service's `expiresAt` is passed on as `expiresAtMs` with its number unchanged; the other
    // two members keep their names.
    EXPECT_EQ(json::write(ok("start_account_pairing")),
              R"({"verifyCode":"ABCD","claimUrl":"https://x/claim","expiresAtMs":5})");

    h.service.script("DELETE", "/api/uploader/me", {fake_service::Answer{500, ""}});
    EXPECT_EQ(error("unpair_account"), "Failed to disconnect account: HTTP 500");
    h.service.script("DELETE", "/api/uploader/me", {fake_service::Answer{204, ""}});
    EXPECT_EQ(ok("unpair_account"), json::Value());
    EXPECT_EQ(state->cached_account_status(), paired);  // only get_account_status replaces it
    EXPECT_TRUE(app->emitted().empty());
}

// ---------------------------------------------------------------------------------------------
// Lobby

TEST_F(CommandsTest, ScoutingARecentReplayAndRetryingIt) {
    EXPECT_EQ(error("retry_active_lobby"), "No active lobby to retry");
    const json::Object no_path{{"filePath", nullptr}};
    // No path means the newest replay of the replay folder. The folder is looked at first, so its
    // absence is reported before any question of which file to take.
    EXPECT_EQ(error("scout_recent_replay", no_path), "Replay folder does not exist: " + documents_root().string());
    fs::create_directories(documents_root());
    test_support::write_file(documents_root() / "notes.txt", "x");
    // A blank path is treated like null. The folder holds only notes.txt, which is no replay, so
    // the message speaks of none found; the same file named outright gets the message about the
    // extension instead.
    EXPECT_EQ(error("scout_recent_replay", json::Object{{"filePath", "  "}}),
              "No .StormReplay files found in your replay folder yet");
    EXPECT_EQ(error("scout_recent_replay", json::Object{{"filePath", (documents_root() / "notes.txt").string()}}),
              "Only .StormReplay files can be uploaded");
    test_support::write_file(documents_root() / "broken.StormReplay", "not an archive");
    // broken.StormReplay is the only replay and therefore the newest, and its content fails on
    // reading. Only the start is compared, since the rest is the reader's own detail.
    EXPECT_THAT(error("scout_recent_replay", no_path), ::testing::StartsWith("Invalid MPQ archive: "));
    EXPECT_TRUE(app->emitted().empty());  // a failure before the scout shows nothing

    // The newest replay is the real one; its players are looked up (the fake service has no
    // answer, so the lookup's failure is inside the lobby).
    const fs::path real = documents_root() / "real.StormReplay";
    test_support::write_file(real, test_support::read_file(test_support::replay_dir() / "HanamuraSL1_89566.StormReplay"));
    // The broken file is moved an hour back so that the real one is clearly the newest. Both were
    // written within moments of each other, which a coarse file time might not tell apart.
    fs::last_write_time(documents_root() / "broken.StormReplay", fs::file_time_type::clock::now() - std::chrono::hours{1});
    const json::Value lobby = ok("scout_recent_replay", no_path);
    EXPECT_EQ(lobby.find("source")->string(), "replay");
    // The failed lookup does not fail the command: the reply is a success whose lobby has ten
    // players and an error text of its own.
    EXPECT_FALSE(lobby.find("error")->is_null());
    EXPECT_EQ(lobby.find("players")->array().size(), 10U);
    EXPECT_EQ(lobby.find("gameMap")->string(), "Hanamura Temple");  // from the replay's own details
    // At least two, since the lobby is announced before the lookup ends and again afterwards; the
    // exact number is left open.
    EXPECT_GE(app->emitted().size(), 2U);
    EXPECT_EQ(app->emitted().back().name, "lobby-updated");
    EXPECT_EQ(ok("get_active_lobby"), lobby);

    const json::Value again = ok("retry_active_lobby");
    // The hash is compared and not the whole lobby: a retry looks the same match up again, but may
    // bring back other results.
    EXPECT_EQ(again.find("lobbyHash")->string(), lobby.find("lobbyHash")->string());
    EXPECT_EQ(again.find("source")->string(), "replay");

    // A custom match watched by an observer: its lobby file names eleven, the replay's details the
    // ten who played, and only they are scouted, five a team.
    const fs::path observed = documents_root() / "observed.StormReplay";
    test_support::write_file(
        observed, test_support::read_file(test_support::replay_dir() / "CustomBattlefieldofEternity1_65006.StormReplay"));
    const json::Value custom = ok("scout_recent_replay", json::Object{{"filePath", observed.string()}});
    std::array<int, 2> per_team{};
    // at() throws for a team other than 0 or 1, so an observer counted under a third team would
    // fail the test instead of writing past the array.
    for (const json::Value& p : custom.find("players")->array()) ++per_team.at(*p.find("team")->as_u64());
    EXPECT_EQ(per_team, (std::array<int, 2>{5, 5}));

    folders.has_documents = false;
    EXPECT_EQ(error("scout_recent_replay", no_path), "No replay directory configured");
}

TEST_F(CommandsTest, ScoutingTheLatestReplayTellsABadReplayFolderAsTheWatcherDoes) {
    // The replay folder set to a replay file (picked by mistake in place of its folder), and to a
    // folder that is gone: the refusal reads as the watcher's status, which the window shows
    // beside it. Opening the folder keeps its own refusal for a file.
    const fs::path file = h.dir.path() / "x.StormReplay";
    test_support::write_file(file, "x");
    const fs::path gone = h.dir.path() / "gone";
    struct Case {
        fs::path folder;
        std::string scout;
        std::string open;
    };
    // The gone folder reads the same from both commands; the file does not. Scouting says "Not a
    // folder", while opening says that the folder does not exist.
    const Case cases[] = {
        {file, "Not a folder: " + file.string(), "Replay folder does not exist: " + file.string()},
        {gone, "Replay folder does not exist: " + gone.string(), "Replay folder does not exist: " + gone.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.string());
        set_replay_directory(c.folder.string());
        EXPECT_EQ(error("scout_recent_replay", json::Object{{"filePath", nullptr}}), c.scout);
        EXPECT_EQ(error("open_replay_folder"), c.open);
    }
}

// ---------------------------------------------------------------------------------------------
// Updates

TEST_F(CommandsTest, UpdateCommandsReachTheUpdateManager) {
    // Asked before the manager is registered, which has to happen in the next statement and not in
    // the fixture for this check to mean anything.
    EXPECT_EQ(error("get_update_status"), "The uploader is still starting; try again in a moment");
    // The factory reads update_check each time it is called, not once here, which lets the failure
    // set at the end reach the last check.
    shell->manage(std::make_shared<desktop::UpdateManager>(
        h.clock, [this]() -> Result<std::shared_ptr<desktop::Updater>> {
            return std::shared_ptr<desktop::Updater>(std::make_shared<ScriptedUpdater>(update_check));
        }));
    EXPECT_EQ(json::write(ok("get_update_status")), R"({"status":"idle"})");
    EXPECT_EQ(error("install_update_now"), "No downloaded update is waiting to be installed");

    const std::uint64_t hour = 3'600'000;
    struct Case {
        json::Value args;
        std::uint64_t hours;
    };
    // Without hours, or with null, the delay is 24. Other values are held between 1 and 168: 0
    // becomes 1, and 1000 becomes 168, which is 168 times 3,600,000 or 604,800,000 ms after now.
    const std::vector<Case> cases{
        {json::Object{}, 24}, {json::Object{{"hours", nullptr}}, 24}, {json::Object{{"hours", 0}}, 1},
        {json::Object{{"hours", 168}}, 168}, {json::Object{{"hours", 1000}}, 168}, {json::Object{{"hours", 10}}, 10},
        {json::Object{{"hours", 1}}, 1},  // a later call replaces the end, also with an earlier one
    };
    for (const Case& c : cases) {
        // Emptied for each case, so the comparison below shows that one call emits exactly one
        // event.
        update_host->events.clear();
        // The harness clock stands still unless a test advances it, so the end time can be
        // compared exactly and not within a margin.
        const std::uint64_t now = h.clock->now_ms();
        const json::Value end = ok("postpone_update", c.args);
        EXPECT_EQ(*end.as_u64(), now + c.hours * hour) << json::write(c.args);
        EXPECT_EQ(update_host->events, std::vector<std::string>{"update-postponed " + json::write(end)});
    }

    const json::Value up_to_date = ok("check_for_updates");
    const std::string version(kProgramVersion);
    EXPECT_EQ(json::write(*up_to_date.find("phase")), R"({"status":"up-to-date","current":")" + version + R"("})");
    EXPECT_EQ(up_to_date.find("current_version")->string(), version);
    // Takes effect at the next check, because a new updater is made from it. The failure's text
    // reaches the page unchanged.
    update_check = Failure{"feed unreachable"};
    EXPECT_EQ(error("check_for_updates"), "feed unreachable");
}

// ---------------------------------------------------------------------------------------------
// Uploads

TEST_F(CommandsTest, ReplayFileChecks) {
    const fs::path dir = h.dir.path() / "files";
    const fs::path exact = dir / "exact.StormReplay";
    // 1,572,864 bytes are 1.5 times 1,048,576, so the sizes in the messages are counted in units
    // of 1024 times 1024.
    test_support::write_file(exact, std::string(1'572'864, 'r'));  // 1.5 MB
    test_support::write_file(dir / "notes.txt", "x");
    fs::create_directories(dir / "folder.StormReplay");
    struct Case {
        fs::path path;
        std::uint64_t max;
        std::string error;  // empty: passes
    };
    // A limit of 0 means none, and a file of exactly the limit passes. One byte less refuses it,
    // with both sizes rounded to 1.5 MB in the message. The folder with a replay's extension shows
    // that the name alone is not enough.
    const std::vector<Case> cases{
        {exact, 1'572'864, ""},
        {exact, 0, ""},
        {exact, 1'572'863, "File is too large (1.5 MB; limit 1.5 MB)"},
        {exact, 1'048'576, "File is too large (1.5 MB; limit 1.0 MB)"},
        {dir / "missing.StormReplay", 0, "Cannot open file: No such file or directory (os error 2)"},
        {dir / "notes.txt", 0, "Only .StormReplay files can be uploaded"},
        {dir / "folder.StormReplay", 0, "Not a file"},
    };
    for (const Case& c : cases) {
        const auto checked = commands::read_replay_file(c.path, c.max);
        if (c.error.empty()) {
            ASSERT_TRUE(checked.ok()) << checked.error();
            // On success the answer is the canonical path, not the one passed in, so different
            // ways of writing one file lead to the same value.
            EXPECT_EQ(checked.value(), fs::canonical(c.path));
        } else {
            ASSERT_FALSE(checked.ok()) << c.path;
            EXPECT_EQ(checked.error(), c.error) << c.path;
        }
    }
}

TEST_F(CommandsTest, UploadPathListsExpandedOncePerFileOldestFirst) {
    const fs::path dir = h.dir.path() / "u";
    test_support::write_file(dir / "b.StormReplay", "b");
    test_support::write_file(dir / "sub" / "a.StormReplay", "a");
    test_support::write_file(dir / "notes.txt", "x");
    fs::create_directories(dir / "empty");
    // Makes b clearly the older file, although a is named first below; the result has to follow
    // the file times and not the order of the list.
    fs::last_write_time(dir / "b.StormReplay", fs::file_time_type::clock::now() - std::chrono::hours{2});
    const std::string b = (dir / "b.StormReplay").string();
    const std::string a = (dir / "sub" / "a.StormReplay").string();

    // Five entries leave two files: b is named twice, once by way of `sub/..`, and the missing
    // file and notes.txt are dropped without an error because usable files remain.
    auto files = commands::collect_upload_paths({a, (dir / "sub" / ".." / "b.StormReplay").string(), b,
                                                 (dir / "missing.StormReplay").string(), (dir / "notes.txt").string()},
                                                0);
    ASSERT_TRUE(files.ok()) << files.error();
    ASSERT_EQ(files.value().size(), 2U);
    EXPECT_EQ(files.value()[0].path, fs::path(b));
    EXPECT_EQ(files.value()[1].path, fs::path(a));

    struct Case {
        std::vector<std::string> paths;
        std::string error;
    };
    // Errors appear only when nothing usable is left. A single entry gets its own reason, and
    // notes.txt named twice still counts as one entry. As soon as a folder is among several, the
    // message is the general one about the directory.
    const std::vector<Case> cases{
        {{}, "No files selected"},
        {{(dir / "empty").string()}, "No .StormReplay files found in directory"},
        {{(dir / "empty").string(), (dir / "notes.txt").string()}, "No .StormReplay files found in directory"},
        {{(dir / "notes.txt").string(), (dir / "notes.txt").string()}, "Only .StormReplay files can be uploaded"},
        {{(dir / "notes.txt").string()}, "Only .StormReplay files can be uploaded"},
        {{(dir / "missing.StormReplay").string()}, "Cannot open file: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        const auto result = commands::collect_upload_paths(c.paths, 0);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST_F(CommandsTest, SingleOutcomeCounters) {
    model::UploadResult r;
    // Sets one status in the shared result and gives the counters as JSON text. It reads the
    // context on each call, so the quota set further down changes the answer for the same kind of
    // status.
    const auto counters = [&](model::UploadStatus status) {
        r.tarvix_status = std::move(status);
        return json::write(scan::to_json(commands::summarize_single_result(r, *h.ctx)));
    };
    const std::string base = R"("processed":1,"total":1,)";
    EXPECT_EQ(counters(model::UploadStatus::queued("q")),
              "{" + base + R"("duplicates":0,"skipped":0,"uploaded":1,"errors":0,"quota_reached":false,"quota_deferred":0})");
    // A file that is already being uploaded counts as a duplicate: this call did not upload it,
    // and it did not fail either.
    EXPECT_EQ(counters(model::UploadStatus::in_flight()),
              "{" + base + R"("duplicates":1,"skipped":0,"uploaded":0,"errors":0,"quota_reached":false,"quota_deferred":0})");
    EXPECT_EQ(counters(model::UploadStatus::skipped(model::SkipReason::Brawl)),
              "{" + base + R"("duplicates":0,"skipped":1,"uploaded":0,"errors":0,"quota_reached":false,"quota_deferred":0})");
    // Without a daily quota in force, being rate limited is an ordinary error. The last case of
    // this test has the same status and gives a different count.
    EXPECT_EQ(counters(model::UploadStatus::rate_limited("slow down")),
              "{" + base + R"("duplicates":0,"skipped":0,"uploaded":0,"errors":1,"quota_reached":false,"quota_deferred":0})");
    EXPECT_EQ(counters(model::UploadStatus::unreadable("bad")),
              "{" + base + R"("duplicates":0,"skipped":0,"uploaded":0,"errors":1,"quota_reached":false,"quota_deferred":0})");
    const std::uint64_t reset = h.clock->now_ms() + 3'600'000;
    (void)pipeline::daily_quota_set(*h.ctx, "Daily limit reached", false, reset);
    // With the quota in force the file is deferred and not failed: errors stays 0, quota_deferred
    // is 1, and two further members tell when the quota ends and why. Those members are absent in
    // the cases above.
    EXPECT_EQ(counters(model::UploadStatus::rate_limited("quota")),
              "{" + base + R"("duplicates":0,"skipped":0,"uploaded":0,"errors":0,"quota_reached":true,"quota_deferred":1,)" +
                  R"("quota_reset_at_ms":)" + std::to_string(reset) + R"(,"quota_message":"Daily limit reached"})");
}

TEST_F(CommandsTest, UploadPathsSingleFileAndScanRoads) {
    h.service.script("POST", "/api/upload-replay/check-hashes", {fake_service::Answer{200, kNothingKnown}});
    h.service.script("POST", "/api/upload-replay", {fake_service::Answer{200, kQueued}});
    (void)pipeline::daily_quota_set(*h.ctx, "Daily limit", false, h.clock->now_ms() + 60'000);
    // An empty list is refused, but only after the daily quota has been lifted: the user's wish to
    // upload counts even when no file came with it.
    EXPECT_EQ(error("upload_paths", json::Object{{"paths", json::Array{}}}), "No files selected");
    EXPECT_FALSE(pipeline::daily_quota_now(*h.ctx));  // lifted all the same

    const fs::path one = h.copy_sample("HanamuraSL1_89566.StormReplay", in_toon(kToon, "one.StormReplay"));
    const json::Value single = ok("upload_paths", json::Object{{"paths", json::Array{one.string()}}});
    EXPECT_EQ(json::write(single),
              R"({"processed":1,"total":1,"duplicates":0,"skipped":0,"uploaded":1,"errors":0,"quota_reached":false,"quota_deferred":0})");
    // A single file takes the direct way and reports no scan progress; its counters come in the
    // reply itself.
    EXPECT_EQ(h.events->count("scan-progress"), 0U);

    const fs::path two = h.copy_sample("VolskayaFoundry1_77548.StormReplay", in_toon(kToon, "two.StormReplay"));
    const json::Value both = ok("upload_paths", json::Object{{"paths", json::Array{(h.replays / "gone.StormReplay").string(),
                                                                                   one.string(), two.string()}}});
    // The file that is gone is dropped before counting, so the total is 2 and not 3, and it does
    // not appear as an error.
    EXPECT_EQ(*both.find("total")->as_u64(), 2U);
    EXPECT_EQ(*both.find("duplicates")->as_u64(), 1U);  // `one` is settled already
    EXPECT_EQ(*both.find("uploaded")->as_u64(), 1U);
    EXPECT_GE(h.events->count("scan-complete"), 1U);
    // The state's busy count must be back at 0 once the reply is there, on the single-file way as
    // well as on the scan's.
    EXPECT_EQ(state->busy(), 0U);
}

// A replay named in Latin-1 (an old archive, a network share) in a folder that is dropped or
// chosen: the page can only name the folder, the command finds the file and uploads it, and what
// the page then hears of it (answer, events, history) is text it can take.
TEST_F(CommandsTest, UploadPathsTakesAReplayWhoseNameIsNotUtf8) {
    h.service.script("POST", "/api/upload-replay/check-hashes", {fake_service::Answer{200, kNothingKnown}});
    h.service.script("POST", "/api/upload-replay", {fake_service::Answer{200, kQueued}});
    // The byte E9 is an e with an acute accent in Latin-1. Followed by a dot it is not valid
    // UTF-8, so this name cannot be carried in JSON as it stands.
    const fs::path latin1 = h.copy_sample("HanamuraSL1_89566.StormReplay", in_toon(kToon, "caf\xE9.StormReplay"));
    const fs::path good = h.copy_sample("VolskayaFoundry1_77548.StormReplay", in_toon(kToon, "good.StormReplay"));

    // Calls the function directly with the raw name, since a page could not send it; the JSON way
    // is tested below through the folder's name.
    const auto collected = commands::collect_upload_paths({latin1.string(), good.string()}, 0);
    ASSERT_TRUE(collected.ok()) << collected.error();
    EXPECT_EQ(collected.value().size(), 2U);

    // The parent folder holds both files and its own name is plain text. A total of 2 shows that
    // the file with the odd name was found, and uploaded 2 that its path stayed usable down to the
    // upload.
    const json::Value answer = ok("upload_paths", json::Object{{"paths", json::Array{latin1.parent_path().string()}}});
    EXPECT_EQ(*answer.find("total")->as_u64(), 2U) << json::write(answer);
    EXPECT_EQ(*answer.find("uploaded")->as_u64(), 2U) << json::write(answer);
    for (const auto& [name, payload] : h.events->all()) {
        EXPECT_TRUE(util::is_valid_utf8(json::write(payload))) << name;
    }
    const json::Value history =
        ok("get_upload_history", json::Object{{"query", json::Object{{"offset", 0}, {"limit", 20}, {"tab", "all"}}}});
    const std::string listed = json::write(history);
    EXPECT_TRUE(util::is_valid_utf8(listed));
    // Each byte that cannot be read becomes U+FFFD in the listed name. This is for display: the
    // listed text no longer names the file on disk.
    EXPECT_NE(listed.find("\"file_name\":\"caf\uFFFD.StormReplay\""), std::string::npos) << listed;
}

TEST_F(CommandsTest, ManualUploadOfFilesAndFolders) {
    h.service.script("POST", "/api/upload-replay/check-hashes", {fake_service::Answer{200, kNothingKnown}});
    h.service.script("POST", "/api/upload-replay", {fake_service::Answer{200, kQueued}});
    EXPECT_EQ(error("manual_upload", json::Object{{"filePath", (h.dir.path() / "nope").string()}}),
              "File or directory does not exist");
    test_support::write_file(h.dir.path() / "notes.txt", "x");
    EXPECT_EQ(error("manual_upload", json::Object{{"filePath", (h.dir.path() / "notes.txt").string()}}),
              "Only .StormReplay files can be uploaded");
    fs::create_directories(h.dir.path() / "empty");
    // The same words as upload_paths uses for an empty folder, whereas a missing path has a
    // message of its own here that covers both files and folders.
    EXPECT_EQ(error("manual_upload", json::Object{{"filePath", (h.dir.path() / "empty").string()}}),
              "No .StormReplay files found in directory");

    const fs::path one = h.copy_sample("HanamuraSL1_89566.StormReplay", in_toon(kToon, "one.StormReplay"));
    const json::Value entries = ok("manual_upload", json::Object{{"filePath", one.string()}});
    ASSERT_EQ(entries.array().size(), 1U);
    EXPECT_EQ(entries.array()[0].find("file_name")->string(), "one.StormReplay");
    // One file answers with its own entry and its real status, unlike the folder below, whose
    // files are summed up in one entry.
    EXPECT_EQ(entries.array()[0].find("tarvix_status")->find("type")->string(), "Queued");

    // A folder whose only replay is settled: one summary entry.
    const json::Value summary = ok("manual_upload", json::Object{{"filePath", h.replays.string()}});
    ASSERT_EQ(summary.array().size(), 1U);
    // The summary puts the number of replays where a file name would stand, and the wording stays
    // plural for 1. batch_mode tells the page that this entry is no single file, which is also why
    // its hash is empty.
    EXPECT_EQ(summary.array()[0].find("file_name")->string(), "1 replays");
    // The folder's replay was uploaded just before, so the batch has nothing but a duplicate to
    // report and the summary takes that status.
    EXPECT_EQ(json::write(*summary.array()[0].find("tarvix_status")), R"({"type":"Duplicate"})");
    EXPECT_TRUE(summary.array()[0].find("batch_mode")->as_bool());
    EXPECT_EQ(summary.array()[0].find("file_hash")->string(), "");
    EXPECT_EQ(state->busy(), 0U);
}

}  // namespace
