/*
 * Exercises the settings code against real files in temporary folders, from the JSON form through
 * the choice of a replay folder to loading, updating and start at login. A test that needs a disk
 * builds its own fixture: a SettingsFile with a store registry and an in-memory login entry, or a
 * tree of fake Wine prefixes. Content is written first and the service or search object is then
 * run on it. The assertions compare the value in force with the file parsed again, and with what
 * hooks, subscribers and the login entry received. Table-driven tests name the running case
 * through SCOPED_TRACE, so a failure points to its row.
 */
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"

#include "platform/autostart.hpp"
#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "settings/default_replay_folder.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "support/wine_prefixes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;
namespace settings = tarvix_uploader_lib::settings;
namespace platform = tarvix_uploader_lib::platform;

namespace {

using settings::Settings;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

/// The start-at-login entry, in memory; `lies` makes enable() report success without registering;
/// `turned_off` is a registered entry the user switched off in the desktop's settings.
class FakeAutostart final : public platform::Autostart {
public:
    // A missing entry takes precedence over the switch: turned_off without registered reads as
    // Absent, so a test must set both flags to get TurnedOff.
    [[nodiscard]] platform::AutostartState state() const override {
        if (!registered) return platform::AutostartState::Absent;
        return turned_off ? platform::AutostartState::TurnedOff : platform::AutostartState::Enabled;
    }
    // The attempt is counted before the error is looked at, so a failed call still shows in
    // enables. With error set, neither flag changes. With lies set, the empty result claims
    // success while registered stays as it was, which a caller can notice just by asking state()
    // again.
    [[nodiscard]] std::string enable() override {
        ++enables;
        if (!error.empty()) return error;
        if (!lies) registered = true;
        // Enabling overrides the desktop's switch: a registered entry goes from TurnedOff to
        // Enabled, which lets a test see whether enable() was really called on it.
        turned_off = false;
        return {};
    }
    // Counted first and failing without touching the flags, like enable(): after a failed disable
    // the entry is still registered.
    [[nodiscard]] std::string disable() override {
        ++disables;
        if (!error.empty()) return error;
        registered = false;
        turned_off = false;
        return {};
    }

    bool registered = false;
    bool turned_off = false;
    bool lies = false;
    // While not empty, it is returned by both enable() and disable(); the empty text stands for
    // success.
    std::string error;
    // Both counters count attempts, failed ones included, so a zero proves that the code under
    // test did not even try to change the entry.
    int enables = 0;
    int disables = 0;
};

// Goes through to_json, the form that is also announced after an update, so comparing this text
// checks the order of the fields as well as their values.
std::string settings_text(const Settings& s) { return json::write(settings::to_json(s)); }

// The strict reader: a missing, repeated or mistyped field throws json::Error. Loading a settings
// file is lenient instead and falls back to defaults.
Settings read_settings(std::string_view text) { return json::from_str<Settings>(text); }

// Turns the outcome into a text that a table can compare. Success gives "no error", which matches
// none of the expected messages, so a text accepted by mistake fails its case. An exception of
// another type is not caught and fails the test by itself.
std::string read_error(std::string_view text) {
    try {
        (void)read_settings(text);
    } catch (const json::Error& e) {
        return e.message();
    }
    return "no error";
}

/// A settings file in its own folder, read through a registry of the test's own.
struct SettingsFile {
    TempDir dir;
    // Built from dir, so dir has to stay declared before it: members are initialised in the order
    // of declaration. The file itself is not created here; a test writes it before load() when it
    // needs content.
    fs::path path = dir.path() / "settings.json";
    // Shared by all openers of this fixture, so that the service and a test that opens the store
    // directly meet in the same registry.
    std::shared_ptr<settings::StoreRegistry> registry = std::make_shared<settings::StoreRegistry>();
    std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();

    // The lambda holds its own copies of the registry pointer and the path. It asks the registry
    // again at each call, so an open that failed once can succeed later.
    [[nodiscard]] settings::StoreOpener opener() const {
        return [registry = registry, path = path] { return registry->open(path); };
    }
    // Passes on the FakeAutostart that the test holds, so its flags can still be changed after
    // loading and its counters read after an update.
    [[nodiscard]] std::shared_ptr<settings::SettingsService> load() const {
        return settings::SettingsService::load(opener(), autostart);
    }
    // Reads the file itself and not the store, so it shows what was really written. The result is
    // a temporary: a pointer from find() is good until the end of the expression, unless the value
    // is kept in a variable first.
    [[nodiscard]] json::Value on_disk() const { return json::parse(read_file(path)); }
};

// ---------------------------------------------------------------------------------------------
// JSON forms

TEST(SettingsJson, WrittenFormKeepsFieldOrder) {
    // The two optional fields differ when absent: replay_directory is written as null,
    // selected_owner_toons is left out altogether.
    EXPECT_EQ(settings_text(Settings{}),
              R"({"replay_directory":null,"launch_on_startup":false,"desktop_notifications":true,)"
              R"("run_in_background":true,"auto_open_lobby_scout":true,"lobby_scout_enabled":false,)"
              R"("lobby_scout_notice_dismissed":false,"upgraded_from_v03_lobby_scout":false})");
    Settings s;
    // Empty is not the same as absent for either optional field: the empty text is written as ""
    // and the empty list as [], in the last place.
    s.replay_directory = "";
    s.selected_owner_toons = std::vector<std::string>{};
    EXPECT_THAT(settings_text(s), testing::StartsWith(R"({"replay_directory":"",)"));
    EXPECT_THAT(settings_text(s), testing::EndsWith(R"("upgraded_from_v03_lobby_scout":false,"selected_owner_toons":[]})"));
}

TEST(SettingsJson, ReaderOfSetConfig) {
    // Kept without braces so that a case can append further keys or repeat one of these. Together
    // the three are enough for the object form; the other fields take their defaults.
    const std::string base = R"("launch_on_startup":true,"desktop_notifications":false,"run_in_background":false)";
    {
        // An unknown key is passed over, and an explicit null in an optional field reads as
        // absent.
        const Settings s = read_settings("{" + base + R"(,"unknown":1,"replay_directory":null,"selected_owner_toons":null})");
        Settings expected;
        expected.launch_on_startup = true;
        expected.desktop_notifications = false;
        expected.run_in_background = false;
        EXPECT_EQ(s, expected);  // defaults: auto_open_lobby_scout true, the rest false, none absent
    }
    {
        // In the array form the position decides, in the order in which the fields are written:
        // the false in fifth place is auto_open_lobby_scout, the true in eighth place
        // upgraded_from_v03_lobby_scout, and the list comes ninth.
        const Settings s = read_settings(
            R"(["/games/Accounts", true, true, false, false, true, true, true, ["1-Hero-1-2"]])");
        EXPECT_EQ(s.replay_directory, "/games/Accounts");
        EXPECT_FALSE(s.auto_open_lobby_scout);
        EXPECT_TRUE(s.upgraded_from_v03_lobby_scout);
        EXPECT_EQ(s.selected_owner_toons, std::vector<std::string>{"1-Hero-1-2"});
    }
    {
        // Four elements are enough. The five left out take their defaults, so
        // auto_open_lobby_scout becomes true although nothing here says so; with three elements
        // the same form is refused below.
        const Settings s = read_settings(R"([null, true, false, false])");
        EXPECT_TRUE(s.auto_open_lobby_scout);
        EXPECT_FALSE(s.selected_owner_toons.has_value());
    }

    // Pairs a text with its exact message. Too short and too long are reported differently: three
    // elements give an invalid length, while ten give trailing characters, because reading ends
    // after the ninth.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"launch_on_startup":true,"run_in_background":true})", "missing field `desktop_notifications`"},
        {"{" + base + R"(,"run_in_background":true})", "duplicate field `run_in_background`"},
        {"{" + base + R"(,"lobby_scout_enabled":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {"{" + base + R"(,"selected_owner_toons":"1-Hero-1-2"})", R"(invalid type: string "1-Hero-1-2", expected a sequence)"},
        {R"([null, true, false])", "invalid length 3, expected struct Settings with 9 elements"},
        {R"([null, true, false, false, true, false, false, false, null, 1])", "trailing characters"},
        {R"("settings")", R"(invalid type: string "settings", expected struct Settings)"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_error(text), error);
    }
}

// ---------------------------------------------------------------------------------------------
// Selection and replay root

TEST(SelectedToons, NormalisedBeforeTheyAreStored) {
    using Toons = std::optional<std::vector<std::string>>;
    // No selection and an empty selection are different answers, and normalising must not turn one
    // into the other.
    EXPECT_EQ(settings::normalize_selected_toons(std::nullopt), std::nullopt);
    const Toons empty = std::vector<std::string>{};
    EXPECT_EQ(settings::normalize_selected_toons(empty), empty);
    // Five entries become two. The padded copy is trimmed and falls together with the first, the
    // lower-case spelling and "Documents" are dropped, and the survivors keep their order.
    EXPECT_EQ(settings::normalize_selected_toons(Toons{{"1-Hero-1-123", " 1-Hero-1-123\t", "1-hero-1-123", "Documents",
                                                        "2-Hero-1-9"}}),
              (Toons{{"1-Hero-1-123", "2-Hero-1-9"}}));
    // When no entry survives the result is the empty list, not absence. A well-shaped text can
    // still be refused: the leading 6 is not accepted, while the leading 5 in the next check is.
    EXPECT_EQ(settings::normalize_selected_toons(Toons{{"x", "6-Hero-1-1", ""}}), empty);
    // Trimming goes beyond ASCII: a no-break space in front and an ideographic space behind are
    // cut as well.
    EXPECT_EQ(settings::normalize_selected_toons(Toons{{"\u00a05-Hero-2-7\u3000"}}), Toons{{"5-Hero-2-7"}});
}

TEST(ReplayRoot, DocumentsDefaultUnlessTheUserChoseAFolder) {
    TempDir home;
    // The lookup below holds a reference to this map, so clearing it later changes what the same
    // XdgKnownFolders object answers. The transparent comparator lets find() take a string_view
    // without building a string.
    std::map<std::string, std::string, std::less<>> env{{"HOME", home.path().string()}};
    const auto known = std::make_shared<platform::XdgKnownFolders>(
        [&env](std::string_view name) -> std::optional<std::string> {
            const auto it = env.find(name);
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [] { return std::optional<fs::path>(); });
    const platform::KnownFolders& folders = *known;
    // The lookup answers nothing for any name and the last path is not created, so the game side
    // of the search stays empty and the rule for Documents is tested alone.
    const platform::WineGameFolders game(known, [](std::string_view) { return std::optional<std::string>(); },
                                         home.path() / "no-proc");
    // A fresh look for each question: the home changes between them.
    const auto default_replay_root = [&game](const Settings& s, const platform::KnownFolders& f) {
        settings::DefaultReplayFolderTracker tracker(f, game);
        return settings::default_replay_root(s, tracker);
    };
    // Without a user-dirs.dirs file, Documents is taken to be the folder of that name under HOME.
    // The test does not create it: a default is given even for a folder that does not exist.
    const fs::path accounts = home.path() / "Documents" / "Heroes of the Storm" / "Accounts";

    Settings s;
    EXPECT_EQ(default_replay_root(s, folders), accounts);
    // White space alone counts as no choice, and so does the empty text after it; both lead to the
    // same default as an absent value.
    s.replay_directory = "   ";
    EXPECT_EQ(default_replay_root(s, folders), accounts);
    s.replay_directory = "";
    EXPECT_EQ(default_replay_root(s, folders), accounts);
    // A game run under Wine or Proton keeps its Documents inside the prefix.
    const std::string wine =
        "/home/u/.steam/steam/steamapps/compatdata/1/pfx/drive_c/users/steamuser/Documents/Heroes of the Storm/Accounts";
    // The outer white space is cut and the rest taken as it stands. The test does not create the
    // folder, so a choice does not have to exist to be respected.
    s.replay_directory = " " + wine + "\n";
    EXPECT_EQ(default_replay_root(s, folders), fs::path(wine));

    // The XDG Documents folder of user-dirs.dirs.
    write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    s.replay_directory.reset();
    EXPECT_EQ(default_replay_root(s, folders), home.path() / "Dokumente" / "Heroes of the Storm" / "Accounts");

    // No home at all: no Documents, no default.
    env.clear();
    EXPECT_EQ(default_replay_root(s, folders), std::nullopt);
}

TEST(ReplayRoot, TheDefaultIsFoundInAWineOrProtonPrefixWhenDocumentsHasNone) {
    TempDir dir;
    const test_support::FakePrefixes p(dir.path());
    const auto known = std::make_shared<platform::XdgKnownFolders>(
        [home = p.home.string()](std::string_view name) {
            return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
        },
        [] { return std::optional<fs::path>(); });
    const auto game = p.game_folders(known);
    // Searches again at each call, so replays written between two assertions count.
    const auto found = [&] { return settings::find_default_replay_folder(*known, *game); };
    // The time is set after the file is written, because writing would move it back to now. The
    // age counts backwards from now: a smaller number is a newer replay.
    const auto replay_in = [](const fs::path& accounts, std::string_view name, int age_s) {
        const fs::path file = accounts / "1234" / "1-Hero-1-1111" / "Replays" / "Multiplayer" / name;
        write_file(file, "replay");
        fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    };
    const fs::path documents = p.home / "Documents" / "Heroes of the Storm" / "Accounts";
    const fs::path in_proton = test_support::FakePrefixes::accounts(p.proton, "steamuser");
    const fs::path in_second_proton = test_support::FakePrefixes::accounts(p.second_proton, "steamuser");
    // The older Wine name of the folder, "My Documents". It has to be searched as well as
    // "Documents", or the last Wine replay below would not win.
    const fs::path in_wine_old = p.wine / "drive_c" / "users" / "player" / "My Documents" / "Heroes of the Storm" /
                                 "Accounts";

    // Nothing anywhere: the Documents form, reported as not found, with the prefixes looked in.
    auto none = found();
    EXPECT_EQ(none.folder, documents);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(none.documents_form, documents);
    EXPECT_EQ(none.prefixes, (std::vector<fs::path>{p.wine, p.proton, p.second_proton, p.lutris}));

    // One Proton prefix holds the game's folder: it is the default, also for the settings.
    replay_in(in_proton, "a.StormReplay", 600);
    EXPECT_EQ(found().folder, in_proton);
    EXPECT_TRUE(found().found);
    settings::DefaultReplayFolderTracker tracker(*known, *game);
    EXPECT_EQ(settings::default_replay_root(Settings{}, tracker), in_proton);

    // Several: the one with the newest replay, whatever the order of the prefixes.
    replay_in(in_second_proton, "b.StormReplay", 60);
    replay_in(in_wine_old, "c.StormReplay", 3600);
    EXPECT_EQ(found().folder, in_second_proton);
    // One second old beats 60. The lower-case extension is deliberate: the match must ignore case,
    // or this file would be missed and the answer would not change.
    replay_in(in_wine_old, "d.stormreplay", 1);
    EXPECT_EQ(found().folder, in_wine_old);

    // A Documents form of the user's own is one candidate among them: without a replay it wins
    // nothing, with the newest replay it wins.
    fs::create_directories(documents);
    EXPECT_EQ(found().folder, in_wine_old);
    // The user's own Documents form is not a prefix, so creating it adds nothing to this list.
    EXPECT_EQ(found().prefixes, none.prefixes);
    replay_in(documents, "e.StormReplay", 0);
    EXPECT_EQ(found().folder, documents);
    EXPECT_EQ(found().reason, settings::DefaultFolderReason::NewestReplay);
}

// Where the game writes now: the running game's prefix when its folder exists, else the folder
// with the newest replay, the user's own Documents form being one candidate among the others.
TEST(ReplayRoot, TheDefaultIsWhereTheGameWritesNow) {
    using test_support::FakePrefixes;
    using Reason = settings::DefaultFolderReason;
    // Ages are in seconds, to fit the arithmetic on file times; 200 days stands for a folder long
    // out of use.
    constexpr int kHour = 3600;
    constexpr int kDay = 24 * kHour;
    struct Replay {
        // A function and not a path, because the table is built before any FakePrefixes exists,
        // and each case gets its own tree with its own root.
        std::function<fs::path(const FakePrefixes&)> accounts;
        int age_s;
    };
    struct Case {
        std::string name;
        std::vector<Replay> replays;
        /// The prefix the game runs in (its WINEPREFIX; empty: none named, so ~/.wine).
        std::optional<std::function<fs::path(const FakePrefixes&)>> game;
        /// ~/.wine's Documents is a link to the user's own, as plain Wine makes it.
        bool wine_links_documents;
        /// Replay folders made without a replay.
        std::vector<std::function<fs::path(const FakePrefixes&)>> empty_folders;
        std::function<fs::path(const FakePrefixes&)> expected;
        Reason reason;
    };
    const auto documents = [](const FakePrefixes& p) { return p.home / "Documents/Heroes of the Storm/Accounts"; };
    const auto proton = [](const FakePrefixes& p) { return FakePrefixes::accounts(p.proton, "steamuser"); };
    const auto second_proton = [](const FakePrefixes& p) { return FakePrefixes::accounts(p.second_proton, "steamuser"); };
    const auto lutris = [](const FakePrefixes& p) { return FakePrefixes::accounts(p.lutris, "player"); };
    // Two rows show how the rules rank. With the game running in second_proton, its replay of
    // three days ago beats one an hour old elsewhere, with the reason RunningGame. With the game
    // in lutris, where no replay folder exists yet, the choice falls back to the newest replay:
    // proton at one hour against Documents at 200 days.
    const std::vector<Case> cases{
        {"an old Documents form beside a prefix with a newer replay",
         {{documents, 200 * kDay}, {proton, kHour}}, std::nullopt, false, {}, proton, Reason::NewestReplay},
        {"a Documents form with the newest replay", {{documents, kHour}, {proton, 200 * kDay}}, std::nullopt, false,
         {}, documents, Reason::NewestReplay},
        {"the running game's prefix against a prefix with a newer replay",
         {{proton, kHour}, {second_proton, 3 * kDay}, {documents, 2 * kHour}},
         [](const FakePrefixes& p) { return p.second_proton; }, false, {}, second_proton, Reason::RunningGame},
        {"the running game's prefix before its replay folder exists",
         {{proton, kHour}, {documents, 200 * kDay}}, [](const FakePrefixes& p) { return p.lutris; }, false, {}, proton,
         Reason::NewestReplay},
        {"the running game's replay folder with no replay yet", {{proton, kHour}},
         [](const FakePrefixes& p) { return p.lutris; }, false, {lutris}, lutris, Reason::RunningGame},
        {"the game in ~/.wine, whose Documents is the user's own",
         {{documents, 200 * kDay}, {proton, kHour}}, [](const FakePrefixes&) { return fs::path(); }, true, {},
         documents, Reason::RunningGame},
        {"no folder holds a replay: the Documents form first", {}, std::nullopt, false, {proton, documents},
         documents, Reason::FirstFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const FakePrefixes p(dir.path());
        const auto known = std::make_shared<platform::XdgKnownFolders>(
            [home = p.home.string()](std::string_view name) {
                return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
            },
            [] { return std::optional<fs::path>(); });
        const auto game = p.game_folders(known);
        if (c.wine_links_documents) {
            fs::create_directories(p.home / "Documents");
            // The profile is emptied first, since a link cannot be created where an entry of that
            // name exists. Through the link the prefix's folder and the user's own are one place,
            // so the case expects the path in its Documents form even though the game runs in
            // ~/.wine.
            fs::remove_all(p.wine / "drive_c/users/player");
            fs::create_directories(p.wine / "drive_c/users/player");
            fs::create_directory_symlink(p.home / "Documents", p.wine / "drive_c/users/player/Documents");
        }
        for (const auto& folder : c.empty_folders) fs::create_directories(folder(p));
        for (const Replay& r : c.replays) {
            const fs::path file = r.accounts(p) / "1234/1-Hero-1-1111/Replays/Multiplayer/a.StormReplay";
            write_file(file, "replay");
            fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::seconds(r.age_s));
        }
        // An absent function means that no game runs. A function that returns an empty path means
        // that one runs without naming a prefix, and the search then has to fall back to ~/.wine.
        // Just the second can lead to RunningGame.
        if (c.game) p.run_game((*c.game)(p));

        const settings::DefaultReplayFolder found = settings::find_default_replay_folder(*known, *game);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.folder, c.expected(p));
        EXPECT_EQ(found.reason, c.reason);
        // The settings get their default through the tracker, so it has to agree with the direct
        // search made above on the same tree.
        settings::DefaultReplayFolderTracker tracker(*known, *game);
        EXPECT_EQ(settings::default_replay_root(Settings{}, tracker), c.expected(p));
        // A folder the user chose is never the default's to change.
        Settings chosen;
        // Asked of the same tracker that has just given a default: the earlier answer must not
        // leak into the result for a chosen folder. The folder is not created, so a choice holds
        // even when it is missing.
        chosen.replay_directory = (dir.path() / "Chosen").string();
        EXPECT_EQ(settings::default_replay_root(chosen, tracker), dir.path() / "Chosen");
    }
}

// The look repeated every minute reads no replay of a folder unchanged since the last look: one
// listing per changed folder, and the new replay is seen.
TEST(ReplayRoot, ALookListsOnlyTheFoldersChangedSinceTheLastOne) {
    TempDir dir;
    const fs::path accounts = dir.path() / "Accounts";
    // Taken once, so that all entries get exactly the same time, and far enough back that a file
    // written later in the test is clearly newer.
    const auto day_ago = fs::file_time_type::clock::now() - std::chrono::hours(24);
    // Changing the time of an entry does not move the time of the folder that holds it, so files
    // and folders can be aged in whatever order the walk meets them.
    const auto age_everything = [&] {
        for (const auto& e : fs::recursive_directory_iterator(accounts)) fs::last_write_time(e.path(), day_ago);
        // The recursive walk does not return its own starting folder, which therefore needs this
        // separate step.
        fs::last_write_time(accounts, day_ago);
    };
    // Forty replays lie in just eight folders, so a count of eight shows that listings are counted
    // by folder and not by file. Hotkeys.txt sits beside Replays and must neither count as a
    // replay nor cause a listing.
    for (const char* toon : {"1-Hero-1-1", "1-Hero-1-2"}) {
        for (int r = 0; r < 20; ++r) {
            write_file(accounts / "1234" / toon / "Replays/Multiplayer" / (std::to_string(r) + ".StormReplay"), "r");
        }
        write_file(accounts / "1234" / toon / "Hotkeys.txt", "keys");
    }
    // Has to come after the last write, because creating an entry moves the time of its folder to
    // now.
    age_everything();
    // Folders: Accounts, 1234, two toons, their Replays and Multiplayer.
    constexpr std::uint64_t kFolders = 8;

    settings::NewestReplayIndex index;
    // The first look has nothing to compare with and lists all folders: one Accounts, one 1234,
    // two toons, two Replays and two Multiplayer make eight. In this test end_look() closes each
    // look before the next newest() begins.
    const auto first = index.newest(accounts);
    index.end_look();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(index.listings(), kFolders);
    // Nothing changed, so the answer is the same and the count stays at eight. listings() runs on
    // over the life of the index and does not start again with a new look.
    EXPECT_EQ(index.newest(accounts), first);
    index.end_look();
    EXPECT_EQ(index.listings(), kFolders);

    const fs::path multiplayer = accounts / "1234/1-Hero-1-2/Replays/Multiplayer";
    // A new file moves the time of the folder that directly holds it, not of the folders above.
    // One folder is listed again and the count goes from eight to nine, so the index still has to
    // check folders below unchanged parents.
    write_file(multiplayer / "new.StormReplay", "r");
    const auto with_new = index.newest(accounts);
    index.end_look();
    ASSERT_TRUE(with_new.has_value());
    EXPECT_GT(*with_new, *first);
    EXPECT_EQ(index.listings(), kFolders + 1);

    // Gone again: the folder's time moves, and the newest is the old one.
    fs::remove(multiplayer / "new.StormReplay");
    // Puts the folder's time before the one seen at the last look, in fact an hour before day_ago.
    // The index must therefore take any different time as a change, not just a later one;
    // otherwise it would go on reporting the removed replay.
    fs::last_write_time(multiplayer, day_ago - std::chrono::hours(1));
    EXPECT_EQ(index.newest(accounts), first);
    index.end_look();
}

TEST(ReplayRoot, TheDefaultIsFoundInFlatpakSnapAndBottlesPrefixes) {
    using test_support::FakePrefixes;
    struct Case {
        std::string name;
        // A pointer to member, because the table is built before there is a FakePrefixes to take a
        // path from; p.*c.prefix picks the path once the case has its own tree.
        fs::path FakePrefixes::*prefix;
        // The user folder inside the prefix: steamuser in the Steam cases, player in the two
        // bottles. A wrong name would put the replay into another profile.
        std::string user;
    };
    const std::vector<Case> cases{
        {"Flatpak Steam", &FakePrefixes::flatpak_proton, "steamuser"},
        {"a library of Flatpak Steam's list", &FakePrefixes::flatpak_library_proton, "steamuser"},
        {"Snap Steam", &FakePrefixes::snap_proton, "steamuser"},
        {"a bottle", &FakePrefixes::bottle, "player"},
        {"a bottle of Flatpak Bottles", &FakePrefixes::flatpak_bottle, "player"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const FakePrefixes p(dir.path());
        // Called before the game folders object is created, so that the additional prefixes are in
        // place when the search begins.
        p.add_flatpak_snap_and_bottles();
        const auto known = std::make_shared<platform::XdgKnownFolders>(
            [home = p.home.string()](std::string_view name) {
                return name == "HOME" ? std::optional<std::string>(home) : std::nullopt;
            },
            [] { return std::optional<fs::path>(); });
        const auto game = p.game_folders(known);
        const fs::path accounts = FakePrefixes::accounts(p.*c.prefix, c.user);
        // The one replay written in this case, so the expected prefix has to win by being found
        // and not by the order of the search.
        write_file(accounts / "1234" / "1-Hero-1-1111" / "Replays" / "Multiplayer" / "a.StormReplay", "replay");
        const auto found = settings::find_default_replay_folder(*known, *game);
        EXPECT_TRUE(found.found);
        EXPECT_EQ(found.folder, accounts);
        settings::DefaultReplayFolderTracker tracker(*known, *game);
        EXPECT_EQ(settings::default_replay_root(Settings{}, tracker), accounts);
    }
}

// ---------------------------------------------------------------------------------------------
// Loading

TEST(SettingsLoad, LenientReadingAndLobbyScoutMigration) {
    struct Case {
        std::string name;
        std::optional<std::string> file;  // nullopt: no file
        Settings expected;
        std::optional<std::string> file_after;  // nullopt: unchanged
    };
    Settings migrated;
    migrated.run_in_background = false;
    // Set when the file has an older key such as run_in_background but no lobby_scout_enabled. The
    // load then writes this flag and lobby_scout_enabled false back to the file. An empty object
    // does not count as an older file, nor does one with lobby_scout_notice_dismissed.
    migrated.upgraded_from_v03_lobby_scout = true;
    Settings dismissed;
    dismissed.lobby_scout_notice_dismissed = true;
    // Here the value in force and the file part: the service reports the false that was stored,
    // while the file receives true. The flag keeps its place among the keys and
    // lobby_scout_enabled is added at the end.
    Settings stored_upgraded;
    stored_upgraded.replay_directory = "";
    // A value of the wrong type reads as the default, yet its key still counts as present, so
    // these keys make the file an older one and the flag is raised. The write adds the two scout
    // keys and leaves 5, "yes" and the others as they were.
    Settings wrong_types;
    wrong_types.replay_directory = std::nullopt;
    wrong_types.upgraded_from_v03_lobby_scout = true;
    // The selection is normalised in memory alone: the file keeps all five entries until the next
    // save.
    Settings toons;
    toons.selected_owner_toons = std::vector<std::string>{"1-Hero-1-123", "2-Hero-1-9"};
    // An entry that is not text discards the whole selection, the valid entry included. An
    // ill-formed text such as "Documents" costs just itself.
    Settings mixed_toons;
    mixed_toons.lobby_scout_notice_dismissed = true;

    const Case cases[] = {
        {"no file", std::nullopt, Settings{}, std::nullopt},
        {"empty object", "{}", Settings{}, std::nullopt},
        {"file older than the scout", R"({"run_in_background": false})", migrated,
         R"({"run_in_background":false,"lobby_scout_enabled":false,"upgraded_from_v03_lobby_scout":true})"},
        {"no legacy key", R"({"lobby_scout_notice_dismissed": true})", dismissed, std::nullopt},
        {"scout key of the wrong type counts as present", R"({"launch_on_startup": false, "lobby_scout_enabled": "on"})",
         Settings{}, std::nullopt},
        {"stored upgraded flag wins", R"({"replay_directory": "", "upgraded_from_v03_lobby_scout": false})",
         stored_upgraded,
         R"({"replay_directory":"","upgraded_from_v03_lobby_scout":true,"lobby_scout_enabled":false})"},
        {"wrong types fall back to defaults",
         R"({"replay_directory": 5, "launch_on_startup": "yes", "desktop_notifications": null,
             "run_in_background": 0, "auto_open_lobby_scout": [], "selected_owner_toons": {"a": 1}})",
         wrong_types,
         R"({"replay_directory":5,"launch_on_startup":"yes","desktop_notifications":null,"run_in_background":0,)"
         R"("auto_open_lobby_scout":[],"selected_owner_toons":{"a":1},"lobby_scout_enabled":false,)"
         R"("upgraded_from_v03_lobby_scout":true})"},
        {"selection normalised", R"({"lobby_scout_enabled": false, "selected_owner_toons":
             ["1-Hero-1-123", " 1-Hero-1-123 ", "1-hero-1-123", "Documents", "2-Hero-1-9"]})",
         toons, std::nullopt},
        {"selection with a non-text entry is none", R"({"lobby_scout_notice_dismissed": true,
             "selected_owner_toons": ["1-Hero-1-123", 5]})",
         mixed_toons, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFile file;
        if (c.file) write_file(file.path, *c.file);
        const auto service = file.load();
        EXPECT_EQ(service->get(), c.expected) << settings_text(service->get());
        // Three outcomes are checked: no file may appear through loading, a file without migration
        // must stay the same byte for byte, and a migrated one is compared as compact JSON, which
        // ignores the spacing of the input but not the order of its keys.
        if (!c.file) {
            EXPECT_FALSE(fs::exists(file.path));
        } else if (!c.file_after) {
            EXPECT_EQ(read_file(file.path), *c.file);  // not rewritten at load
        } else {
            EXPECT_EQ(json::write(file.on_disk()), *c.file_after);
        }
    }
}

TEST(SettingsLoad, BrokenFileGivesDefaultsAndLaterSavesWork) {
    SettingsFile file;
    // The text breaks off inside a literal, so nothing of it can be used and all fields take their
    // defaults. The update below must still succeed and leave a file that parses.
    write_file(file.path, R"({"launch_on_startup": tru)");
    const auto service = file.load();
    EXPECT_EQ(service->get(), Settings{});
    Settings next;
    next.desktop_notifications = false;
    ASSERT_TRUE(service->update(next, {}).ok());
    EXPECT_FALSE(file.on_disk().find("desktop_notifications")->as_bool());
}

TEST(SettingsLoad, UnopenableStoreGivesDefaultsAndUpdatesFailUntilItOpens) {
    SettingsFile file;
    fs::create_directory(file.path);  // cannot be read as a file
    const auto service = file.load();
    EXPECT_EQ(service->get(), Settings{});

    Settings next;
    next.launch_on_startup = true;
    int hooks_run = 0;
    // Both hooks raise the same counter, so zero after the failed update proves that neither of
    // them ran.
    const settings::SettingsService::UpdateHooks hooks{[&] { ++hooks_run; }, [&](const json::Value&) { ++hooks_run; }};
    // The service tries to open the store again for the update. When that fails it stops before
    // any effect: the value in force, the hooks and the login entry are all untouched.
    auto failed = service->update(next, hooks);
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), testing::HasSubstr("Could not read"));
    EXPECT_EQ(service->get(), Settings{});
    EXPECT_EQ(hooks_run, 0);
    EXPECT_EQ(file.autostart->enables, 0);

    // With the folder out of the way, the same service can open its store without a new load, and
    // the update that failed before now goes through in full.
    fs::remove(file.path);
    EXPECT_TRUE(service->update(next, hooks).ok());
    EXPECT_EQ(service->get(), next);
    EXPECT_EQ(hooks_run, 2);
}

// ---------------------------------------------------------------------------------------------
// Updating

TEST(SettingsUpdate, SavesNineKeysKeepsOthersAndAnnounces) {
    SettingsFile file;
    // The first two keys belong to no setting and have to survive the save. lobby_scout_enabled is
    // present so that loading does not take this for an older file, which would raise the upgraded
    // flag and change the text expected below.
    write_file(file.path,
               R"({"window_bounds": {"x": 1}, "cutoff_policy": [1], "launch_on_startup": false, "lobby_scout_enabled": false})");
    const auto service = file.load();
    // Taken before the update, so that the change is still unseen when the subscriber asks for it.
    auto subscription = service->subscribe();

    Settings next;
    next.replay_directory = "/games/Accounts";
    next.launch_on_startup = true;
    next.lobby_scout_enabled = true;
    // Reduces to one entry: the padded text is trimmed, "bad" is dropped, and the last entry
    // repeats the first.
    next.selected_owner_toons = std::vector<std::string>{" 1-Hero-1-5 ", "bad", "1-Hero-1-5"};
    std::vector<std::string> order;
    json::Value announced;
    // The hooks record their order because it is part of the contract: the lobby hook first, then
    // the announcement. The announcement carries the normalised settings, not those passed to
    // update().
    const settings::SettingsService::UpdateHooks hooks{[&] { order.push_back("lobby"); },
                                                       [&](const json::Value& v) {
                                                           order.push_back("config-changed");
                                                           announced = v;
                                                       }};
    ASSERT_TRUE(service->update(next, hooks).ok());

    EXPECT_EQ(order, (std::vector<std::string>{"lobby", "config-changed"}));
    Settings expected = next;
    expected.selected_owner_toons = std::vector<std::string>{"1-Hero-1-5"};
    EXPECT_EQ(service->get(), expected);
    EXPECT_EQ(announced, settings::to_json(expected));
    EXPECT_TRUE(file.autostart->registered);
    // Keys that were in the file keep their places, with new values where they are settings. Those
    // that were missing follow behind in the order of the fields, which is why replay_directory
    // comes after lobby_scout_enabled here.
    EXPECT_EQ(json::write(file.on_disk()),
              R"({"window_bounds":{"x":1},"cutoff_policy":[1],"launch_on_startup":true,"lobby_scout_enabled":true,)"
              R"("replay_directory":"/games/Accounts","desktop_notifications":true,"run_in_background":true,)"
              R"("auto_open_lobby_scout":true,"lobby_scout_notice_dismissed":false,)"
              R"("upgraded_from_v03_lobby_scout":false,"selected_owner_toons":["1-Hero-1-5"]})");

    // The subscriber wakes once for the change and sees the new value.
    std::stop_source stop;
    // The update is already pending, so the call returns at once. No stop is requested in this
    // test, so a lost notification would show as a hang and not as a failed check.
    ASSERT_TRUE(subscription.changed(stop.get_token()));
    EXPECT_EQ(subscription.borrow_and_update(), expected);
}

TEST(SettingsUpdate, TheReplayFolderIsSavedAndLoadedInOneForm) {
    struct Case {
        std::string name;
        std::optional<std::string> given;
        std::optional<std::string> kept;
    };
    // White space around the path, repeated separators, "." components and a trailing separator
    // go; the root keeps its only one. ".." stays, because behind a link it need not lead back to
    // the folder written before it. A blank text is kept as given and not turned into an empty or
    // absent one.
    const std::vector<Case> cases{
        {"a trailing separator", "/games/Accounts/", "/games/Accounts"},
        {"repeated separators and . components", "/games//./Accounts/.//", "/games/Accounts"},
        {"white space around it", " /games/Accounts/ \n", "/games/Accounts"},
        {"the normal form", "/games/Accounts", "/games/Accounts"},
        {"nothing is resolved", "/games/link/../Accounts", "/games/link/../Accounts"},
        {"the root", "/", "/"},
        {"empty", "", ""},
        {"blank", "  ", "  "},
        {"none", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Saved through the settings service: the file, the value in force and a new load agree.
        SettingsFile file;
        const auto service = file.load();
        Settings next;
        next.replay_directory = c.given;
        ASSERT_TRUE(service->update(next, {}).ok());
        EXPECT_EQ(service->get().replay_directory, c.kept);
        // Held in a variable because stored points into it; taken from a temporary, the pointer
        // would dangle at the next statement.
        const json::Value on_disk = file.on_disk();
        const json::Value* stored = on_disk.find("replay_directory");
        ASSERT_NE(stored, nullptr);
        // Compared as JSON text, which tells null from "": an absent choice has to be stored as
        // null, an empty one as an empty text.
        EXPECT_EQ(json::write(*stored), json::write(c.kept ? json::Value(*c.kept) : json::Value()));

        // Written by an older version as given: read into the same form.
        SettingsFile older;
        write_file(older.path, json::write(json::Value(json::Object{
                                   {"replay_directory", c.given ? json::Value(*c.given) : json::Value()}})));
        EXPECT_EQ(older.load()->get().replay_directory, c.kept);
    }
}

// A folder named relative to the working folder would be watched and walked from wherever the
// program started, and the same folder would give other paths from one start to the next: set_config
// refuses it and changes nothing, and one found in the file is read as the default, with a reason.
TEST(SettingsUpdate, ARelativeReplayFolderIsRefusedAndReadAsTheDefault) {
    // Just a leading / makes a path full. "~/Documents" is in the list because the tilde is not
    // expanded, and ".." because a path made of dots alone is still relative.
    for (const std::string given : {"./Documents/Heroes of the Storm/Accounts", "Documents/Heroes of the Storm/Accounts",
                                    " ./games/./Accounts/ ", "./", "..", "~/Documents"}) {
        SCOPED_TRACE(given);
        // The error names the path with the outer white space cut but otherwise unchanged, so
        // "./games/./Accounts/" keeps its dot components. The other inputs have no white space
        // around them.
        const std::string trimmed(given == " ./games/./Accounts/ " ? "./games/./Accounts/" : given);
        SettingsFile file;
        const auto service = file.load();
        Settings first;
        first.replay_directory = "/games/Accounts";
        ASSERT_TRUE(service->update(first, {}).ok());
        Settings next = first;
        next.replay_directory = given;
        // A second, valid change in the same update. It must not get through either: the checks
        // below show that a refusal covers the whole update, with file, login entry and
        // announcement left alone.
        next.launch_on_startup = true;
        int announced = 0;
        const auto refused = service->update(next, {.config_changed = [&](const json::Value&) { ++announced; }});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(),
                  "The replay folder must be a full path starting with /, not one relative to the folder the program "
                  "was started from: " + trimmed);
        EXPECT_EQ(service->get(), first);
        EXPECT_EQ(file.on_disk().find("replay_directory")->string(), "/games/Accounts");
        EXPECT_FALSE(file.autostart->registered);
        EXPECT_EQ(announced, 0);

        // A hand-edited file: the default folder, and the log says why.
        test_support::LogCapture log;
        SettingsFile edited;
        write_file(edited.path, json::write(json::Value(json::Object{{"replay_directory", given},
                                                                     {"desktop_notifications", false}})));
        // The unusable path alone is dropped; the other value of the same file is still read.
        const Settings loaded = edited.load()->get();
        EXPECT_EQ(loaded.replay_directory, std::nullopt);
        EXPECT_FALSE(loaded.desktop_notifications);
        // The log quotes the text as it stands in the file, outer spaces included, unlike the
        // error from update(), which shows it trimmed.
        EXPECT_THAT(log.messages("tarvix_uploader_lib::settings"),
                    testing::ElementsAre("Ignoring the replay folder " + given +
                                         " of settings.json: it is relative to the folder the program was started "
                                         "from, not a full path; using the default folder"));
    }
}

// Hooks run outside the update lock, so a second update can complete between an update's store
// and its announcement; the last "config-changed" must still carry the settings in force.
TEST(SettingsUpdate, LastAnnouncementCarriesTheValueInForce) {
    SettingsFile file;
    const auto service = file.load();
    Settings first;
    first.run_in_background = false;
    Settings second = first;
    second.desktop_notifications = false;
    std::vector<json::Value> announced;
    const auto announce = [&](const json::Value& v) { announced.push_back(v); };
    const settings::SettingsService::UpdateHooks second_hooks{nullptr, announce};
    // The second update runs inside the lobby hook of the first, after the first has been stored
    // and before it is announced. The order is: first stored, second stored, second announced,
    // first announced. It also shows that update() can be called from a hook.
    const settings::SettingsService::UpdateHooks first_hooks{
        [&] { ASSERT_TRUE(service->update(second, second_hooks).ok()); }, announce};
    ASSERT_TRUE(service->update(first, first_hooks).ok());
    EXPECT_EQ(service->get(), second);
    // Both updates announce, the nested one before the outer one. The outer announcement therefore
    // comes last and has to carry the value in force; with its own argument, listeners would end
    // with desktop_notifications true although false is stored.
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced.back(), settings::to_json(second));
}

TEST(SettingsUpdate, SubscriberSeesMergedChangesAndStops) {
    SettingsFile file;
    const auto service = file.load();
    auto subscription = service->subscribe();
    Settings a;
    a.run_in_background = false;
    Settings b = a;
    b.desktop_notifications = false;
    // Two updates pass before the subscriber looks. It is woken once and gets b; the value a in
    // between is not kept for it.
    ASSERT_TRUE(service->update(a, {}).ok());
    ASSERT_TRUE(service->update(b, {}).ok());
    std::stop_source stop;
    ASSERT_TRUE(subscription.changed(stop.get_token()));
    EXPECT_EQ(subscription.borrow_and_update(), b);

    // Nothing is pending any more, so the next changed() has to wait until this thread asks for
    // the stop. The result is the same if the stop comes before the waiting begins.
    std::thread canceller([&] { stop.request_stop(); });
    // EXPECT and not ASSERT: an early return would skip the join, and destroying a thread that is
    // still joinable ends the program.
    EXPECT_FALSE(subscription.changed(stop.get_token()));
    canceller.join();
}

// A start-at-login change that fails is no failure of the settings, which are saved and announced;
// its text comes back beside them.
TEST(SettingsUpdate, FailedStartAtLoginChangeIsReported) {
    SettingsFile file;
    const auto service = file.load();
    // Set after loading, so the failure meets the enable() that the update below calls for.
    file.autostart->error = "Read-only file system";
    Settings next;
    next.launch_on_startup = true;
    bool announced = false;
    auto result = service->update(next, {nullptr, [&](const json::Value&) { announced = true; }});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().launch_on_startup_error, "Failed to update launch-on-startup: Read-only file system");
    // The setting stays on although no entry was registered: the wish is kept and the failure is
    // reported beside it, not undone.
    EXPECT_EQ(service->get(), next);
    EXPECT_TRUE(announced);
    EXPECT_TRUE(file.on_disk().find("launch_on_startup")->as_bool());
}

TEST(LaunchOnStartup, ActsOnlyWhenNeededAndReportsEveryFailure) {
    struct Case {
        std::string name;
        bool registered;
        bool wanted;
        // Asks for a fresh registration even if the entry is there already. It matters when the
        // entry is wanted; with nothing registered and nothing wanted it changes nothing.
        bool force;
        bool lies;
        std::string error;
        int enables;
        int disables;
        bool ok;
        bool registered_after;
    };
    // The counters tell "nothing to do" from "done again", which the final state alone cannot: a
    // registered entry that is wanted costs no call, and one call when forced. In the last row
    // enable() reports no error, yet the entry is still absent afterwards, so the result has to
    // come from asking the state again.
    const Case cases[] = {
        {"already as wanted", false, false, false, false, "", 0, 0, true, false},
        {"enable", false, true, false, false, "", 1, 0, true, true},
        {"registered, not forced", true, true, false, false, "", 0, 0, true, true},
        {"registered, forced refresh", true, true, true, false, "", 1, 0, true, true},
        {"forced off does nothing extra", false, false, true, false, "", 0, 0, true, false},
        {"disable", true, false, false, false, "", 0, 1, true, false},
        {"enable fails", false, true, false, false, "denied", 1, 0, false, false},
        {"disable fails", true, false, false, false, "denied", 0, 1, false, true},
        {"enable claims success but nothing is registered", false, true, false, true, "", 1, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAutostart autostart;
        autostart.registered = c.registered;
        autostart.lies = c.lies;
        autostart.error = c.error;
        const auto result = settings::sync_launch_on_startup(autostart, c.wanted, c.force);
        EXPECT_EQ(result.ok(), c.ok);
        // The same opening is required whether the text came from the login entry or from the
        // check that follows a claimed success.
        if (!c.ok) {
            EXPECT_THAT(result.error(), testing::StartsWith("Failed to update launch-on-startup: "));
        }
        EXPECT_EQ(autostart.enables, c.enables);
        EXPECT_EQ(autostart.disables, c.disables);
        EXPECT_EQ(autostart.registered, c.registered_after);
    }
}

// The user turned the login entry off in the desktop's own settings: the setting shows off from the
// next start (or from the next change of any other setting), the entry is never rewritten on by
// itself, and only turning the setting on again writes an enabled entry.
TEST(SettingsUpdate, LoginEntryTurnedOffInTheDesktopCountsAsOff) {
    SettingsFile file;
    Settings wanted_on;
    wanted_on.launch_on_startup = true;
    // The full written form includes lobby_scout_enabled, so loading it does not count as a
    // migration and the saved flag is the sole thing under test.
    write_file(file.path, settings_text(wanted_on));
    file.autostart->registered = true;
    file.autostart->turned_off = true;

    // Start-up brings the entry in line: the desktop's "off" stands and is saved.
    const auto service = file.load();
    ASSERT_TRUE(service->apply_launch_on_startup().ok());
    EXPECT_EQ(file.autostart->enables, 0);
    EXPECT_EQ(file.autostart->state(), platform::AutostartState::TurnedOff);
    EXPECT_FALSE(service->get().launch_on_startup);
    EXPECT_FALSE(file.on_disk().find("launch_on_startup")->as_bool());

    // Turning it on in Settings writes an enabled entry.
    ASSERT_TRUE(service->update(wanted_on, {}).ok());
    EXPECT_EQ(file.autostart->enables, 1);
    EXPECT_EQ(file.autostart->state(), platform::AutostartState::Enabled);
    EXPECT_TRUE(service->get().launch_on_startup);

    // Turned off in the desktop again while running: changing another setting keeps it off.
    file.autostart->turned_off = true;
    // launch_on_startup is still true here, the same as the value in force, so this is no request
    // to turn it on. The service finds the entry switched off and stores false in place of the
    // true it was given; the announcement and the file carry that corrected value.
    Settings other = wanted_on;
    other.desktop_notifications = false;
    // Empty until the hook runs, so a missing announcement fails at the check for a value and not
    // by reading one that is not there.
    std::optional<json::Value> announced;
    ASSERT_TRUE(service->update(other, {{}, [&](const json::Value& v) { announced = v; }}).ok());
    EXPECT_EQ(file.autostart->enables, 1);
    EXPECT_EQ(file.autostart->state(), platform::AutostartState::TurnedOff);
    EXPECT_FALSE(service->get().launch_on_startup);
    ASSERT_TRUE(announced.has_value());
    EXPECT_FALSE(announced->find("launch_on_startup")->as_bool());
    EXPECT_FALSE(file.on_disk().find("desktop_notifications")->as_bool());

    // An entry that is simply missing is still registered again at start-up, as before.
    SettingsFile missing;
    write_file(missing.path, settings_text(wanted_on));
    ASSERT_TRUE(missing.load()->apply_launch_on_startup().ok());
    EXPECT_EQ(missing.autostart->enables, 1);
    EXPECT_TRUE(missing.autostart->is_enabled());
}

// The settings service and the window geometry write "settings.json" at the same time; each keeps
// its own key, neither brings back a stale copy of the other's.
TEST(SettingsUpdate, ConcurrentWriterOfTheSameFileKeepsItsKey) {
    SettingsFile file;
    const auto service = file.load();
    constexpr int kRounds = 40;
    // Writes through the store and not through the service, as another part of the program would.
    // The main thread saves settings meanwhile, so the rounds of the two interleave freely.
    std::thread bounds_writer([&] {
        for (int i = 1; i <= kRounds; ++i) {
            // Opened again in each round through the fixture's registry, the one the service uses
            // too.
            auto store = file.opener()();
            ASSERT_TRUE(store.ok());
            // The callback sets its single key in the object that the store hands over and leaves
            // the rest alone. A failed ASSERT ends just this thread's function, not the test, but
            // the final check on x would then fail as well.
            ASSERT_TRUE(store.value()->update([&](json::Object& o) { o.set("window_bounds", json::Object{{"x", i}}); }).ok());
        }
    });
    Settings next;
    for (int i = 1; i <= kRounds; ++i) {
        next.replay_directory = "/games/" + std::to_string(i);
        ASSERT_TRUE(service->update(next, {}).ok());
    }
    // The file is read after both writers have finished, since the last rounds of both are what is
    // checked.
    bounds_writer.join();
    const json::Value disk = file.on_disk();
    // Both keys must show round 40. If one side saved an object it had read before the other's
    // last write, one of the two would fall back to an earlier number.
    EXPECT_EQ(disk.find("window_bounds")->find("x")->as_i64(), kRounds);
    EXPECT_EQ(disk.find("replay_directory")->string(), "/games/" + std::to_string(kRounds));
}

}  // namespace
