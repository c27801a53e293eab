// The shell core: held values, the one-shot reply, the order of setup, calls and exit, event
// delivery, over the headless front end and a recording one.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/window.hpp"
#include "shell/shell.hpp"

namespace shell = tarvix_uploader_lib::shell;
using shell::ReplyKind;

namespace {

// Holds the last reply a test callback received. The count shows a command answered twice, which
// the kind and value alone would hide, and stays 0 if no reply came.
struct Reply {
    ReplyKind kind = ReplyKind::Success;
    json::Value value;
    int count = 0;
};

/// A front end that records what reaches the page and runs the plain queue loop.
class RecordingFrontend final : public shell::Frontend {
public:
    // The log is shared because the front end is moved into the shell: the test keeps its own
    // handle and can still read what detach wrote.
    explicit RecordingFrontend(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
    std::string_view name() const override { return "recording"; }
    shell::MainLoop& main_loop() override { return *loop_; }
    void attach(shell::Shell&) override { log_->push_back("attach"); }
    void detach() override { log_->push_back("detach"); }
    tarvix_uploader_lib::platform::Window* main_window() override { return nullptr; }
    void emit(std::string_view event, const json::Value& payload) override {
        // The "page " prefix keeps events sent to the page apart from the other log entries, and
        // an empty payload is written as "null".
        log_->push_back("page " + std::string(event) + " " + json::write(payload));
    }

private:
    std::shared_ptr<std::vector<std::string>> log_;
    std::unique_ptr<shell::MainLoop> loop_ = shell::make_queue_main_loop();
};

// Logs its own destruction, so a test can see when a held value is let go. The declared destructor
// suppresses the implicit move, so make_shared copies the temporary and both copies log a release.
// With a move constructor the temporary's log pointer would be null when its destructor uses it.
struct Marker {
    std::shared_ptr<std::vector<std::string>> log;
    std::string name;
    ~Marker() { log->push_back("release " + name); }
};
// Adds nothing but a type of its own, which is what held values are told apart by.
struct OtherMarker : Marker {};

}  // namespace

TEST(HeldValues, OneValuePerTypeFirstKeptMissingNamed) {
    auto log = std::make_shared<std::vector<std::string>>();
    shell::HeldValues held;
    EXPECT_EQ(held.try_state<Marker>(), nullptr);
    try {
        (void)held.state<Marker>();
        FAIL() << "no MissingState";
    } catch (const shell::MissingState& e) {
        // Only the type's name must appear in the message; the rest of the wording is left open.
        EXPECT_NE(std::string(e.what()).find("Marker"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(held.manage(std::make_shared<Marker>(Marker{log, "first"})));
    log->clear();  // the temporaries above
    EXPECT_FALSE(held.manage(std::make_shared<Marker>(Marker{log, "second"})));
    EXPECT_FALSE(held.manage<Marker>(nullptr));
    EXPECT_EQ(held.state<Marker>().name, "first");
    // Accepted although a Marker is already held: a derived type counts as a separate entry. The
    // object is built in place, so no temporary adds a release entry.
    EXPECT_TRUE(held.manage(std::shared_ptr<OtherMarker>(new OtherMarker{{log, "other"}})));
    // The dropped second value is gone (twice: the temporary and the shared copy); release order
    // is the reverse of registration.
    log->clear();
    // Releasing in reverse lets a later value use an earlier one until its own end; "other" was
    // registered after "first", so it goes first.
    held.clear();
    EXPECT_EQ(*log, (std::vector<std::string>{"release other", "release first"}));
    EXPECT_FALSE(held.holds<Marker>());
}

TEST(Resolver, FirstReplyWinsAndAnUnsettledDropRejects) {
    auto reply = std::make_shared<Reply>();
    // The reply is captured as a shared pointer by value, so each copy of this callback held by a
    // resolver writes to the same Reply.
    auto deliver = [reply](ReplyKind kind, json::Value value) {
        reply->kind = kind;
        reply->value = std::move(value);
        ++reply->count;
    };
    {
        shell::Resolver r("get_config", deliver);
        // Copies share one settled state: resolving through the copy settles r too, so the later
        // rejection is dropped. When both leave the block the count is still 1, so destroying a
        // settled resolver sends nothing.
        shell::Resolver copy = r;
        copy.resolve(json::Value(5));
        r.reject_message("late");
        EXPECT_TRUE(r.settled());
    }
    EXPECT_EQ(reply->count, 1);
    EXPECT_EQ(reply->kind, ReplyKind::Success);
    EXPECT_EQ(reply->value, json::Value(5));

    *reply = Reply{};
    { shell::Resolver dropped("scan_directory", deliver); }
    // The only resolver for this command was destroyed unsettled, which sends one error naming the
    // command, so a caller is not left waiting.
    EXPECT_EQ(reply->count, 1);
    EXPECT_EQ(reply->kind, ReplyKind::Error);
    EXPECT_EQ(reply->value, json::Value("Command scan_directory ended without a reply"));
}

TEST(Shell, SetupRunsFirstThenCallsThenExitHooksInReverseThenDetachAndRelease) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto sh = shell::Shell::create(std::make_unique<RecordingFrontend>(log));
    sh->manage(std::make_shared<Marker>(Marker{log, "state"}));
    // Drops the release entry written by the temporary Marker, so the log starts with what run
    // does.
    log->clear();
    // A call posted before run waits for the setup hook.
    sh->post([&] {
        sh->invoke("get_config", json::Object{}, [&](ReplyKind kind, json::Value v) {
            log->push_back(std::string(kind == ReplyKind::Success ? "ok " : "err ") + json::write(v));
        });
        // Asked for straight after the call, yet "ok true" stands before the exit hooks in the
        // expected log: the reply is delivered before the shell winds down.
        sh->exit(7);
    });
    sh->set_setup_hook([&](shell::Shell& s) {
        // setup_done must still be false inside the hook; it turns true only after the hook has
        // run, otherwise "setup late" is logged.
        log->push_back(s.setup_done() ? "setup late" : "setup");
        EXPECT_TRUE(s.on_main_thread());
    });
    // The shell is captured by reference. A shared pointer stored in the shell's own handler would
    // make it own itself and never be released.
    sh->set_command_handler([&](shell::Invocation inv) {
        EXPECT_EQ(inv.shell.get(), sh.get());
        EXPECT_EQ(inv.window_label, "main");
        // Returning false tells the shell that the command is unknown here, and the shell then
        // sends the rejection itself.
        if (inv.command != "get_config") return false;
        inv.resolver.resolve(json::Value(true));
        return true;
    });
    // The trailing digit is the bool as a number: "1" means the held Marker is still there while
    // exit hooks run.
    sh->add_exit_hook([&](shell::Shell& s) { log->push_back("exit hook 1 " + std::to_string(s.held().holds<Marker>())); });
    sh->add_exit_hook([&](shell::Shell&) { log->push_back("exit hook 2"); });
    EXPECT_EQ(sh->run(), 7);
    // "release state" comes last and is already logged when run returns, although the test still
    // owns the shell. Held values therefore outlive the exit hooks and the detach.
    EXPECT_EQ(*log, (std::vector<std::string>{"attach", "setup", "ok true", "exit hook 2", "exit hook 1 1",
                                              "detach", "release state"}));
    // A shell runs once; a second run throws instead of starting again with its values released.
    EXPECT_THROW(sh->run(), std::logic_error);
}

// The shell is never run here: each invoke replies before it returns, so the reply can be checked
// on the next line.
TEST(Shell, UnknownNamesAndFailingHandlersAreRejectedWithTheirName) {
    auto sh = shell::Shell::create(shell::make_headless_frontend());
    Reply reply;
    auto deliver = [&](ReplyKind kind, json::Value v) {
        reply.kind = kind;
        reply.value = std::move(v);
        ++reply.count;
    };
    // No handler at all.
    sh->invoke("get_config", json::Object{}, deliver);
    EXPECT_EQ(reply.value, json::Value("Command get_config not found"));
    sh->set_command_handler([](shell::Invocation inv) {
        if (inv.command == "boom") throw std::runtime_error("bad state");
        return false;
    });
    // The rejection repeats the name exactly as it was sent, capitals included.
    sh->invoke("Get_Config", json::Object{}, deliver);
    EXPECT_EQ(reply.kind, ReplyKind::Error);
    EXPECT_EQ(reply.value, json::Value("Command Get_Config not found"));
    sh->invoke("boom", json::Object{}, deliver);
    // An exception from the handler becomes a rejection made of the command's name and the
    // exception's text.
    EXPECT_EQ(reply.value, json::Value("Command boom failed: bad state"));
    // Three calls gave three replies, so neither a false return nor a throw leads to a second
    // reply when the invocation's resolver is dropped.
    EXPECT_EQ(reply.count, 3);
}

TEST(Shell, EventsReachThePageAndTheListenersOfTheirName) {
    auto log = std::make_shared<std::vector<std::string>>();
    auto sh = shell::Shell::create(std::make_unique<RecordingFrontend>(log));
    std::vector<std::string> heard;
    const auto one = sh->listen("history-changed", [&](std::string_view e, const json::Value&) {
        heard.push_back("one " + std::string(e));
    });
    // An empty name subscribes to events of every name.
    sh->listen("", [&](std::string_view e, const json::Value&) { heard.push_back("all " + std::string(e)); });
    sh->listen("boom", [](std::string_view, const json::Value&) { throw std::runtime_error("listener"); });
    sh->emit("history-changed", json::Value());
    sh->unlisten(one);
    sh->emit("history-changed", json::Value());
    sh->emit("boom", json::Value(1));  // a failing listener is skipped, nothing escapes
    EXPECT_EQ(*log, (std::vector<std::string>{"page history-changed null", "page history-changed null", "page boom 1"}));
    // The first emit reaches both listeners, the second only the catch-all because "one" was
    // removed, and "boom" reaches the catch-all beside the listener that throws.
    EXPECT_EQ(heard, (std::vector<std::string>{"one history-changed", "all history-changed", "all history-changed",
                                               "all boom"}));
}

TEST(Shell, ShowRequestFromAnotherThreadRunsOnTheMainThread) {
    auto sh = shell::Shell::create(shell::make_headless_frontend());
    // Atomic because a wrongly routed request would run the handler on the requesting thread.
    std::atomic<bool> on_main{false};
    std::vector<std::string> got;
    sh->set_show_request_handler([&](shell::Shell& s, const std::vector<std::string>& args, const std::filesystem::path&) {
        on_main = s.on_main_thread();
        got = args;
        s.exit(0);
    });
    sh->set_setup_hook([&](shell::Shell& s) {
        // The loop ends through the exit in the request's handler, so a request that got lost
        // would show up as a hanging test, not as a failed check.
        std::thread([&s] { s.request_show({"tarvix-uploader", "--autostart"}, "/tmp"); }).detach();
    });
    EXPECT_EQ(sh->run(), 0);
    EXPECT_TRUE(on_main);
    EXPECT_EQ(got, (std::vector<std::string>{"tarvix-uploader", "--autostart"}));
}

TEST(Shell, FailingSetupEndsTheLoopWithCodeOne) {
    auto sh = shell::Shell::create(shell::make_headless_frontend());
    sh->set_setup_hook([](shell::Shell&) { throw std::runtime_error("no settings"); });
    // The exception does not leave run; it is turned into exit code 1.
    EXPECT_EQ(sh->run(), 1);
}
