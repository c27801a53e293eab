// One drag of files over the window, signal by signal, as the page sees it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/unicode.hpp"
#include "window/drop_tracker.hpp"
#include "window/main_window.hpp"

namespace {

using namespace tarvix_uploader_lib;
using window::DragStep;
using window::DropTracker;

std::vector<std::string> names(const DragStep& step) {
    std::vector<std::string> out;
    for (const auto& e : step.events) out.emplace_back(e.name);
    return out;
}

const std::vector<std::string> kFiles{"/r/a.StormReplay", "/r/b"};

TEST(DropTracker, EnterOverThenDropAnnouncesEachOnceWithPathsAndPositions) {
    DropTracker drag;
    DragStep step = drag.motion(10, 20);
    EXPECT_TRUE(step.request_paths);
    EXPECT_TRUE(step.events.empty());  // nothing to say before the files are known

    step = drag.paths(kFiles, 12, 22);
    ASSERT_EQ(names(step), std::vector<std::string>{"tarvix://drag-enter"});
    EXPECT_EQ(json::write(step.events[0].payload),
              R"({"paths":["/r/a.StormReplay","/r/b"],"position":{"x":12,"y":22}})");

    step = drag.motion(30, 40);
    EXPECT_FALSE(step.request_paths);
    ASSERT_EQ(names(step), std::vector<std::string>{"tarvix://drag-over"});
    EXPECT_EQ(json::write(step.events[0].payload), R"({"position":{"x":30,"y":40}})");

    // The toolkit says "leave" right before the drop: it must not reach the page.
    step = drag.leave();
    EXPECT_TRUE(step.defer_leave);
    EXPECT_TRUE(step.events.empty());
    step = drag.drop(31, 41);
    EXPECT_TRUE(step.cancel_leave);
    EXPECT_TRUE(step.finish);
    ASSERT_EQ(names(step), std::vector<std::string>{"tarvix://drag-drop"});
    EXPECT_EQ(json::write(step.events[0].payload),
              R"({"paths":["/r/a.StormReplay","/r/b"],"position":{"x":31,"y":41}})");
    EXPECT_FALSE(drag.active());
    EXPECT_TRUE(drag.leave_elapsed().events.empty());
}

TEST(DropTracker, LeaveWithoutDropIsAnnouncedOnceAndStartsAfresh) {
    DropTracker drag;
    (void)drag.motion(1, 1);
    (void)drag.paths(kFiles, 1, 1);
    EXPECT_TRUE(drag.leave().defer_leave);
    EXPECT_FALSE(drag.leave().defer_leave);  // already pending
    DragStep step = drag.leave_elapsed();
    ASSERT_EQ(names(step), std::vector<std::string>{"tarvix://drag-leave"});
    EXPECT_TRUE(step.events[0].payload.is_null());
    EXPECT_FALSE(drag.active());
    // The next drag asks for its own files again.
    EXPECT_TRUE(drag.motion(2, 2).request_paths);
}

TEST(DropTracker, ComingBackBeforeTheLeaveRunsKeepsTheDrag) {
    DropTracker drag;
    (void)drag.motion(1, 1);
    (void)drag.paths(kFiles, 1, 1);
    (void)drag.leave();
    DragStep step = drag.motion(5, 5);
    EXPECT_TRUE(step.cancel_leave);
    EXPECT_EQ(names(step), std::vector<std::string>{"tarvix://drag-over"});
    EXPECT_TRUE(drag.leave_elapsed().events.empty());
}

TEST(DropTracker, DropBeforeTheFilesAreKnownWaitsForThem) {
    DropTracker drag;
    (void)drag.motion(1, 1);
    DragStep step = drag.drop(3, 4);
    EXPECT_TRUE(step.request_paths);
    EXPECT_FALSE(step.finish);
    EXPECT_TRUE(step.events.empty());
    step = drag.paths({"/r/c"}, 3, 4);
    EXPECT_EQ(names(step), (std::vector<std::string>{"tarvix://drag-enter", "tarvix://drag-drop"}));
    EXPECT_TRUE(step.finish);
    // A second answer to the repeated request finds the drag over.
    EXPECT_TRUE(drag.paths({"/r/c"}, 3, 4).events.empty());
}

// A replay named in Latin-1 (from an old archive or a network share) dropped beside a normal one,
// its files known before the drop or only at it: the page gets the normal one and the bad name in
// words it can show, and every event reaches it (one with a byte that is not UTF-8 would not).
TEST(DropTracker, ANameThatIsNotUtf8StaysOutOfThePathsAndIsNamedAtTheDrop) {
    const std::vector<std::string> dropped =
        window::paths_from_uri_list("file:///r/caf%E9.StormReplay\r\nfile:///r/good.StormReplay\r\n");
    ASSERT_EQ(dropped, (std::vector<std::string>{"/r/caf\xE9.StormReplay", "/r/good.StormReplay"}));
    for (const bool known_before_drop : {true, false}) {
        SCOPED_TRACE(known_before_drop ? "files known before the drop" : "files known at the drop");
        DropTracker drag;
        std::vector<window::DragEvent> events;
        auto take = [&events](DragStep step) {
            for (auto& e : step.events) events.push_back(std::move(e));
            return step;
        };
        (void)take(drag.motion(1, 1));
        if (known_before_drop) (void)take(drag.paths(dropped, 1, 1));
        DragStep step = take(drag.drop(2, 2));
        if (!known_before_drop) step = take(drag.paths(dropped, 2, 2));
        EXPECT_TRUE(step.finish);
        EXPECT_FALSE(drag.active());

        std::vector<std::string> texts;
        for (const auto& e : events) {
            texts.push_back(std::string(e.name) + " " + json::write(e.payload));
            EXPECT_TRUE(util::is_valid_utf8(texts.back())) << texts.back();
        }
        const std::string at = known_before_drop ? R"("position":{"x":1,"y":1})" : R"("position":{"x":2,"y":2})";
        EXPECT_EQ(texts, (std::vector<std::string>{
                             R"(tarvix://drag-enter {"paths":["/r/good.StormReplay"],)" + at + "}",
                             R"(tarvix://drag-drop {"paths":["/r/good.StormReplay"],"position":{"x":2,"y":2}})",
                             "tarvix://unusable-paths {\"names\":[\"/r/caf\uFFFD.StormReplay\"]}",
                         }));
    }
}

TEST(DropTracker, SignalsOutsideADragDoNothing) {
    DropTracker drag;
    EXPECT_TRUE(drag.paths(kFiles, 0, 0).events.empty());
    EXPECT_FALSE(drag.leave().defer_leave);
    EXPECT_TRUE(drag.drop(0, 0).events.empty());
    EXPECT_FALSE(drag.drop(0, 0).finish);
}

}  // namespace
