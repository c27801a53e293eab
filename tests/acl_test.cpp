// Which commands the page may invoke, and how a page call is routed and answered.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "program_version.hpp"
#include "window/acl.hpp"
#include "window/services.hpp"

namespace {

using namespace tarvix_uploader_lib;
using window::PageOrigin;

// Follows a page call in two stages: the decision functions on their own (grant table, key split,
// glob match, opener scope), then whole calls sent through route_page_call with the permissions of
// a generated context. The routed calls use ShellServices with a null window, while recording
// fakes show what would have reached the desktop. Access is checked before the program handler
// runs, and the outcome comes back through the call's reply as an ok flag and a JSON value. The
// helpers capture a local answer by reference, so a reply has to arrive before the helper returns.
struct AccessCase {
    std::string command;
    std::string label;
    PageOrigin origin;
    // When false, the loop also fixes the exact refusal text, built from the command of this row.
    bool allowed;
};

TEST(CommandAccess, GrantsOnlyWhatThePageUsesToTheLocalMainWindow) {
    const auto table = window::CommandAccessTable::main_window();
    const std::vector<AccessCase> cases = {
        // The service commands the page calls.
        {"plugin:event|listen", "main", PageOrigin::Local, true},
        {"plugin:event|unlisten", "main", PageOrigin::Local, true},
        {"plugin:app|version", "main", PageOrigin::Local, true},
        {"plugin:opener|open_url", "main", PageOrigin::Local, true},
        {"plugin:dialog|open", "main", PageOrigin::Local, true},
        {"plugin:notification|notify", "main", PageOrigin::Local, true},
        {"plugin:notification|request_permission", "main", PageOrigin::Local, true},
        {"plugin:notification|is_permission_granted", "main", PageOrigin::Local, true},
        {"plugin:tray|get_by_id", "main", PageOrigin::Local, true},
        // Program commands pass without a lookup, also names no handler knows.
        {"get_config", "main", PageOrigin::Local, true},
        {"no_such_command", "main", PageOrigin::Local, true},
        // Window, webview and other service commands the page never calls are not granted.
        {"plugin:window|set_title", "main", PageOrigin::Local, false},
        {"plugin:window|title", "main", PageOrigin::Local, false},
        {"plugin:webview|create_webview_window", "main", PageOrigin::Local, false},
        {"plugin:opener|open_path", "main", PageOrigin::Local, false},
        {"plugin:dialog|ask", "main", PageOrigin::Local, false},
        {"plugin:dialog|confirm", "main", PageOrigin::Local, false},
        {"plugin:store|set", "main", PageOrigin::Local, false},
        {"plugin:tray|new", "main", PageOrigin::Local, false},
        {"plugin:tray|set_tooltip", "main", PageOrigin::Local, false},
        // Exact keys only.
        {"plugin:core:app|version", "main", PageOrigin::Local, false},
        {"plugin:App|version", "main", PageOrigin::Local, false},
        {"plugin:app|version|extra", "main", PageOrigin::Local, false},
        {"plugin:app|version ", "main", PageOrigin::Local, false},
        // Only the window "main".
        {"plugin:app|version", "other", PageOrigin::Local, false},
        {"plugin:app|version", "main2", PageOrigin::Local, false},
        {"plugin:app|version", "", PageOrigin::Local, false},
        // A remote page gets nothing, not even the program's commands.
        {"plugin:app|version", "main", PageOrigin::Remote, false},
        {"get_config", "main", PageOrigin::Remote, false},
    };
    for (const AccessCase& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.label);
        // An empty result means the call may go on; otherwise it holds the text for the page.
        const auto refusal = window::check_command_access(table, c.command, c.label, c.origin);
        if (c.allowed) {
            EXPECT_FALSE(refusal.has_value());
        } else {
            // ASSERT, because the next line dereferences the optional. It ends the whole test, so
            // the rows after a missing refusal are not checked.
            ASSERT_TRUE(refusal.has_value());
            EXPECT_EQ(*refusal, "Command " + c.command + " not allowed by ACL");
        }
    }
}

TEST(CommandAccess, GrantTableIsSortedAndEveryGrantNamesTheMainWindow) {
    const auto table = window::CommandAccessTable::main_window();
    // The nine grants are the nine allowed plugin rows of the test above; a new grant needs a new
    // count here and a row there.
    ASSERT_EQ(table.grants().size(), 9u);
    for (std::size_t i = 0; i < table.grants().size(); ++i) {
        EXPECT_EQ(table.grants()[i].window_pattern, "main");
        // Compares addresses: find has to return the table's own entry for the key, not an equal
        // one elsewhere.
        EXPECT_EQ(table.find(table.grants()[i].key), &table.grants()[i]);
        if (i > 0) {
            // Strictly less, so two grants with the same key fail here as well as a wrong order.
            EXPECT_LT(table.grants()[i - 1].key, table.grants()[i].key);
        }
    }
}

TEST(CommandAccess, CommandKeysSplitIntoServiceAndCommand) {
    auto split = window::split_command_key("plugin:event|listen");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->service, "event");
    EXPECT_EQ(split->command, "listen");
    // The third part is dropped: service a, command b. Split this way, plugin:app|version|extra
    // would look like the granted plugin:app|version, yet the access test expects a refusal, so
    // access must not be decided on the split alone.
    split = window::split_command_key("plugin:a|b|c");
    ASSERT_TRUE(split);
    EXPECT_EQ(split->command, "b");
    // Both failing forms lack a piece: the first has no plugin: prefix, the second has the prefix
    // but no bar.
    EXPECT_FALSE(window::split_command_key("get_config"));
    EXPECT_FALSE(window::split_command_key("plugin:event"));
}

TEST(CommandAccess, GlobsAndOpenerScope) {
    struct GlobCase {
        const char* pattern;
        const char* text;
        bool match;
    };
    for (const GlobCase& c : std::vector<GlobCase>{{"main", "main", true},
                                                   {"main", "Main", false},
                                                   {"main", "main2", false},
                                                   {"*", "", true},
                                                   {"https://*", "https://", true},
                                                   {"a*b*c", "aXXbYYc", true},
                                                   {"a*b*c", "aXXbYY", false},
                                                   {"*.json", "x.json.bak", false}}) {
        EXPECT_EQ(window::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    const auto table = window::CommandAccessTable::main_window();
    for (const char* ok : {"https://www.tarvix.gg/replays/abc", "http://example.org", "mailto:a@b.c", "tel:+1"}) {
        EXPECT_TRUE(window::opener_scope_allows(table, ok)) << ok;
    }
    for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://x", "ftp://x", "tarvix://localhost/"}) {
        EXPECT_FALSE(window::opener_scope_allows(table, refused)) << refused;
    }
}

// Notes each url and opens nothing, so a refused url shows up as one missing from the list.
class FakeOpener final : public platform::Opener {
public:
    std::vector<std::string> opened;
    std::string open_url(std::string_view url) override {
        // Makes an owned string, since the view need not outlive the call while the test reads the
        // list later.
        opened.emplace_back(url);
        return {};
    }
    // The access table refuses plugin:opener|open_path, so the page calls in these tests do not
    // get here.
    std::string open_path(const std::filesystem::path&) override { return "not used"; }
};

class FakeNotifications final : public platform::Notifications {
public:
    std::vector<std::pair<std::string, std::string>> shown;
    bool show(std::string_view title, std::string_view body) override {
        // The pair is built in place because a string is made from a string_view only explicitly;
        // push_back with a braced pair would not compile.
        shown.emplace_back(title, body);
        return true;
    }
};

struct Answer {
    // Tells a call that got no reply from one that got a failing reply; both have ok false.
    bool settled = false;
    bool ok = false;
    // The result of a successful call, or the error text as a JSON string when ok is false.
    json::Value value;
};

/// Routes calls from the local page of "main" through the real services (without a window).
class RouteTest : public ::testing::Test {
protected:
    // Has to stay above services: members are built in the order they are declared, and services
    // takes the context and both fakes in its initializer.
    window::ApplicationContext context = window::build_generated_context(window::embedded_assets());
    std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
    std::shared_ptr<FakeNotifications> notifications = std::make_shared<FakeNotifications>();
    // Null stands for the absent window. No tray lookup is passed either, which the tray test uses
    // as the desktop without a tray.
    window::ShellServices services{context, nullptr, opener, notifications};
    // Filled by the handler in call() just for commands it accepts, so its size shows whether a
    // refused call got as far as the program.
    std::vector<std::string> program_calls;

    // Sends one call from the window main and returns its answer; fails the test when the reply
    // comes twice or not at all.
    Answer call(const std::string& command, json::Value args = json::Object{}, PageOrigin origin = PageOrigin::Local) {
        Answer answer;
        window::PageCall c;
        c.command = command;
        c.args = std::move(args);
        c.origin = origin;
        c.window_label = "main";
        c.reply = [&answer](bool ok, json::Value v) {
            // On the first reply settled is still false; the assignment below sets it, so a second
            // reply fails here.
            EXPECT_FALSE(answer.settled) << "answered twice";
            answer = Answer{true, ok, std::move(v)};
        };
        // The call is moved away here, so the check after it reads the command parameter and not
        // c.command.
        window::route_page_call(std::move(c), context.permissions, services, [this](window::PageCall& pc) {
            // False means the command is not the program's, and the router then answers that it
            // was not found; true means this handler has replied itself.
            if (pc.command != "get_config") return false;
            program_calls.push_back(pc.command);
            pc.reply(true, json::Object{{"replay_directory", nullptr}});
            return true;
        });
        EXPECT_TRUE(answer.settled) << command;
        return answer;
    }
};

TEST_F(RouteTest, RefusedUnknownAndProgramCommandsGetTheirAnswers) {
    Answer refused = call("plugin:window|set_title", json::Object{{"value", "x"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value.string(), "Command plugin:window|set_title not allowed by ACL");

    // Gets past the access check, which lets names without the plugin: prefix through from the
    // local page, and fails only once the handler turns it down.
    Answer unknown = call("no_such_command");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value.string(), "Command no_such_command not found");

    Answer config = call("get_config");
    EXPECT_TRUE(config.ok);
    EXPECT_EQ(program_calls, std::vector<std::string>{"get_config"});

    Answer remote = call("get_config", json::Object{}, PageOrigin::Remote);
    EXPECT_FALSE(remote.ok);
    EXPECT_EQ(remote.value.string(), "Command get_config not allowed by ACL");
    // Still one entry, from the local call before: the remote call was refused without running the
    // handler.
    EXPECT_EQ(program_calls.size(), 1u);
}

TEST_F(RouteTest, ServiceCommandsAnswerAsThePageExpects) {
    EXPECT_EQ(call("plugin:app|version").value.string(), tarvix_uploader_lib::kProgramVersion);

    // Two listeners on one event, the first with a target and the second without; both are
    // accepted and have to get different ids.
    Answer first = call("plugin:event|listen", json::Object{{"event", "config-changed"}, {"target", json::Object{{"kind", "Any"}}}, {"handler", 7}});
    Answer second = call("plugin:event|listen", json::Object{{"event", "config-changed"}, {"handler", 8}});
    ASSERT_TRUE(first.ok && second.ok);
    EXPECT_NE(first.value.as_u64(), second.value.as_u64());
    // The id from listen goes back under the key eventId to end that listener.
    EXPECT_TRUE(call("plugin:event|unlisten", json::Object{{"event", "config-changed"}, {"eventId", first.value}}).ok);
    Answer bad = call("plugin:event|listen", json::Object{{"handler", 1}});
    EXPECT_FALSE(bad.ok);
    // The text names the bare command listen, not the full plugin:event|listen key as the access
    // refusals do.
    EXPECT_EQ(bad.value.string(), "invalid args `event` for command `listen`: expected an event name");

    EXPECT_TRUE(call("plugin:opener|open_url", json::Object{{"url", "https://www.tarvix.gg/analytics"}}).ok);
    // A second barrier behind the access table: the command is granted, but this url is outside
    // the opener scope.
    Answer file = call("plugin:opener|open_url", json::Object{{"url", "file:///etc/passwd"}});
    EXPECT_FALSE(file.ok);
    EXPECT_EQ(file.value.string(), "Not allowed to open url file:///etc/passwd");
    Answer cut = call("plugin:opener|open_url", json::Object{{"url", std::string("https://a\nb")}});
    EXPECT_FALSE(cut.ok);
    // Neither refused url reached the opener.
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://www.tarvix.gg/analytics"});

    // The two permission commands answer in different forms: this one a JSON boolean, the next one
    // a text.
    EXPECT_EQ(call("plugin:notification|is_permission_granted").value, json::Value(true));
    EXPECT_EQ(call("plugin:notification|request_permission").value.string(), "granted");
    EXPECT_TRUE(call("plugin:notification|notify",
                     json::Object{{"options", json::Object{{"title", "Uploaded"}, {"body", "<b>map</b>"}}}})
                    .ok);
    ASSERT_EQ(notifications->shown.size(), 1u);
    EXPECT_EQ(notifications->shown[0].second, "<b>map</b>");  // plain text, handed on as it is
}

// The page asks whether closing the window can hide it to a tray: the tray's id when the icon
// exists, null when the desktop has none (or for another id); the answer may come later.
TEST_F(RouteTest, TrayLookupAnswersTheIdOnlyWhileTheTrayExists) {
    EXPECT_EQ(call("plugin:tray|get_by_id", json::Object{{"id", "tarvix-uploader"}}).value, json::Value());

    bool exists = true;
    // Lookups are parked here instead of answered at once, so route_page_call returns while the
    // page's answer is still open.
    std::vector<std::function<void(bool)>> pending;
    window::ShellServices with_tray{context, nullptr, opener, notifications,
                                    [&](std::function<void(bool)> answer) { pending.push_back(std::move(answer)); }};
    auto ask = [&](json::Value args) {
        Answer answer;
        window::PageCall c{"plugin:tray|get_by_id", std::move(args), PageOrigin::Local, "main",
                           [&answer](bool ok, json::Value v) { answer = Answer{true, ok, std::move(v)}; }};
        // No program handler is passed, as the command belongs to a service.
        window::route_page_call(std::move(c), context.permissions, with_tray, {});
        // Runs the parked lookups while answer is still alive, since the reply writes into it. The
        // exchange empties pending, so the next ask starts with none left over; exists is read
        // now, not when the lookup was made.
        for (auto& p : std::exchange(pending, {})) p(exists);
        return answer;
    };
    Answer found = ask(json::Object{{"id", "tarvix-uploader"}});
    EXPECT_TRUE(found.ok);
    EXPECT_EQ(found.value.string(), "tarvix-uploader");
    EXPECT_EQ(ask(json::Object{{"id", "other"}}).value, json::Value());
    exists = false;
    EXPECT_EQ(ask(json::Object{{"id", "tarvix-uploader"}}).value, json::Value());
    // A missing id is an error, unlike an unknown id, which yields null.
    Answer bad = ask(json::Object{});
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value.string(), "invalid args `id` for command `get_by_id`: expected a text");
}

}  // namespace
