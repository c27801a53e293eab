// Files chosen in the file dialog on their way to the page: names that are not UTF-8 are held
// back from its answer and named instead.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "window/page_paths.hpp"

namespace {

using namespace tarvix_uploader_lib;

TEST(DialogAnswer, NamesThatAreNotUtf8AreHeldBackAndNamed) {
    const std::string latin1 = "/r/caf\xE9.StormReplay";
    struct Case {
        const char* what;
        std::vector<std::string> chosen;
        bool multiple;
        std::string answer;
        std::vector<std::string> named;
    };
    const std::vector<Case> cases{
        {"several, one bad", {latin1, "/r/b.StormReplay"}, true, R"(["/r/b.StormReplay"])", {"/r/caf\uFFFD.StormReplay"}},
        {"several, all bad", {latin1}, true, "[]", {"/r/caf\uFFFD.StormReplay"}},
        {"one, bad: as for a cancel", {latin1}, false, "null", {"/r/caf\uFFFD.StormReplay"}},
        {"one, good", {"/r/\u00e9t\u00e9"}, false, "\"/r/\u00e9t\u00e9\"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const window::DialogAnswer got = window::dialog_answer(c.chosen, c.multiple);
        EXPECT_EQ(json::write(got.answer), c.answer);
        EXPECT_EQ(got.unusable_names, c.named);
    }
}

}  // namespace
