#include "settings/key_value_store.hpp"

#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;
namespace settings = tarvix_uploader_lib::settings;

namespace {

using test_support::files_starting;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

json::Value file_json(const fs::path& path) { return json::parse(read_file(path)); }

TEST(KeyValueStore, MissingFileIsEmptyAndSavesCreateFolderAndFile) {
    TempDir dir;
    const fs::path path = dir.path() / "data" / "settings.json";
    auto store = settings::KeyValueStore::load(path);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_TRUE(store.value()->entries().empty());
    EXPECT_FALSE(store.value()->get("a").has_value());

    store.value()->set("a", 1);
    store.value()->set("b", "text");
    EXPECT_TRUE(store.value()->remove("b"));
    EXPECT_FALSE(store.value()->remove("b"));
    ASSERT_TRUE(store.value()->save().ok());
    EXPECT_EQ(file_json(path), json::Value(json::Object{{"a", 1}}));
    // Saved through a temporary file renamed over the target: nothing else is left behind.
    EXPECT_EQ(files_starting(path.parent_path(), "").size(), 1u);
    // The settings are the user's alone.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StoreRegistry, OneStorePerFileWhateverThePathSpelling) {
    TempDir dir;
    fs::create_directories(dir.path() / "sub");
    fs::create_symlink(dir.path(), dir.path() / "link");
    settings::StoreRegistry registry;
    auto a = registry.open(dir.path() / "settings.json");
    auto b = registry.open(dir.path() / "sub" / ".." / "settings.json");
    auto c = registry.open(dir.path() / "link" / "settings.json");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_EQ(a.value(), b.value());
    EXPECT_EQ(a.value(), c.value());

    // Closing forgets the store: the next open reads the file again.
    a.value()->set("unsaved", true);
    registry.close(dir.path() / "settings.json");
    auto d = registry.open(dir.path() / "settings.json");
    ASSERT_TRUE(d.ok());
    EXPECT_NE(d.value(), a.value());
    EXPECT_FALSE(d.value()->contains("unsaved"));
}

// Three writers share "settings.json" (settings, window geometry, policy cache); each changes only
// its own key. Run at the same time, no writer's save may bring back a stale copy of another's key.
TEST(StoreRegistry, ConcurrentWritersKeepEachOthersKeys) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    write_file(path, R"({"kept": "from before"})");
    settings::StoreRegistry registry;
    constexpr int kRounds = 60;
    auto writer = [&](std::string key, bool through_update) {
        for (int i = 1; i <= kRounds; ++i) {
            auto store = registry.open(path);
            ASSERT_TRUE(store.ok()) << store.error();
            if (through_update) {
                ASSERT_TRUE(store.value()->update([&](json::Object& o) { o.set(key, i); }).ok());
            } else {
                store.value()->set(key, i);
                ASSERT_TRUE(store.value()->save().ok());
            }
        }
    };
    std::thread first(writer, "window_bounds", true);
    std::thread second(writer, "cutoff_policy", false);
    writer("launch_on_startup", true);
    first.join();
    second.join();

    const json::Value on_disk = file_json(path);
    EXPECT_EQ(on_disk.find("kept")->string(), "from before");
    EXPECT_EQ(on_disk.find("window_bounds")->as_i64(), kRounds);
    EXPECT_EQ(on_disk.find("cutoff_policy")->as_i64(), kRounds);
    EXPECT_EQ(on_disk.find("launch_on_startup")->as_i64(), kRounds);
}

// A save that fails must not leave its change in memory for the next writer's save to persist.
TEST(KeyValueStore, FailedSaveFallsBackToTheFileContent) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    write_file(path, R"({"a": 1})");
    auto loaded = settings::KeyValueStore::load(path);
    ASSERT_TRUE(loaded.ok());
    auto& store = *loaded.value();

    // The file's place is taken by a folder: the rename over it fails.
    fs::remove(path);
    fs::create_directory(path);
    store.set("refused", true);
    auto failed = store.save();
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), testing::HasSubstr("Could not write"));
    EXPECT_FALSE(store.contains("refused"));
    EXPECT_EQ(store.get("a")->as_i64(), 1);

    auto failed_update = store.update([](json::Object& o) { o.set("also_refused", true); });
    EXPECT_FALSE(failed_update.ok());
    EXPECT_FALSE(store.contains("also_refused"));

    // Once the file can be written again, another writer's save carries only what succeeded.
    fs::remove(path);
    ASSERT_TRUE(store.update([](json::Object& o) { o.set("b", 2); }).ok());
    EXPECT_EQ(file_json(path), json::Value(json::Object{{"a", 1}, {"b", 2}}));
}

// A file that is not a JSON object is set aside, so the settings start from defaults and every
// later save works; its content stays recoverable beside it.
TEST(KeyValueStore, UnreadableFileIsSetAsideAndSavesGoOn) {
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated", R"({"launch_on_startup": true, "window_bou)"},
        {"not json", "launch_on_startup=true"},
        {"empty file", ""},
        {"array", R"([true, false])"},
        {"string", R"("settings")"},
        {"nested too deep", deep},
        {"invalid utf-8", "{\"a\": \"\xff\xfe\"}"},
        {"trailing text", R"({"a": 1} {"b": 2})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path path = dir.path() / "settings.json";
        write_file(path, content);
        auto store = settings::KeyValueStore::load(path);
        ASSERT_TRUE(store.ok()) << store.error();
        EXPECT_TRUE(store.value()->entries().empty());
        const auto aside = files_starting(dir.path(), "settings.json.broken-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_file(aside[0]), content);
        EXPECT_FALSE(fs::exists(path));

        ASSERT_TRUE(store.value()->update([](json::Object& o) { o.set("run_in_background", false); }).ok());
        EXPECT_EQ(file_json(path), json::Value(json::Object{{"run_in_background", false}}));
    }
}

// Only the store's own file is read, replaced or set aside: a link or a named pipe in its place is
// neither followed nor opened but moved aside itself (a link's target stays as it was), the store
// starts empty, and the next save makes a regular file there.
TEST(StoreRegistry, ALinkOrPipeInTheFilesPlaceIsSetAsideItself) {
    enum class Kind { LinkToText, LinkToSettings, DanglingLink, Pipe };
    const std::vector<std::pair<std::string, Kind>> cases = {
        {"link to a text file", Kind::LinkToText},
        {"link to another settings file", Kind::LinkToSettings},
        {"dangling link", Kind::DanglingLink},
        {"named pipe", Kind::Pipe},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path data = dir.path() / "data";
        fs::create_directories(data);
        const fs::path path = data / "settings.json";
        const fs::path target = dir.path() / (kind == Kind::LinkToText ? "notes.txt" : "other.json");
        const std::string target_text = kind == Kind::LinkToText ? "my notes" : R"({"launch_on_startup": true})";
        if (kind != Kind::DanglingLink) write_file(target, target_text);
        std::optional<test_support::PipeWriterStandIn> writer;
        if (kind == Kind::Pipe) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            writer.emplace(path, "not json");
        } else {
            fs::create_symlink(target, path);
        }

        settings::StoreRegistry registry;
        auto store = registry.open(path);
        if (writer) writer->stop();
        ASSERT_TRUE(store.ok()) << store.error();
        EXPECT_TRUE(store.value()->entries().empty());
        if (writer) {
            EXPECT_FALSE(writer->was_read());
        }

        const auto aside = files_starting(data, "settings.json.broken-");
        ASSERT_EQ(aside.size(), 1u);
        const auto aside_status = fs::symlink_status(aside[0]);
        if (kind == Kind::Pipe) {
            EXPECT_TRUE(fs::is_fifo(aside_status));
        } else {
            ASSERT_TRUE(fs::is_symlink(aside_status));
            EXPECT_EQ(fs::read_symlink(aside[0]), target);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

        ASSERT_TRUE(store.value()->update([](json::Object& o) { o.set("run_in_background", false); }).ok());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(file_json(path), json::Value(json::Object{{"run_in_background", false}}));
        if (kind == Kind::DanglingLink) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        } else if (kind != Kind::Pipe) {
            EXPECT_EQ(read_file(target), target_text);
            EXPECT_EQ(files_starting(dir.path(), target.filename().string()).size(), 1u);
        }
    }
}

TEST(KeyValueStore, AbsurdlyLargeFileIsSetAsideUnread) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    write_file(path, "{\"x\": \"" + std::string(settings::kMaxStoreFileBytes, 'a') + "\"}");
    auto store = settings::KeyValueStore::load(path);
    ASSERT_TRUE(store.ok()) << store.error();
    EXPECT_TRUE(store.value()->entries().empty());
    EXPECT_EQ(files_starting(dir.path(), "settings.json.broken-").size(), 1u);
}

// A file that exists but cannot be read at all gives an error; the registry does not remember the
// failure, so the store opens as soon as the file can be read.
TEST(StoreRegistry, OpenFailureIsRetried) {
    TempDir dir;
    const fs::path path = dir.path() / "settings.json";
    fs::create_directory(path);
    settings::StoreRegistry registry;
    auto failed = registry.open(path);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), testing::HasSubstr("Could not read"));
    EXPECT_TRUE(fs::is_directory(path));  // nothing was moved or removed

    fs::remove(path);
    write_file(path, R"({"a": true})");
    auto opened = registry.open(path);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_TRUE(opened.value()->get("a")->as_bool());
}

}  // namespace
