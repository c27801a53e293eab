// Launcher repair on a temporary home: the verdict table, the comparison form, Exec quoting, a
// repair over ours, foreign and broken .desktop files with the legacy installation beside them,
// launchers that wrap the program (env, gamemoderun, prime-run, sh -c, others), and launchers
// that are links.

#include "desktop/launcher_repair.hpp"
#include "logging.hpp"
#include "platform/known_folders.hpp"
#include "runtime/runtime.hpp"

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace platform = tarvix_uploader_lib::platform;
namespace runtime = tarvix_uploader_lib::runtime;
namespace logging = tarvix_uploader_lib::logging;
namespace fs = std::filesystem;
using V = desktop::LauncherVerdict;

// classify_launcher() decides from the launcher's name, its target and the running executable's
// path. None of these paths is created here, so the verdicts rest on the text alone.
TEST(LauncherVerdict, Table) {
    const fs::path exe = "/home/u/.local/bin/tarvix-uploader";
    struct Case {
        const char* name;
        const char* target;
        V verdict;
    };
    // The rows with x.desktop show the part played by each name. A target ending in "_amd64-setup"
    // is an installer and is repointed whatever the launcher is called; "_amd64.AppImage" is not,
    // and is kept. The same kind of AppImage behind a launcher that starts with the product's name
    // is repointed for that name.
    const Case cases[] = {
        // Named after the product, pointing at the legacy installation's executable.
        {"Tarvix Replay Uploader.desktop", "/home/u/.local/share/Tarvix Replay Uploader/tarvix-uploader",
         V::RepointAndRemove},
        {"TARVIX REPLAY UPLOADER.DESKTOP", "/x/tarvix replay uploader/TARVIX-UPLOADER", V::RepointAndRemove},
        // An old copy in a folder of another name: repointed, never removed.
        {"uploader.desktop", "/opt/old/tarvix-uploader", V::Repoint},
        // Installers, wherever they lie.
        {"setup.desktop", "/home/u/Downloads/tarvix-replay-uploader-setup-0.5.0.AppImage", V::Repoint},
        {"x.desktop", "/home/u/Downloads/Tarvix Replay Uploader_0.5.0_amd64-setup", V::Repoint},
        {"x.desktop", "/home/u/Downloads/Tarvix Replay Uploader_0.5.0_amd64.AppImage", V::Keep},
        {"Tarvix Replay Uploader beta.desktop", "/home/u/Downloads/Tarvix Replay Uploader_0.5.0.AppImage", V::Repoint},
        // Named after the product but pointing at something unrelated: stale all the same.
        {"Tarvix Replay Uploader.desktop", "/usr/bin/firefox", V::Repoint},
        {"firefox.desktop", "/usr/bin/firefox", V::Keep},
        // Already right, in any spelling of the same path.
        {"Tarvix Replay Uploader.desktop", "/home/u/.local/bin/tarvix-uploader", V::Keep},
        {"Tarvix Replay Uploader.desktop", "/home/u/.local//bin/./tarvix-uploader/", V::Keep},
        // Letter case counts in Linux paths: another file.
        {"Tarvix Replay Uploader.desktop", "/home/u/.local/bin/Tarvix-Uploader", V::Repoint},
        {"Tarvix Replay Uploader.lnk", "/opt/old/tarvix-uploader", V::Keep},
        {"Tarvix Replay Uploader.desktop", "", V::Keep},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop::classify_launcher(c.name, c.target, exe), c.verdict) << c.name << " -> " << c.target;
}

// Checks the paths the repair works from. They must be those the install step uses, since the
// repair and the clean-up act only when the program runs from current_install.
TEST(LauncherVerdict, CurrentInstallationIsTheInstallStepsPath) {
    // Only HOME is set, so the folders must come from the defaults below it, not from variables of
    // the machine running the test.
    const std::map<std::string, std::string> env = {{"HOME", "/home/u"}};
    platform::XdgKnownFolders folders(
        [&](std::string_view name) -> std::optional<std::string> {
            auto it = env.find(std::string(name));
            return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [] { return std::optional<fs::path>(); });
    const auto paths = desktop::launcher_paths(folders);
    // Guards the uses of `paths` below, as launcher_paths() may return nothing.
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->current_install, "/home/u/.local/bin/tarvix-uploader");
    EXPECT_EQ(paths->legacy_folder, "/home/u/.local/share/Tarvix Replay Uploader");
    EXPECT_EQ(paths->launcher_folders,
              (std::vector<fs::path>{"/home/u/Desktop", "/home/u/.local/share/applications"}));
    // Doubled and trailing slashes are ignored in the comparison, letter case is not: on Linux a
    // name in capitals is another file.
    EXPECT_TRUE(desktop::is_current_install_path("/home/u/.local/bin/tarvix-uploader", *paths));
    EXPECT_TRUE(desktop::is_current_install_path("/home/u/.local/bin//tarvix-uploader/", *paths));
    EXPECT_FALSE(desktop::is_current_install_path("/home/u/.local/bin/TARVIX-UPLOADER", *paths));
    EXPECT_FALSE(desktop::is_current_install_path("/opt/tarvix/tarvix-uploader", *paths));
}

// Checks the exact quoted text first, then lets GLib split it again, so that the quoting is proved
// against a parser this program did not write.
TEST(LauncherExec, QuotingReadsBackAsTheSameWords) {
    // Pairs of a plain word and its quoted form. A word with nothing special stays bare. In the
    // fourth pair the double quote, dollar sign, backquote and backslash each get a backslash
    // inside the quotes. "#x" needs quotes because GLib takes a # at the start of a word for a
    // comment.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/.local/bin/tarvix-uploader", "/home/u/.local/bin/tarvix-uploader"},
        {"/home/my user/bin/tarvix-uploader", "\"/home/my user/bin/tarvix-uploader\""},
        {"%U", "%U"},
        {"--name=a\"b$c`d\\e", "\"--name=a\\\"b\\$c\\`d\\\\e\""},
        {"#x", "\"#x\""},
        {"", "\"\""},
    };
    for (const auto& [word, quoted] : cases) {
        EXPECT_EQ(desktop::quote_exec_argument(word), quoted);
        // %U is a field code that the desktop replaces with the files or links to open. It must
        // stay bare, and it is not put through the parser here.
        if (std::string_view(word) == "%U") continue;
        gchar** argv = nullptr;
        gint argc = 0;
        ASSERT_TRUE(g_shell_parse_argv((std::string("prog ") + quoted).c_str(), &argc, &argv, nullptr)) << quoted;
        // "prog" is the first word and the quoted one the second. An empty word written without
        // its quotes would vanish and leave 1, as would a bare "#x".
        EXPECT_EQ(argc, 2);
        EXPECT_STREQ(argv[1], word);
        g_strfreev(argv);
    }
}

/// A temporary home with the install step's layout, a legacy installation and launchers.
struct Home {
    // Must come first: the members below build their values from dir.path().
    test_support::TempDir dir{"tarvix-home"};
    std::map<std::string, std::string> env{{"HOME", dir.path().string()}};
    // The function holds `this` and looks in `env` at each call, so a test may change `env` later.
    // It also means that a Home must not be copied or moved, as the copy would read the old
    // object's map.
    platform::XdgKnownFolders folders{[this](std::string_view name) -> std::optional<std::string> {
                                          auto it = env.find(std::string(name));
                                          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
                                      },
                                      [] { return std::optional<fs::path>(); }};
    fs::path exe = dir.path() / ".local/bin/tarvix-uploader";
    fs::path desktop_dir = dir.path() / "Desktop";
    fs::path apps = dir.path() / ".local/share/applications";
    fs::path legacy = dir.path() / ".local/share/Tarvix Replay Uploader";

    // Lays out a current installation and a legacy one side by side. The legacy folder holds just
    // the two files the clean-up knows, so removing both leaves it empty and lets the folder go
    // too.
    Home() {
        test_support::write_file(exe, "current");
        test_support::write_file(legacy / "tarvix-uploader", "old");
        test_support::write_file(legacy / "uninstall", "old uninstaller");
        fs::create_directories(desktop_dir);
        fs::create_directories(apps);
    }
    // Worked out anew at each call. value() throws if no paths can be found, which ends the test
    // at once.
    [[nodiscard]] desktop::LauncherPaths paths() const { return desktop::launcher_paths(folders).value(); }
    void launcher(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) const {
        test_support::write_file(file, text);
        // Set after writing, so the mode is exactly the one asked for, whatever the umask of the
        // test run.
        fs::permissions(file, mode);
    }
};

// The text of a launcher named after the product. `exec` goes in as it is, so the caller does the
// quoting and escaping; `extra` is whole lines, each with its line end. The comment and the
// translated name are there to show that a rewrite keeps what it does not have to change.
std::string entry(const std::string& exec, const std::string& extra = "") {
    return "# a comment kept\n[Desktop Entry]\nType=Application\nName=Tarvix Replay Uploader\nName[de]=Tarvix "
           "Replay Uploader DE\nExec=" +
           exec + "\nIcon=tarvix-uploader\n" + extra;
}

/// A key of the launcher's "Desktop Entry" group as GLib reads it; empty when absent.
std::string key_of(const fs::path& launcher, const char* key) {
    // The value comes back unescaped, so "\\\\" in the file is read as "\\". A file that cannot be
    // loaded, a missing key and an empty value all give the same empty string.
    GKeyFile* kf = g_key_file_new();
    std::string value;
    if (g_key_file_load_from_file(kf, launcher.c_str(), G_KEY_FILE_NONE, nullptr)) {
        // GLib hands over a string that the caller must free, so it is copied into `value` first.
        if (gchar* v = g_key_file_get_string(kf, "Desktop Entry", key, nullptr)) {
            value = v;
            g_free(v);
        }
    }
    g_key_file_free(kf);
    return value;
}

// One run of the repair over every kind of launcher at once, so that a wrong decision about one
// cannot hide behind the others. Files that must stay are compared byte for byte, rewritten ones
// by key.
TEST(LauncherRepair, RepointsOursKeepsForeignAndBrokenAndRemovesOnlyTheLegacyCopy) {
    Home home;
    const fs::path stale = home.desktop_dir / "Tarvix Replay Uploader.desktop";
    // The path is quoted since the legacy folder's name contains spaces. The argument, the field
    // code, TryExec and the mode 0755 are each checked after the rewrite.
    home.launcher(stale,
                  entry("\"" + home.legacy.string() + "/tarvix-uploader\" --autostart %U",
                        "TryExec=" + home.legacy.string() + "/tarvix-uploader\n"),
                  fs::perms(0755));
    const fs::path installer = home.apps / "uploader-setup.desktop";
    const fs::path downloads = home.dir.path() / "Downloads";
    // The installer really exists, to show that repointing its launcher does not delete it.
    test_support::write_file(downloads / "tarvix-replay-uploader-setup-0.5.0.AppImage", "installer");
    home.launcher(installer, entry(downloads.string() + "/tarvix-replay-uploader-setup-0.5.0.AppImage"));
    // A copy in a folder that is named like the legacy one but is not it: repointed, kept.
    const fs::path lookalike = downloads / "Tarvix Replay Uploader" / "tarvix-uploader";
    // Its path ends in the same folder and file name as the legacy executable's, so the names
    // alone would match. Only the full path tells that this copy must not be removed.
    test_support::write_file(lookalike, "a copy the user keeps");
    const fs::path lookalike_launcher = home.apps / "Tarvix Replay Uploader (copy).desktop";
    home.launcher(lookalike_launcher, entry("'" + lookalike.string() + "'"));
    const fs::path ours = home.apps / "com.tarvix.uploader.desktop";
    // Already right but written with quotes that a rewrite would not need. Its text must stay as
    // it is, so a launcher with the right target is not written at all.
    home.launcher(ours, entry("\"" + home.exe.string() + "\""));
    const fs::path foreign = home.apps / "firefox.desktop";
    home.launcher(foreign, "[Desktop Entry]\nType=Application\nName=Firefox\nExec=/usr/bin/firefox %u\n");
    const fs::path mentions = home.apps / "notes.desktop";
    // The program is named only in the Comment key. Looking for the name anywhere in the text
    // would wrongly pick this launcher; what counts is what Exec runs.
    home.launcher(mentions, "[Desktop Entry]\nName=Notes\nComment=about tarvix-uploader\nExec=/usr/bin/gedit\n");
    const fs::path broken = home.desktop_dir / "Tarvix Replay Uploader (broken).desktop";
    // Named after the product but without a group header, so it cannot be loaded as a key file.
    // There is no Exec to judge, and the file stays as it is.
    home.launcher(broken, "this is not a key file\n\x01\x02");
    const fs::path nested = home.apps / "sub" / "Tarvix Replay Uploader.desktop";
    // Stale in name and target, but in a subfolder: the repair looks at the files directly in the
    // launcher folders and does not go down.
    home.launcher(nested, entry("/opt/old/tarvix-uploader"));
    const fs::path not_launcher = home.desktop_dir / "Tarvix Replay Uploader.txt";
    home.launcher(not_launcher, "Exec=/opt/old/tarvix-uploader");

    std::map<fs::path, std::string> before;
    for (const fs::path& p : {ours, foreign, mentions, broken, nested, not_launcher}) before[p] = test_support::read_file(p);

    desktop::repair_launchers(home.paths(), home.exe);

    // The stale launcher now runs the current executable with its arguments, from its folder.
    EXPECT_EQ(key_of(stale, "Exec"), home.exe.string() + " --autostart %U");
    // The working folder changes along with the program, as the entry had no Path key before.
    EXPECT_EQ(key_of(stale, "Path"), home.exe.parent_path().string());
    EXPECT_EQ(key_of(stale, "TryExec"), home.exe.string());
    EXPECT_EQ(key_of(stale, "Icon"), "tarvix-uploader");
    // Read as raw text, because key_of() would show neither the comment nor the translated name.
    const std::string rewritten = test_support::read_file(stale);
    EXPECT_NE(rewritten.find("# a comment kept"), std::string::npos);
    EXPECT_NE(rewritten.find("Name[de]=Tarvix Replay Uploader DE"), std::string::npos);
    // The launcher's executable bits must survive: the rewrite gives the new file the mode of the
    // old one.
    EXPECT_EQ(fs::status(stale).permissions() & fs::perms::all, fs::perms(0755));
    // The repair removes the legacy executable its launcher pointed at. The uninstaller beside it
    // is left for the clean-up below.
    EXPECT_FALSE(fs::exists(home.legacy / "tarvix-uploader"));

    // Written here without quotes, as the expected values assume a temporary path with no
    // character that needs them.
    EXPECT_EQ(key_of(installer, "Exec"), home.exe.string());
    EXPECT_TRUE(fs::exists(downloads / "tarvix-replay-uploader-setup-0.5.0.AppImage"));
    EXPECT_EQ(key_of(lookalike_launcher, "Exec"), home.exe.string());
    EXPECT_TRUE(fs::exists(lookalike));
    for (const auto& [p, text] : before) EXPECT_EQ(test_support::read_file(p), text) << p;

    // The legacy clean-up removes the second known file and then the empty folder.
    EXPECT_TRUE(desktop::cleanup_legacy_install(home.paths(), home.exe));
    EXPECT_FALSE(fs::exists(home.legacy));

    // A second run changes nothing.
    std::map<fs::path, std::string> after;
    // Takes the content of every regular file in the home, launchers and programs alike, to
    // compare after the second run.
    for (const auto& e : fs::recursive_directory_iterator(home.dir.path())) {
        if (e.is_regular_file()) after[e.path()] = test_support::read_file(e.path());
    }
    desktop::repair_launchers(home.paths(), home.exe);
    // False says that nothing was removed, which is right here because the first clean-up took the
    // whole folder.
    EXPECT_FALSE(desktop::cleanup_legacy_install(home.paths(), home.exe));
    for (const auto& [p, text] : after) EXPECT_EQ(test_support::read_file(p), text) << p;
}

// The clean-up goes by two fixed names. Whatever else the folder holds stays and keeps the folder
// in place, and links are not followed.
TEST(LauncherRepair, LegacyCleanupTouchesOnlyItsTwoFiles) {
    Home home;
    test_support::write_file(home.legacy / "settings.ini", "the user's");
    // A folder whose name merely begins like the executable's, to catch a match by prefix.
    fs::create_directories(home.legacy / "tarvix-uploader.d");
    // True because it removed files, even though the folder itself had to stay.
    EXPECT_TRUE(desktop::cleanup_legacy_install(home.paths(), home.exe));
    EXPECT_FALSE(fs::exists(home.legacy / "tarvix-uploader"));
    EXPECT_FALSE(fs::exists(home.legacy / "uninstall"));
    EXPECT_TRUE(fs::exists(home.legacy / "settings.ini"));
    EXPECT_TRUE(fs::exists(home.legacy / "tarvix-uploader.d"));

    // Links are never followed: not the folder, not a file in it.
    Home linked;
    const fs::path real = linked.dir.path() / "real";
    test_support::write_file(real / "tarvix-uploader", "kept");
    // The folder made by Home has to go first, as a link cannot be created where something already
    // exists.
    fs::remove_all(linked.legacy);
    fs::create_directory_symlink(real, linked.legacy);
    // The legacy folder is now a link, so nothing behind it is touched, although a file of the
    // right name lies there.
    EXPECT_FALSE(desktop::cleanup_legacy_install(linked.paths(), linked.exe));
    EXPECT_TRUE(fs::exists(real / "tarvix-uploader"));

    Home file_link;
    // Makes room for the link. The uninstaller stays a real file, so one of the two known names
    // can be removed and the other cannot.
    fs::remove(file_link.legacy / "tarvix-uploader");
    const fs::path elsewhere = file_link.dir.path() / "elsewhere";
    test_support::write_file(elsewhere, "kept");
    fs::create_symlink(elsewhere, file_link.legacy / "tarvix-uploader");
    EXPECT_TRUE(desktop::cleanup_legacy_install(file_link.paths(), file_link.exe));  // uninstall went
    EXPECT_TRUE(fs::exists(elsewhere));
    // The link itself stays as well, not just the file it leads to.
    EXPECT_TRUE(fs::is_symlink(file_link.legacy / "tarvix-uploader"));
}

// Both repair and clean-up are tied to the installed copy. One started from a download folder must
// not point launchers at itself or delete anything.
TEST(LauncherRepair, ACopyRunFromElsewhereTouchesNothing) {
    Home home;
    const fs::path stale = home.desktop_dir / "Tarvix Replay Uploader.desktop";
    // A launcher that the repair would change if it ran from the right place, as the last part of
    // this test shows.
    home.launcher(stale, entry("\"" + home.legacy.string() + "/tarvix-uploader\""));
    const std::string text = test_support::read_file(stale);
    const fs::path elsewhere = home.dir.path() / "Downloads/tarvix-uploader";
    EXPECT_FALSE(desktop::cleanup_legacy_install(home.paths(), elsewhere));

    auto clock = std::make_shared<runtime::ManualClock>();
    {
        runtime::Runtime rt(clock);
        // A handle that is not valid means that no task was started. The same goes for an
        // executable whose own path is not known, the nullopt case next.
        EXPECT_FALSE(desktop::start_launcher_repair(rt, home.folders, elsewhere).valid());
        EXPECT_FALSE(desktop::start_launcher_repair(rt, home.folders, std::nullopt).valid());
    }
    EXPECT_EQ(test_support::read_file(stale), text);
    EXPECT_TRUE(fs::exists(home.legacy / "tarvix-uploader"));


    // From the current installation the same call repairs and cleans up.
    runtime::Runtime rt(clock);
    // The repair runs as a task, so the files may be looked at only after wait() has returned.
    ASSERT_TRUE(desktop::start_launcher_repair(rt, home.folders, home.exe).wait());
    EXPECT_EQ(key_of(stale, "Exec"), home.exe.string());
    // Shows that both steps ran: the repair took the executable its launcher pointed at, the
    // clean-up took the uninstaller and the empty folder.
    EXPECT_FALSE(fs::exists(home.legacy));
}

/// The words of a launcher's Exec value, or of a shell script's simple command, as GLib splits
/// them.
std::vector<std::string> shell_words_of(const std::string& script) {
    gchar** argv = nullptr;
    std::vector<std::string> words;
    // Text that GLib cannot split, such as an open quote or an empty string, gives an empty list,
    // which then fails the comparison with the expected words.
    if (!g_shell_parse_argv(script.c_str(), nullptr, &argv, nullptr)) return words;
    for (gchar** p = argv; *p != nullptr; ++p) words.emplace_back(*p);
    g_strfreev(argv);
    return words;
}

/// An Exec value as a key file holds it: its backslashes escaped.
std::string key_file_value(const std::string& value) {
    std::string out;
    for (char c : value) {
        // Key files use the backslash for escapes of their own. "\\$HOME" is therefore written as
        // "\\\\$HOME", and reading the key gives the single backslash back. Without this the
        // quoting meant for Exec would be lost or refused.
        if (c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

TEST(LauncherRepair, AWrappedLauncherOfThisInstallationIsLeftAlone) {
    // Every one is named after the product, which alone once made it count as stale.
    const char* const cases[] = {
        "env WEBKIT_DISABLE_COMPOSITING_MODE=1 {exe}",
        "env WEBKIT_DISABLE_COMPOSITING_MODE=1 ~/.local/bin/tarvix-uploader",
        "env -u GTK_THEME LANG=C {exe} --autostart %U",
        "gamemoderun {exe} %U",
        "prime-run {exe}",
        "sh -c \"WEBKIT_DISABLE_COMPOSITING_MODE=1 exec {exe} --autostart\"",
        "sh -c \"\\$HOME/.local/bin/tarvix-uploader\"",
        "bash -lc \"cd /tmp && exec ~/.local/bin/tarvix-uploader\"",
        "firejail --quiet {exe}",
        "{exe} --headless",
    };
    for (const char* c : cases) {
        // A new home for each case, since a repair changes files and the next case must not start
        // from them.
        Home home;
        std::string exec = c;
        // Puts in the current executable's path; 5 is the length of "{exe}". The cases with ~ or
        // $HOME have no placeholder: there the repair itself has to find that the path leads to
        // this home.
        if (auto at = exec.find("{exe}"); at != std::string::npos) exec.replace(at, 5, home.exe.string());
        const fs::path launcher = home.apps / "Tarvix Replay Uploader.desktop";
        home.launcher(launcher, entry(key_file_value(exec)));
        const std::string before = test_support::read_file(launcher);
        desktop::repair_launchers(home.paths(), home.exe);
        // The whole text must be the same, so neither the wrapper nor the quoting may be tidied
        // up, even though the first word is not the program.
        EXPECT_EQ(test_support::read_file(launcher), before) << exec;
        // No launcher was stale, so there was no reason to remove the legacy executable.
        EXPECT_TRUE(fs::exists(home.legacy / "tarvix-uploader")) << exec;
    }
}

// Only the word that names the program may change. The wrapper, its options, its variables and the
// program's arguments must come through in their order, also inside a script given to sh -c.
TEST(LauncherRepair, AWrappedLauncherOfAnOldInstallationKeepsItsWrapper) {
    struct Case {
        const char* exec;  // {old} is an old copy, {legacy} the legacy installation's executable
        std::vector<std::string> words;  // {exe} is the running executable; a script's words after "|"
    };
    // The legacy path contains spaces, so {legacy} stands in quotes in each row, and in single
    // quotes inside a script that is already in double ones. In the last row the program to
    // replace is /usr/bin/true, not env or FOO=1.
    const Case cases[] = {
        {"env WEBKIT_DISABLE_COMPOSITING_MODE=1 {old}", {"env", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "{exe}"}},
        {"env -u GTK_THEME LANG=C gamemoderun {old} --autostart %U",
         {"env", "-u", "GTK_THEME", "LANG=C", "gamemoderun", "{exe}", "--autostart", "%U"}},
        {"gamemoderun \"{legacy}\" %U", {"gamemoderun", "{exe}", "%U"}},
        {"prime-run \"{legacy}\"", {"prime-run", "{exe}"}},
        {"firejail --quiet {old}", {"firejail", "--quiet", "{exe}"}},
        {"sh -c \"WEBKIT_DISABLE_COMPOSITING_MODE=1 exec '{legacy}' --autostart\"",
         {"sh", "-c", "|", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "exec", "{exe}", "--autostart"}},
        {"bash -lc \"cd /tmp && {old} --headless\"", {"bash", "-lc", "|", "cd", "/tmp", "&&", "{exe}", "--headless"}},
        // Named after the product and running something else: its program, behind the wrapper.
        {"env FOO=1 /usr/bin/true", {"env", "FOO=1", "{exe}"}},
    };
    for (const Case& c : cases) {
        Home home;
        std::string exec = c.exec;
        const std::map<std::string, std::string> names = {{"{old}", "/opt/old/tarvix-uploader"},
                                                          {"{legacy}", (home.legacy / "tarvix-uploader").string()}};
        for (const auto& [name, value] : names) {
            // A row holds at most one of the two placeholders, so the other search finds nothing
            // and leaves the text alone.
            if (auto at = exec.find(name); at != std::string::npos) exec.replace(at, name.size(), value);
        }
        const fs::path launcher = home.desktop_dir / "Tarvix Replay Uploader.desktop";
        home.launcher(launcher, entry(key_file_value(exec)));
        desktop::repair_launchers(home.paths(), home.exe);

        // Compares words, not text, because the rewrite is free to quote them in another way as
        // long as they read the same.
        std::vector<std::string> got = shell_words_of(key_of(launcher, "Exec"));
        std::vector<std::string> wanted = c.words;
        for (std::string& w : wanted) {
            if (w == "{exe}") w = home.exe.string();
        }
        // For the sh -c row `wanted` is sh, -c, |, and then the script's words, so the bar is at
        // index 2 and the Exec value must have 3 words. The third is split again and its words are
        // put after a bar of its own, which makes both lists comparable one by one.
        if (auto bar = std::find(wanted.begin(), wanted.end(), "|"); bar != wanted.end()) {
            // The script is one word; compare the words the shell reads in it.
            const auto at = static_cast<std::size_t>(bar - wanted.begin());
            // Also fails when the rewrite broke the script into several words, in which case the
            // shell would run only the first as its script. It makes sure too that got.back()
            // exists.
            ASSERT_EQ(got.size(), at + 1) << exec;
            const std::vector<std::string> inner = shell_words_of(got.back());
            got.pop_back();
            got.push_back("|");
            got.insert(got.end(), inner.begin(), inner.end());
        }
        EXPECT_EQ(got, wanted) << exec;
        // Path is set to the program's folder for wrapped launchers too, also where the script
        // itself changes folder with cd.
        EXPECT_EQ(key_of(launcher, "Path"), home.exe.parent_path().string()) << exec;
        // The legacy executable goes once nothing points at it any more.
        EXPECT_EQ(fs::exists(home.legacy / "tarvix-uploader"), exec.find(home.legacy.string()) == std::string::npos)
            << exec;
    }
}

TEST(LauncherRepair, ALauncherThatIsALinkIsNeverRewrittenButLogged) {
    // Set before the capture and the repair, so that a message at info level is let through.
    test_support::ScopedEnv level("TARVIX_LOG_LEVEL", "info");
    const test_support::LogCapture logs;

    Home home;
    // A dotfiles manager keeps the launcher in its repository and links it into place.
    const fs::path kept = home.dir.path() / "dotfiles" / "Tarvix Replay Uploader.desktop";
    // A stale program behind a wrapper, so that without the link this launcher would be rewritten.
    home.launcher(kept, entry("env GDK_BACKEND=x11 /opt/old/tarvix-uploader --autostart"));
    const fs::path link = home.apps / "Tarvix Replay Uploader.desktop";
    fs::create_symlink(kept, link);
    const std::string before = test_support::read_file(kept);

    desktop::repair_launchers(home.paths(), home.exe);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), kept);
    // The file the link leads to must not change either: writing through the link would alter the
    // user's repository.
    EXPECT_EQ(test_support::read_file(kept), before);
    EXPECT_EQ(fs::directory_iterator(home.apps)->path(), link);  // no file was put beside it
    const std::string log = logs.text();
    // The message names the program behind env, not env itself, so the reader can see which path
    // to change by hand.
    EXPECT_NE(log.find("Not repointing shortcut " + link.string() + ": it is a link; it runs /opt/old/tarvix-uploader "
                       "instead of " + home.exe.string()),
              std::string::npos)
        << log;

    // Asked directly, the rewrite refuses the link too.
    const auto words = desktop::launcher_exec(link);
    // launcher_exec() does read through the link. Only writing is refused, which is what lets the
    // log say what the launcher runs.
    ASSERT_TRUE(words.has_value());
    const auto plan = desktop::plan_launcher(link.filename().string(), *words, home.exe, home.dir.path());
    // Being a link does not alter the verdict. The plan still says Repoint, and the refusal comes
    // from repoint_launcher(), so a caller that skips its own check for links is stopped there.
    ASSERT_EQ(plan.verdict, V::Repoint);
    const auto refused = desktop::repoint_launcher(link, plan.program, home.exe);
    // Must hold before error() is read in the next check.
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the launcher is a link");
    EXPECT_EQ(test_support::read_file(kept), before);
}

}  // namespace
