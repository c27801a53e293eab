/*
 * Checks how toon folders are found on disk, which of them may upload under the user's selection
 * or the account limit, and which player in a replay is the owner. The selection tests call the
 * rules directly with lists of handles, and the walk tests build real trees in a temporary folder.
 * The later tests put both together through AppRig, whose shell records the emitted events, so
 * they can tell a changed outcome from a repeated one. Handles are compared without regard to case
 * in the folder rules but exactly in the owner lookup.
 */
#include "state/account_folders.hpp"

#include "replay_parser/replay_parser.hpp"
#include "state/watcher_status.hpp"
#include "state_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;
namespace state = tarvix_uploader_lib::state;
namespace model = tarvix_uploader_lib::model;
namespace replay_parser = tarvix_uploader_lib::replay_parser;

namespace {

using state_test::AppRig;
using test_support::TempDir;
using Handles = std::vector<std::string>;
using Allowed = std::optional<std::unordered_set<std::string>>;

// The range starts at first and holds count handles: numbered_toons(6, 5) gives 1-Hero-1-5 to
// 1-Hero-1-10. Overlapping ranges stand for toons that are both local and claimed.
Handles numbered_toons(int count, int first = 1) {
    Handles out;
    for (int i = first; i < first + count; ++i) out.push_back("1-Hero-1-" + std::to_string(i));
    return out;
}

// Expected sets made here go through the state's own lowercase_all, so they check which toons are
// chosen; the literal sets in the cases check the lower-casing itself.
std::unordered_set<std::string> lower_set(const Handles& handles) {
    std::unordered_set<std::string> out;
    state::lowercase_all(handles, out);
    return out;
}

// No such file is created. The selection rules take the toon from the path, where folder is the
// part that names it, so two calls with the same folder give two replays of one toon.
model::ScanFile replay_in(const std::string& folder, const std::string& name = "a.StormReplay") {
    return model::ScanFile{fs::path("/home/u/Accounts/111") / folder / "Replays" / "Multiplayer" / name, 10, 20};
}

// ---------------------------------------------------------------------------------------------
// Selection rules

TEST(FolderSelection, SelectionLimitAndClaimedToons) {
    struct Case {
        std::string name;
        // nullopt is automatic mode, where the limit decides; an empty list is a selection of
        // nothing.
        std::optional<Handles> selected;
        Handles local;
        Handles claimed;
        std::uint64_t limit;
        // In order: local toons, claimed toons, distinct toons in both lists, the limit applied,
        // and local toons that are not claimed. Local 1 to 7 with claimed 5 to 11 and limit 10
        // give 7, 7, 11, 10, 4.
        std::optional<model::ToonLimitExceeded> breach;
        // nullopt puts no restriction on the folders, while an empty set lets no toon folder
        // through.
        Allowed allowed;
    };
    const Handles twelve = numbered_toons(12);
    const Handles eleven_claimed = numbered_toons(11);
    // Without a selection a breach needs two things: more distinct toons than the limit and at
    // least one unclaimed local toon. With 11 claimed and toons 1 to 4 local the total is 11
    // against 10, but nothing local is unclaimed, so there is no breach; the allowed set still
    // narrows to the claimed toons. Six local and six claimed toons that share two make exactly 10
    // and stay unrestricted.
    const Case cases[] = {
        {"the user's selection, trimmed and lower-cased", Handles{" 1-Hero-1-1 ", "", "X"}, twelve, {}, 10,
         std::nullopt, std::unordered_set<std::string>{"1-hero-1-1", "x"}},
        {"an empty selection allows no toon folder", Handles{}, twelve, {}, 10, std::nullopt,
         std::unordered_set<std::string>{}},
        {"a selection ignores the limit", numbered_toons(3), twelve, {}, 10, std::nullopt,
         lower_set(numbered_toons(3))},
        {"3 local, 2 of them claimed", std::nullopt, numbered_toons(3), numbered_toons(2), 10, std::nullopt,
         std::nullopt},
        {"12 local, none claimed", std::nullopt, twelve, {}, 10, model::ToonLimitExceeded{12, 0, 12, 10, 12},
         std::unordered_set<std::string>{}},
        {"11 claimed, the local ones among them", std::nullopt, numbered_toons(4), eleven_claimed, 10, std::nullopt,
         lower_set(eleven_claimed)},
        {"limit 0 counts as 1", std::nullopt, numbered_toons(2), {}, 0, model::ToonLimitExceeded{2, 0, 2, 1, 2},
         std::unordered_set<std::string>{}},
        {"handles compared trimmed and in lower case", std::nullopt, Handles{" 1-Hero-1-1", "1-HERO-1-1", ""},
         Handles{"1-hero-1-1 "}, 1, std::nullopt, std::nullopt},
        {"exactly at the limit", std::nullopt, numbered_toons(6), numbered_toons(6, 5), 10, std::nullopt,
         std::nullopt},
        {"one past the limit pauses the unclaimed", std::nullopt, numbered_toons(7), numbered_toons(7, 5), 10,
         model::ToonLimitExceeded{7, 7, 11, 10, 4}, lower_set(numbered_toons(7, 5))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto selection = state::compute_folder_selection(c.selected, c.local, c.claimed, c.limit);
        EXPECT_EQ(selection.toon_limit_exceeded, c.breach);
        EXPECT_EQ(selection.allowed_toons, c.allowed);
    }
}

// An allowlist kept from another replay folder may select none of the folders here: nothing
// would upload, so the count of local folders goes with the selection for the user to be told.
TEST(FolderSelection, AnAllowlistThatSelectsNoLocalFolderSaysSo) {
    struct Case {
        std::string name;
        std::optional<Handles> selected;
        Handles local;
        // Set only when a list matches none of the local folders, and then it is the count of them
        // all. It does not count leftovers: with one of three folders selected it is nullopt, not
        // 2.
        std::optional<std::uint64_t> unselected;
    };
    const Case cases[] = {
        {"a list of another folder's toons", Handles{"2-Hero-1-900"}, numbered_toons(3), 3},
        {"an empty list", Handles{}, numbered_toons(2), 2},
        {"one local folder selected, in another case", Handles{"2-Hero-1-900", "1-HERO-1-2"}, numbered_toons(3),
         std::nullopt},
        {"no local folder at all", Handles{"2-Hero-1-900"}, Handles{}, std::nullopt},
        {"no list: automatic mode", std::nullopt, numbered_toons(3), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // With nothing claimed and at most three local toons the limit of 10 plays no part in
        // these cases.
        EXPECT_EQ(state::compute_folder_selection(c.selected, c.local, {}, 10).unselected_folders, c.unselected);
    }
}

TEST(FolderSelection, FilesOutsideToonFoldersAreAlwaysAllowed) {
    // The allowed handles are stored in lower case, as compute_folder_selection returns them,
    // while the paths below keep their capitals.
    const state::AccountFolderSelection selection{std::nullopt, std::unordered_set<std::string>{"1-hero-1-1"}};
    const std::vector<model::ScanFile> files = {
        replay_in("1-Hero-1-2", "dropped.StormReplay"),
        model::ScanFile{"/home/u/Downloads/loose.StormReplay", 1, 1},
        replay_in("1-Hero-1-1", "kept.StormReplay"),
    };
    // The dropped file stands first and the two kept ones follow, so the checks below also show
    // that the input order survives.
    const auto kept = state::retain_selected_toon_files(files, selection);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].path.filename(), "loose.StormReplay");
    EXPECT_EQ(kept[1].path.filename(), "kept.StormReplay");
    // A default selection has no allowed set, so nothing is filtered out.
    EXPECT_EQ(state::retain_selected_toon_files(files, state::AccountFolderSelection{}), files);
    // Windows-style separators in a stored path name the toon as well.
    EXPECT_FALSE(state::is_selected_toon(selection, "C:\\Users\\u\\Accounts\\1\\1-Hero-1-2\\Replays\\a.StormReplay"));
}

TEST(FolderSelection, LimitComesFromAccountThenPolicyThenDefault) {
    model::AccountStatus status;
    EXPECT_EQ(state::account_folder_limit(std::nullopt, std::nullopt), 10u);
    // Zero counts as not stated, for the policy here and for the account below, and the next
    // source is asked. compute_folder_selection differs: a zero limit that reaches it is raised to
    // 1.
    EXPECT_EQ(state::account_folder_limit(std::nullopt, 0u), 10u);
    EXPECT_EQ(state::account_folder_limit(std::nullopt, 7u), 7u);
    EXPECT_EQ(state::account_folder_limit(status, 7u), 7u);
    status.maxClaimedToons = 0;
    EXPECT_EQ(state::account_folder_limit(status, 7u), 7u);
    status.maxClaimedToons = 3;
    EXPECT_EQ(state::account_folder_limit(status, 7u), 3u);
}

TEST(FolderSelection, OwnerToonHelpers) {
    const Handles local = {"1-Hero-1-1", "2-Hero-1-2", "3-Hero-1-3"};
    std::unordered_set<std::string> set;
    state::lowercase_all({"2-HERO-1-2", "3-hero-1-3"}, set);
    // The set holds lower-case handles, but the result keeps the spelling and the order of the
    // local list.
    EXPECT_EQ(state::filter_selected_toons(local, set), (Handles{"2-Hero-1-2", "3-Hero-1-3"}));
    EXPECT_EQ(state::claimed_toon_handles({{"1-Hero-1-1", 1, std::nullopt}, {"2-Hero-1-2", std::nullopt, "A#1"}}),
              (Handles{"1-Hero-1-1", "2-Hero-1-2"}));
}

// ---------------------------------------------------------------------------------------------
// The walk

void make_dirs(const fs::path& p) { fs::create_directories(p); }

TEST(ToonWalk, FindsToonsUpToFourLevelsWithoutFollowingLinks) {
    TempDir dir;
    const fs::path game = dir.path() / "Heroes of the Storm";
    const fs::path accounts = game / "Accounts";
    make_dirs(accounts / "111" / "1-Hero-1-1" / "Replays" / "Multiplayer");
    make_dirs(accounts / "222" / "2-Hero-1-2" / "Replays");
    make_dirs(accounts / "333" / "1-Hero-1-1");                  // the same toon again
    make_dirs(accounts / "444" / "x" / "y" / "5-Hero-1-5");       // depth 4 below Accounts
    make_dirs(accounts / "444" / "x" / "y" / "z" / "3-Hero-1-3"); // depth 5: too deep
    // A plain file with a toon's name must not be counted.
    test_support::write_file(accounts / "555" / "4-Hero-1-4", "a file, not a folder");
    // The link has a toon name of its own, so 2-Hero-1-9 would show up in the result if links were
    // taken for folders.
    fs::create_symlink(accounts / "222" / "2-Hero-1-2", accounts / "555" / "2-Hero-1-9");  // a link
    fs::create_symlink(accounts, accounts / "111" / "loop");                              // a loop
    // A link without a target must not end the walk or raise an error.
    fs::create_symlink(dir.path() / "missing", accounts / "111" / "dangling");

    auto found = state::scan_toon_folders(accounts);
    // Directory listings come in no fixed order, so the result is sorted before it is compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Handles{"1-Hero-1-1", "2-Hero-1-2", "5-Hero-1-5"}));

    // From the game's own folder the deepest toon is one level too far.
    found = state::scan_toon_folders(game);
    // The count starts at the folder passed in: Accounts is level 1 here, which puts 1-Hero-1-1 at
    // level 3 and 5-Hero-1-5 at level 5.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Handles{"1-Hero-1-1", "2-Hero-1-2"}));

    // The root's own link is followed.
    fs::create_symlink(accounts, dir.path() / "linked-accounts");
    EXPECT_EQ(state::scan_toon_folders(dir.path() / "linked-accounts").size(), 3u);

    // A root inside a toon folder names that toon first.
    const auto inside = state::scan_toon_folders(accounts / "111" / "1-Hero-1-1" / "Replays");
    // Below this root there is only Multiplayer, so the handle can come only from the root's own
    // path.
    EXPECT_EQ(inside, (Handles{"1-Hero-1-1"}));

    // Missing roots, files and the file-system root are not walked.
    EXPECT_TRUE(state::scan_toon_folders(dir.path() / "missing").empty());
    EXPECT_TRUE(state::scan_toon_folders(accounts / "555" / "4-Hero-1-4").size() == 1);  // its path names a toon
    EXPECT_TRUE(state::scan_toon_folders("/").empty());
}

TEST(ToonWalk, StopsAtTwoHundredToons) {
    TempDir dir;
    // The 260 folders lie directly in the root, far fewer entries than the walk's other bound of
    // about 5,000, so only the cap on toons can stop it. Which toons are met first depends on the
    // listing, hence only the size is compared.
    for (const auto& toon : numbered_toons(260)) make_dirs(dir.path() / toon);
    EXPECT_EQ(state::scan_toon_folders(dir.path()).size(), state::kToonWalkMaxToons);
}

// A huge tree: 150 account folders of 40 files and one toon each. Without a bound on the entries
// examined every toon would be found; with it the walk ends after about 5,000 entries.
TEST(ToonWalk, StopsAfterFiveThousandEntries) {
    TempDir dir;
    for (int i = 0; i < 150; ++i) {
        const fs::path account = dir.path() / ("account-" + std::to_string(i));
        make_dirs(account / ("1-Hero-1-" + std::to_string(i)));
        for (int f = 0; f < 40; ++f) test_support::write_file(account / ("file-" + std::to_string(f)), "");
    }
    // The tree has 150 * 42 = 6,300 entries below the root, more than the walk examines, and its
    // 150 toons stay under the cap on toons. 4999 / 42 is 119 in whole numbers, so 118 to 120
    // toons are accepted.
    const auto found = state::scan_toon_folders(dir.path());
    // Each account folder costs 42 entries (itself, 40 files, the toon); the toon may come first
    // or last in its folder's listing.
    EXPECT_GE(found.size(), 4999u / 42 - 1);
    EXPECT_LE(found.size(), 4999u / 42 + 1);
}

// ---------------------------------------------------------------------------------------------
// With the shared state

TEST(RefreshAccountFolders, StoresTheBreachAndPublishesOnlyChanges) {
    AppRig rig;
    // Twelve unclaimed toons against the default limit of 10 give the breach expected below.
    for (const auto& toon : numbered_toons(12)) make_dirs(rig.dir.path() / "Accounts" / "1" / toon);
    const fs::path root = rig.dir.path() / "Accounts";

    auto selection = state::refresh_account_folders(*rig.shell, root);
    ASSERT_TRUE(selection.toon_limit_exceeded.has_value());
    EXPECT_EQ(*selection.toon_limit_exceeded, (model::ToonLimitExceeded{12, 0, 12, 10, 12}));
    EXPECT_EQ(rig.app->toon_limit_exceeded(), selection.toon_limit_exceeded);
    // One change means one event and one tray refresh, which is the baseline for the counts that
    // follow.
    EXPECT_EQ(rig.shell->emitted_names(), (std::vector<std::string>{"watcher-status-changed"}));
    EXPECT_EQ(rig.shell->tray_refreshes.load(), 1);
    EXPECT_EQ(*rig.shell->emitted()[0].payload.find("toon_limit_exceeded"),
              model::to_json(*selection.toon_limit_exceeded));

    // The same outcome again publishes nothing.
    (void)state::refresh_account_folders(*rig.shell, root);
    EXPECT_EQ(rig.shell->emitted().size(), 1u);

    // The policy raises the limit: the breach is gone, and that is published.
    {
        // The inner block lets go of the mutex before the next refresh, which has to see the new
        // limit. Twelve toons fit under 20, so both the breach and the restriction disappear.
        std::lock_guard lock(rig.link->mutex);
        rig.link->policy_max = 20;
    }
    selection = state::refresh_account_folders(*rig.shell, root);
    EXPECT_FALSE(selection.toon_limit_exceeded.has_value());
    EXPECT_FALSE(selection.allowed_toons.has_value());
    EXPECT_EQ(rig.shell->emitted().size(), 2u);

    // The user's selection is read afresh on each call.
    tarvix_uploader_lib::settings::Settings chosen;
    chosen.selected_owner_toons = Handles{"1-Hero-1-3"};
    rig.set_settings(chosen);
    selection = state::refresh_account_folders(*rig.shell, root);
    EXPECT_EQ(selection.allowed_toons, (std::unordered_set<std::string>{"1-hero-1-3"}));
    // The key is left out of the payload when there is nothing to report; it is not sent as null.
    EXPECT_EQ(rig.shell->emitted().back().payload.find("unselected_folders"), nullptr);

    // A list that selects none of the folders here is published, and so is its end.
    chosen.selected_owner_toons = Handles{"2-Hero-1-900"};
    rig.set_settings(chosen);
    // Counted again here because the test does not fix whether the refresh with 1-Hero-1-3
    // published an event.
    const std::size_t before = rig.shell->emitted().size();
    selection = state::refresh_account_folders(*rig.shell, root);
    EXPECT_EQ(selection.unselected_folders, 12u);
    ASSERT_EQ(rig.shell->emitted().size(), before + 1);
    ASSERT_NE(rig.shell->emitted().back().payload.find("unselected_folders"), nullptr);
    EXPECT_EQ(rig.shell->emitted().back().payload.find("unselected_folders")->as_u64(), 12u);
    // One handle that exists locally is enough to end the report, even though 2-Hero-1-900 still
    // matches nothing.
    chosen.selected_owner_toons = Handles{"2-Hero-1-900", "1-Hero-1-4"};
    rig.set_settings(chosen);
    (void)state::refresh_account_folders(*rig.shell, root);
    ASSERT_EQ(rig.shell->emitted().size(), before + 2);
    EXPECT_EQ(rig.shell->emitted().back().payload.find("unselected_folders"), nullptr);
}

TEST(CheckFolderSelection, RefusalTextsAndFiltering) {
    AppRig rig;
    model::AccountStatus status;
    // Claims 1-Hero-1-100 to 1-Hero-1-108, which leaves room for exactly one more toon under the
    // limit of 10.
    for (const auto& toon : numbered_toons(9, 100)) status.claimedToons.push_back({toon, 1, std::nullopt});
    rig.app->set_cached_account_status(status);

    // Two toons the service does not count, nine it does, limit 10.
    auto refused = state::check_folder_selection(*rig.shell, {replay_in("2-Hero-1-1"), replay_in("2-Hero-1-2"),
                                                               replay_in("2-Hero-1-1", "b.StormReplay")});
    // Three files name only two new toons, since the third is a second replay of 2-Hero-1-1: 9 + 2
    // = 11, the total in the text.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Selected folder spans 2 Qirn account folders (11 total with your uploader), which exceeds the "
              "10-account limit. Choose which folders to upload in Settings \u2192 Replay Folder.");

    // One unclaimed toon fits: every file goes.
    auto fits = state::check_folder_selection(*rig.shell, {replay_in("2-Hero-1-1"), replay_in("1-Hero-1-100")});
    ASSERT_TRUE(fits.ok()) << fits.error();
    // 1-Hero-1-100 is already claimed, so only 2-Hero-1-1 is added and the total is 10, which is
    // still allowed.
    EXPECT_EQ(fits.value().size(), 2u);

    // Files outside toon folders are returned unchanged.
    const std::vector<model::ScanFile> loose = {{"/tmp/a.StormReplay", 1, 2}, {"/tmp/b.StormReplay", 3, 4}};
    EXPECT_EQ(state::check_folder_selection(*rig.shell, loose).value(), loose);

    // A selection that excludes every file's toon.
    tarvix_uploader_lib::settings::Settings chosen;
    chosen.selected_owner_toons = Handles{"5-Hero-1-5"};
    rig.set_settings(chosen);
    auto unchecked = state::check_folder_selection(*rig.shell, {replay_in("2-Hero-1-1")});
    // When the selection leaves no file the caller gets an error text and not an empty list, so
    // the user learns why nothing is uploaded.
    ASSERT_FALSE(unchecked.ok());
    EXPECT_EQ(unchecked.error(),
              "All replays in this folder belong to unchecked Qirn account folders. Update your folder selection in "
              "Settings \u2192 Replay Folder.");
    // A selection that includes one of them keeps its files and the loose ones, in order.
    chosen.selected_owner_toons = Handles{"2-Hero-1-2"};
    rig.set_settings(chosen);
    auto kept = state::check_folder_selection(
        *rig.shell, {replay_in("2-Hero-1-1"), loose[0], replay_in("2-Hero-1-2", "mine.StormReplay")});
    ASSERT_TRUE(kept.ok());
    // 2-Hero-1-1 is not selected and drops out; the loose file stays because it belongs to no
    // toon. The size is asserted first, as the lines below index into the result.
    ASSERT_EQ(kept.value().size(), 2u);
    EXPECT_EQ(kept.value()[0], loose[0]);
    EXPECT_EQ(kept.value()[1].path.filename(), "mine.StormReplay");
}

// ---------------------------------------------------------------------------------------------
// Owner's player

TEST(OwnerPlayer, FolderToonFirstThenOwnerHandles) {
    // Each player has a handle, a name, a hero and whether they won. Only Beta, who plays Jaina,
    // is a winner.
    replay_parser::ReplaySummary summary;
    summary.players = {{"1-Hero-1-1", "Alpha", "Abathur", false},
                       {"1-Hero-1-2", "Beta", "Jaina", true},
                       {"1-Hero-1-3", "Gamma", "Muradin", false}};
    summary.game_length_secs = 1200;
    summary.has_winner = true;

    EXPECT_EQ(state::find_owner_player(summary, "1-Hero-1-2", {"1-Hero-1-1"})->name, "Beta");
    // A blank folder toon and the empty handle are passed over and the next handle is trimmed.
    // Gamma wins over Alpha because the order of the handles counts, not that of the players.
    EXPECT_EQ(state::find_owner_player(summary, " ", {"", " 1-Hero-1-3 ", "1-Hero-1-1"})->name, "Gamma");
    // A folder toon that matches no player does not end the search; the owner handles are tried
    // next.
    EXPECT_EQ(state::find_owner_player(summary, "1-Hero-1-9", {"1-Hero-1-1"})->name, "Alpha");
    EXPECT_EQ(state::find_owner_player(summary, std::nullopt, {"1-hero-1-1"}), nullptr);  // exact case

    const fs::path path = "/home/u/Accounts/1/1-Hero-1-2/Replays/Multiplayer/a.StormReplay";
    // The handle list is empty, so the player is found only through the toon folder in the path.
    EXPECT_EQ(state::owner_player_fields(&summary, path, {}),
              (state::OwnerPlayerFields{"Jaina", 1200u, true}));
    summary.has_winner = false;
    summary.game_length_secs = 0;
    // A length of 0 and a replay without a winner are reported as unknown, not as zero seconds or
    // a loss; the hero stays known.
    EXPECT_EQ(state::owner_player_fields(&summary, path, {}), (state::OwnerPlayerFields{"Jaina", std::nullopt, std::nullopt}));
    // With neither a toon in the path nor an owner handle there is no player, and every field
    // stays empty, even though the summary is there.
    EXPECT_EQ(state::owner_player_fields(&summary, "/tmp/a.StormReplay", {}), state::OwnerPlayerFields{});
    // Without a summary the fields stay empty as well, although both the path and the handle name
    // a toon.
    EXPECT_EQ(state::owner_player_fields(nullptr, path, {"1-Hero-1-2"}), state::OwnerPlayerFields{});
}

}  // namespace
