// Installing a release: the stand-in executable in a temporary folder is replaced through a
// private staging folder and restarted by exec; a failed check, an unwritable folder or a staged
// release that does not answer its version changes nothing; leftover staging folders are cleaned
// by their exact pattern only; and the whole road from a TLS feed to the replaced file.

#include "desktop/installer.hpp"
#include "desktop/linux_updater.hpp"
#include "desktop/minisign.hpp"
#include "desktop/update_cleanup.hpp"
#include "desktop/update_feed.hpp"
#include "desktop/update_manager.hpp"
#include "tarvix_api/http.hpp"

#include "raw_answer_server.hpp"
#include "tarvix_api_fake_service.hpp"
#include "updater_signing.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace api = tarvix_uploader_lib::tarvix_api;
namespace fs = std::filesystem;
using tarvix_uploader_lib::Done;
using tarvix_uploader_lib::Result;
using updater_test::b64;
using updater_test::MinisignToolKey;
using updater_test::SodiumKey;
using namespace std::chrono_literals;

// The executable's content before an update. Tests compare the file with this text byte for byte
// to show that a refused or not yet installed release left it alone.
constexpr std::string_view kOld = "#!/bin/sh\necho old\n";

/// A stand-in release: answers "--version" as the program does, then runs `body`.
std::string stand_in(const std::string& version, const std::string& body = "echo new\n") {
    // The switch is answered and the script ends before `body`, so trying a release never sets off
    // what the body does. With "0.7.0" the answer is the line "tarvix-uploader 0.7.0". The version
    // lands inside single quotes of the script, so it must not contain one.
    return "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'tarvix-uploader " + version + "'; exit 0; fi\n" + body;
}

/// The feed's answer offering `version` for this platform at `url`, its bytes signed by `key`.
fake_service::Answer signed_manifest(const MinisignToolKey& key, const std::string& version, const std::string& url,
                                     const std::string& bytes) {
    // The signature covers `bytes` together with a comment naming the version, and the updater
    // compares that version with the announced one. Nothing here serves the bytes: the caller
    // scripts them at `url` separately, and they must be the same ones for the download to verify.
    return fake_service::Answer(
        200, json::write(json::Object{
                 {"version", version},
                 {"platforms",
                  json::Object{{"linux-x86_64-bin",
                                json::Object{{"url", url},
                                             {"signature", b64(key.sign(bytes, "timestamp:1\tversion:" + version))}}}}}}));
}

/// A folder holding a stand-in executable named like the program.
struct InstallFolder {
    // Declared before `exe`, because members are initialized in this order and `exe` is built from
    // the folder's path.
    test_support::TempDir dir{"tarvix-install"};
    fs::path exe = dir.path() / "tarvix-uploader";
    InstallFolder() {
        test_support::write_file(exe, kOld);
        // The mode is set explicitly so that a test can expect exactly 0755 on the file that
        // replaces this one.
        fs::permissions(exe, fs::perms(0755));
    }
    // A directory is listed in no particular order, so the names are sorted before they are
    // compared with a fixed list. Hidden names are listed too, so a staging folder left beside the
    // executable shows up as an extra entry.
    [[nodiscard]] std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Builds the check that the installer runs over the bytes it wrote. `release` is what gets signed,
// not what gets installed, so passing other bytes here makes the check fail on purpose.
desktop::WrittenFileCheck verifier(const SodiumKey& key, std::string_view release, const std::string& version) {
    // Signature, public key and version are captured as copies, so the check stays usable after
    // the key object and the viewed release text are gone.
    return [sig = b64(key.sign(release)), pub = b64(key.public_file()), version](std::string_view written) {
        return desktop::verify_release(written, sig, pub, version);
    };
}

TEST(ExecutableInstaller, ReplacesTheExecutableAndLeavesNoStagingBehind) {
    InstallFolder folder;
    SodiumKey key;
    const std::string release = stand_in("0.7.0");
    desktop::ExecutableInstaller installer(folder.exe);
    // An empty reason means that the folder can take an update; the same call gives a text when it
    // cannot.
    EXPECT_EQ(installer.blocked_reason(), std::nullopt);
    auto ok = installer.install("0.7.0", release, verifier(key, release, "0.7.0"));
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(test_support::read_file(folder.exe), release);
    // The mask `perms::all` is 0777, so the comparison covers the read, write and execute bits and
    // leaves out set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(fs::status(folder.exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"}));
}

TEST(ExecutableInstaller, AFailedCheckOfTheWrittenFileChangesNothing) {
    InstallFolder folder;
    SodiumKey key;
    // This script would answer "new" to the version switch. That the test still gets the signature
    // error shows the order of steps: the written file is checked first and is started only after
    // it verifies.
    const std::string release = "#!/bin/sh\necho new\n";
    desktop::ExecutableInstaller installer(folder.exe);
    // Signed for other bytes: what was written does not verify.
    auto failed = installer.install("0.7.0", release, verifier(key, "#!/bin/sh\necho other\n", "0.7.0"));
    ASSERT_FALSE(failed.ok());
    // The check's own error reaches the caller unchanged, without text added by the installer.
    EXPECT_EQ(failed.error(), desktop::kMinisignInvalidSignature);
    EXPECT_EQ(test_support::read_file(folder.exe), kOld);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"}));
    // A version that is no semantic version never names a folder.
    auto bad = installer.install("../0.7.0", release, verifier(key, release, "0.7.0"));
    ASSERT_FALSE(bad.ok());
    // The offered text is quoted as it came. Used in a path, "../0.7.0" would lead out of the
    // folder meant for staging, so it is refused before anything is written.
    EXPECT_EQ(bad.error(), "Invalid update version ../0.7.0");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"}));
}

TEST(ExecutableInstaller, AFolderThatCannotBeWrittenIsASystemWideInstall) {
    test_support::TempDir dir;
    // The parent folder does not exist at all. This counts as the same case as a folder without
    // write permission and gives the same message.
    desktop::ExecutableInstaller missing(dir.path() / "no-such-folder" / "tarvix-uploader");
    // An assertion rather than an expectation, because the next statement dereferences the
    // optional.
    ASSERT_TRUE(missing.blocked_reason().has_value());
    EXPECT_EQ(*missing.blocked_reason(), "Updates cannot be installed here: the folder " +
                                             (dir.path() / "no-such-folder").string() +
                                             " is not writable by this user (a system-wide installation). Update "
                                             "through the system's package manager.");
    // The check passed in accepts everything, so the failure can come only from the installer
    // itself.
    EXPECT_FALSE(missing.install("0.7.0", "x", [](std::string_view) { return Result<Done>(Done{}); }).ok());

    // Permission bits do not stop root, so the read-only half cannot be shown there. The missing
    // folder above has been tested by then, whoever runs the test.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    InstallFolder folder;
    // Replacing a file means creating and renaming entries in its folder, which needs write
    // permission on the folder, whatever the mode of the file itself.
    fs::permissions(folder.dir.path(), fs::perms(0555));
    desktop::ExecutableInstaller installer(folder.exe);
    EXPECT_TRUE(installer.blocked_reason().has_value());
    EXPECT_FALSE(installer.install("0.7.0", "x", [](std::string_view) { return Result<Done>(Done{}); }).ok());
    // Write permission comes back before `folder` is destroyed, as its contents could not be
    // removed otherwise. The checks in between are expectations, which do not leave the test
    // early, so this line is reached even when one fails.
    fs::permissions(folder.dir.path(), fs::perms(0700));
    EXPECT_EQ(test_support::read_file(folder.exe), kOld);
}

TEST(ExecutableInstaller, AStagedReleaseMustStartHereAndAnswerTheOfferedVersion) {
    SodiumKey key;
    // One release and what installing it must lead to. `verdict` is compared only for rows with an
    // error text.
    struct Case {
        const char* name;
        std::string release;
        std::string error;  // empty: installed
        // Used both as the version offered to the installer and as the one the signature check is
        // made for.
        std::string version = "0.7.0";
        /// A definite wrong answer refuses the release; a try that ran out of time only says so.
        desktop::ReleaseVerdict verdict = desktop::ReleaseVerdict::Refused;
    };
    const Case cases[] = {
        {"answers its version", stand_in("0.7.0"), ""},
        {"answers a version with a build part", stand_in("0.7.0+build.5"), "", "0.7.0+build.5"},
        // Built against a newer C library, say: the loader gives up with 127 at every start.
        {"cannot be loaded", "#!/bin/sh\necho 'version GLIBC_2.99 not found' >&2\nexit 127\n",
         "Update v0.7.0 does not run on this system: started with --version, it exited with code 127. It was not "
         "installed."},
        {"crashes", "#!/bin/sh\nkill -SEGV $$\n",
         "Update v0.7.0 does not run on this system: started with --version, it was ended by signal 11 (Segmentation "
         "fault). It was not installed."},
        {"is no program the loader knows", "\x7f" "ELF not really an executable\n",
         "Update v0.7.0 does not run on this system: started with --version, it could not be started (Exec format "
         "error). It was not installed."},
        {"names a missing interpreter", "#!/nonexistent/interpreter\n",
         "Update v0.7.0 does not run on this system: started with --version, it could not be started (No such file or "
         "directory). It was not installed."},
        // An old build ignores the switch and starts the whole program.
        {"starts instead of answering", "#!/bin/sh\necho 'Tarvix Replay Uploader starting'\n",
         "Update v0.7.0 does not run on this system: started with --version, it answered \"Tarvix Replay Uploader "
         "starting \" instead of its version. It was not installed."},
        {"answers another version", stand_in("0.6.9"),
         "Update v0.7.0 calls itself version 0.6.9 when started. It was not installed."},
        // Slow on a busy machine or a cold disk: proves nothing, so it is for a later try.
        {"hangs", "#!/bin/sh\nsleep 60\n",
         "Update v0.7.0 did not answer within 300 ms when tried before installing it (the system may be busy). It was "
         "not installed; it will be tried again later.",
         "0.7.0", desktop::ReleaseVerdict::TimedOut},
        {"hangs in a child that holds its output", "#!/bin/sh\nsleep 60 &\nexit 0\n",
         "Update v0.7.0 did not answer within 300 ms when tried before installing it (the system may be busy). It was "
         "not installed; it will be tried again later.",
         "0.7.0", desktop::ReleaseVerdict::TimedOut},
        {"prints without end", "#!/bin/sh\nwhile :; do echo tarvix-uploader 0.7.0; done\n",
         "Update v0.7.0 does not run on this system: started with --version, it printed more than 4096 bytes. It was "
         "not installed."},
    };
    for (const Case& c : cases) {
        // A fresh folder for each row, so that a release installed by one row is not taken for the
        // old executable of the next.
        InstallFolder folder;
        const std::string& error = c.error;
        // The short limit keeps the hanging rows quick, and it is the "300 ms" quoted in their
        // messages.
        desktop::ExecutableInstaller installer(folder.exe, 300ms);
        // Each release is signed correctly, so the signature check passes in every row and the
        // outcome rests on the trial start alone.
        const auto result = installer.install(c.version, c.release, verifier(key, c.release, c.version));
        // Checked before the rows part ways: the staging folder must be gone after a success, a
        // refusal and a timeout alike.
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"})) << c.name;
        if (error.empty()) {
            EXPECT_TRUE(result.ok()) << c.name << ": " << (result.ok() ? "" : result.error());
            EXPECT_EQ(test_support::read_file(folder.exe), c.release) << c.name;
            continue;
        }
        // Stops the test on an unexpected success, because the lines below read an error that
        // would not exist.
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), error) << c.name;
        EXPECT_EQ(result.verdict(), c.verdict) << c.name;
        EXPECT_EQ(test_support::read_file(folder.exe), kOld) << c.name;
    }
}

TEST(ExecutableInstaller, TheVersionProbeGivesTheReleaseNothingOfThisProcess) {
    test_support::TempDir dir;
    const fs::path probe = dir.path() / "probe";
    // It answers only when standard input is empty, descriptor 50 did not come along and it runs
    // with the switch alone.
    test_support::write_file(probe,
                             "#!/bin/sh\nif [ -e /proc/$$/fd/50 ]; then echo leaked; exit 0; fi\n"
                             "if read line; then echo \"read $line\"; exit 0; fi\n"
                             "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 'tarvix-uploader 1.2.3'\n");
    // Without the execute bit the start itself would fail, and the script's own tests would never
    // run.
    fs::permissions(probe, fs::perms(0755));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A descriptor made by dup2 does not carry the close-on-exec flag, so a started program would
    // get it as number 50. The script looks for exactly that number in its own /proc entry.
    ASSERT_EQ(::dup2(fds[1], 50), 50);  // inherited unless the probe closes it
    // The limit is generous because this test is about what the script sees, not about time. The
    // script's `read` must meet the end of input at once; an inherited terminal would make it wait
    // or consume a line.
    const auto answer = desktop::probe_version(probe, 10s);
    ::close(50);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_EQ(answer.outcome, desktop::VersionProbe::Outcome::Answered) << answer.text;
    // The text holds the version alone, with the program's name and the newline taken off. Had the
    // script found the descriptor, a line of input or another argument, it would not have printed
    // this version.
    EXPECT_EQ(answer.text, "1.2.3");
}

TEST(ExecutableInstaller, VersionAnswerForm) {
    // The answer is built without a newline; the parser below accepts it with or without one.
    EXPECT_EQ(desktop::version_answer("1.2.3"), "tarvix-uploader 1.2.3");
    // The name, one space and a version must make up the whole output, with at most one newline at
    // the end. A second newline, a further line or a further word makes the result empty rather
    // than being trimmed, so a program that merely begins with the right words is not accepted.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"tarvix-uploader 1.2.3\n", "1.2.3"},
        {"tarvix-uploader 1.2.3", "1.2.3"},
        {"tarvix-uploader 1.2.3-rc.1+b.2\n", "1.2.3-rc.1+b.2"},
        {"tarvix-uploader 1.2.3\n\n", std::nullopt},
        {"tarvix-uploader 1.2.3\nmore\n", std::nullopt},
        {"tarvix-uploader \n", std::nullopt},
        {"tarvix-uploader 1.2.3 extra\n", std::nullopt},
        {"other 1.2.3\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, version] : cases) EXPECT_EQ(desktop::parse_version_answer(output), version) << output;
}

TEST(ExecutableInstaller, RestartExecutesTheInstalledReleaseWithoutLeakingDescriptors) {
    InstallFolder folder;
    SodiumKey key;
    // The second argument of the restarted script is this path. A file is used because exec
    // replaces the process, which leaves no return value to look at.
    const fs::path marker = folder.dir.path() / "marker";
    // The stand-in release reports its arguments and whether descriptor 50 came along.
    const std::string release = stand_in(
        "0.7.0", "if [ -e /proc/$$/fd/50 ]; then fd=leaked; else fd=closed; fi\necho \"restarted $1 $fd\" > \"$2\"\n");
    // Made before the fork, so the child needs only its copy of the finished check.
    const auto check = verifier(key, release, "0.7.0");
    // The restart happens in a child, because a successful exec would replace the test program
    // itself.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fds[2];
        // The child leaves through `_exit`, which skips destructors; otherwise its copy of
        // `folder` would delete the directory the parent still reads. The codes tell where it
        // stopped: 2 for the descriptor, 3 for the install, 4 for an exec that returned.
        if (::pipe(fds) != 0 || ::dup2(fds[1], 50) != 50) ::_exit(2);  // inherited, not close-on-exec
        desktop::ExecutableInstaller installer(folder.exe);
        // The trial start during the install is answered before the script's body, so it writes no
        // marker. In the exec below, the first list element is the program's own name, which makes
        // "--autostart" the script's `$1` and the marker path its `$2`.
        if (!installer.install("0.7.0", release, check).ok()) ::_exit(3);
        (void)desktop::exec_executable(folder.exe, {folder.exe.string(), "--autostart", marker.string()});
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit status below has a meaning only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status));
    // Zero cannot come from the child's own code, whose exits are 2, 3 and 4, so it is the status
    // of the release that took its place.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One line shows three things: the new file ran, its argument arrived, and descriptor 50 was
    // closed on the way.
    EXPECT_EQ(test_support::read_file(marker), "restarted --autostart closed\n");
    EXPECT_EQ(test_support::read_file(folder.exe), release);
}

TEST(ExecutableInstaller, AfterAnInstallTheRunningExecutableIsTheReplacedPath) {
    InstallFolder folder;
    // Linux adds this suffix to the target of a process's /proc exe link once the file it was
    // started from has been unlinked or replaced. After an install the running program sees such a
    // path.
    const fs::path link = folder.exe.string() + " (deleted)";
    // No file with the suffix exists, but one without it does, so the suffix is taken off and the
    // result names the newly installed file.
    EXPECT_EQ(desktop::executable_from_proc_link(link), folder.exe);
    EXPECT_EQ(desktop::executable_from_proc_link(folder.exe), folder.exe);
    // A file that really bears the suffix is itself.
    test_support::write_file(link, "x");
    // Now both names exist, and the exact one wins: the suffix is removed only when the path as
    // given is missing.
    EXPECT_EQ(desktop::executable_from_proc_link(link), link);
    // Neither "gone (deleted)" nor "gone" exists. The path comes back unchanged instead of being
    // shortened to another missing file.
    EXPECT_EQ(desktop::executable_from_proc_link(folder.dir.path() / "gone (deleted)"), folder.dir.path() / "gone (deleted)");
    EXPECT_TRUE(desktop::current_executable().has_value());
}

TEST(ExecutableInstaller, ExecOfAMissingFileReturnsItsError) {
    // Exec returns only on failure, so the function's result is an error text and there is no
    // success value to test for.
    EXPECT_EQ(desktop::exec_executable("/nonexistent/tarvix-uploader", {"tarvix-uploader"}),
              "No such file or directory");
}

// ---------------------------------------------------------------------------------------------
// From the feed to the replaced file

/// What a test changes of the update manager's updater.
struct UpdaterOptions {
    /// How long a staged release has to answer its version.
    std::chrono::milliseconds probe_limit = desktop::kVersionProbeLimit;
    /// What the manager and its downloads' stall limit count on.
    std::shared_ptr<tarvix_uploader_lib::runtime::Clock> clock = tarvix_uploader_lib::runtime::Clock::system();
    // Handed to the updater factory, while the clock goes to the manager and the HTTP client.
    desktop::FeedLimits limits;
};

/// Version 0.6.1's update manager installing into `folder` from `feed`'s manifest, signed by `key`.
desktop::UpdateManager linux_update_manager(const fake_service::FakeService& feed, const MinisignToolKey& key,
                                            const InstallFolder& folder, const UpdaterOptions& options = {}) {
    api::HttpClientConfig config;
    config.user_agent = desktop::updater_user_agent("0.6.1");
    // The fake feed's TLS certificate is trusted through this setting; without it the HTTPS
    // connection would be refused.
    config.trusted_certificates_pem = fake_service::TestCertificate::get().pem;
    // Client and manager share one clock, so advancing a manual one moves the stall limit and the
    // manager's own timing together.
    config.clock = options.clock;
    // The version "0.6.1" goes to the user agent, the factory and the manager. Keep the three
    // equal, and lower than the versions the tests offer, or the releases would not count as
    // newer.
    return desktop::UpdateManager(
        options.clock,
        desktop::make_linux_updater_factory({{feed.base_url() + "/latest.json"}, b64(key.public_file())},
                                            std::make_shared<api::HttpClient>(config), folder.exe, "0.6.1",
                                            options.limits, options.probe_limit),
        "0.6.1");
}

/// The program around the updater, recording its restart.
struct RecordingHost final : desktop::UpdateHost {
    void emit(std::string_view, const json::Value& payload) override { statuses.push_back(json::write(payload)); }
    bool dry_run() const override { return false; }
    std::optional<tarvix_uploader_lib::state::InstallBlocker> install_blocker(std::chrono::nanoseconds,
                                                                              std::uint64_t) const override {
        return std::nullopt;
    }
    bool game_running() override { return false; }
    bool notifications_enabled() const override { return false; }
    bool notify(std::string_view, std::string_view) override { return true; }
    // Reports success without restarting anything, so the test goes on and can inspect the files
    // afterwards.
    Result<Done> restart() override {
        ++restarts;
        return Done{};
    }
    std::optional<std::string> refused_release() const override { return refused; }
    void remember_refused_release(std::string_view version) override { refused = std::string(version); }
    // One count is kept, for one version. Asking about a different version gives 0 instead of
    // another release's count.
    unsigned timed_out_tries(std::string_view version) const override {
        return timeouts.first == version ? timeouts.second : 0;
    }
    unsigned count_timed_out_try(std::string_view version) override {
        // The new pair is complete before it replaces the old one, so the previous count is still
        // there to be read. Three calls for "0.7.0" give 1, 2 and 3; a call for "0.7.1" after that
        // starts again at 1 and drops the former count.
        timeouts = {std::string(version), timed_out_tries(version) + 1};
        return timeouts.second;
    }
    std::vector<std::string> statuses;
    std::optional<std::string> refused;
    // Starts as an empty version with count 0.
    std::pair<std::string, unsigned> timeouts;
    int restarts = 0;
};

TEST(LinuxUpdater, DownloadsVerifiesInstallsAndRestartsFromATlsFeed) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    const std::string release = stand_in("0.7.0");
    const std::string good_sig = b64(key.sign(release, "timestamp:1700000000\tversion:0.7.0"));
    // Covers the same bytes with the same key as the good signature and differs only in the
    // version it names, so this case fails on the version comparison and not on the cryptography.
    const std::string other_version_sig = b64(key.sign(release, "timestamp:1700000000\tversion:0.6.9"));

    struct Case {
        const char* name;
        std::string served;
        std::string signature;
        std::string outcome;  // "installed" or the error status
    };
    // The altered release keeps the signature of the unaltered one; its added line is never run,
    // as the download is turned down first. The last case has intact bytes and a valid signature,
    // yet offering it as 0.7.0 is an error.
    const Case cases[] = {
        {"signed release", release, good_sig, "installed"},
        {"altered release", release + "rm -rf ~\n", good_sig, std::string(desktop::kMinisignInvalidSignature)},
        {"signed for another version", release, other_version_sig,
         "The update was signed for version 0.6.9 but the update endpoint announced version 0.7.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
    };
    for (const Case& c : cases) {
        // Each case gets its own server, and the server comes first because the manifest has to
        // contain its address.
        fake_service::FakeService feed(fake_service::FakeService::Scheme::Https);
        feed.script("GET", "/latest.json",
                    {fake_service::Answer(200, json::write(json::Object{
                                                   {"version", "0.7.0"},
                                                   {"platforms", json::Object{{"linux-x86_64-bin",
                                                                               json::Object{{"url", feed.base_url() + "/r"},
                                                                                            {"signature", c.signature}}}}}}))});
        feed.script("GET", "/r", {fake_service::Answer(200, c.served, {}, "application/octet-stream")});
        InstallFolder folder;
        desktop::UpdateManager manager = linux_update_manager(feed, key, folder);
        RecordingHost host;
        // Fetches the manifest, downloads and verifies, but installs nothing. Both bad cases fail
        // here, so `install_pending` is never reached with bytes that did not verify.
        auto run = manager.check_and_download(host);
        if (c.outcome != "installed") {
            ASSERT_FALSE(run.ok()) << c.name;
            EXPECT_EQ(run.error(), c.outcome) << c.name;
            // A rejected download is not kept, so a later install attempt has nothing to pick up.
            EXPECT_FALSE(manager.has_pending()) << c.name;
            EXPECT_EQ(test_support::read_file(folder.exe), kOld) << c.name;
            continue;
        }
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(test_support::read_file(folder.exe), kOld);  // nothing runs or lands before the install
        ASSERT_TRUE(manager.install_pending(host).ok());
        // A successful install asks the host for exactly one restart.
        EXPECT_EQ(host.restarts, 1);
        EXPECT_EQ(test_support::read_file(folder.exe), release);
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"}));
    }
}

TEST(LinuxUpdater, AReleaseThatDoesNotRunIsRefusedOnceAndNeverFetchedAgainButANewerOneIs) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    const std::string broken = "#!/bin/sh\nexit 127\n";  // a build this system's loader cannot run
    const std::string fixed = stand_in("0.7.1");
    fake_service::FakeService feed(fake_service::FakeService::Scheme::Https);
    // Signs the bytes that belong to the given path, so the broken release is properly signed as
    // well and passes the download.
    auto manifest = [&](const std::string& version, const std::string& path, const std::string& bytes) {
        return signed_manifest(key, version, feed.base_url() + path, bytes);
    };
    // A single scripted answer serves more than one request: the manifest is asked for twice below
    // before a new one is scripted.
    feed.script("GET", "/latest.json", {manifest("0.7.0", "/broken", broken)});
    feed.script("GET", "/broken", {fake_service::Answer(200, broken, {}, "application/octet-stream")});
    feed.script("GET", "/fixed", {fake_service::Answer(200, fixed, {}, "application/octet-stream")});
    InstallFolder folder;
    desktop::UpdateManager manager = linux_update_manager(feed, key, folder);
    RecordingHost host;

    // The download succeeds, because that a release cannot run shows only when it is started, at
    // the install.
    ASSERT_TRUE(manager.check_and_download(host).ok());
    auto installed = manager.install_pending(host);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(),
              "Update v0.7.0 does not run on this system: started with --version, it exited with code 127. It was not "
              "installed.");
    EXPECT_EQ(host.restarts, 0);
    EXPECT_EQ(test_support::read_file(folder.exe), kOld);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"}));
    // The host remembers the refused version, and the next check asks for it before downloading.
    EXPECT_EQ(host.refused, "0.7.0");
    EXPECT_FALSE(manager.has_pending());  // nothing left to try again and again

    // The feed still offers it: asked, but not fetched again.
    auto again = manager.check_and_download(host);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(),
              "Update v0.7.0 does not run on this system, so it is not downloaded again; waiting for a newer release.");
    // The manifest has to be read again, since only there can a newer version appear. The release
    // file itself was fetched once.
    EXPECT_EQ(feed.count("/latest.json"), 2u);
    EXPECT_EQ(feed.count("/broken"), 1u);

    // A newer release is fetched and installed as usual.
    feed.script("GET", "/latest.json", {manifest("0.7.1", "/fixed", fixed)});
    // The refusal holds for "0.7.0" alone, so 0.7.1 passes without anything being reset.
    ASSERT_TRUE(manager.check_and_download(host).ok());
    ASSERT_TRUE(manager.install_pending(host).ok());
    EXPECT_EQ(host.restarts, 1);
    EXPECT_EQ(test_support::read_file(folder.exe), fixed);
}

TEST(LinuxUpdater, AReleaseTooSlowToAnswerIsKeptForALaterTryNotRefused) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    InstallFolder folder;
    // Held back past the limit at its first start (a busy machine), prompt at the next.
    const fs::path started = folder.dir.path() / "started-once";
    const std::string release = "#!/bin/sh\nif [ ! -e '" + started.string() + "' ]; then : > '" + started.string() +
                                "'; sleep 60; fi\n" + stand_in("0.7.0").substr(std::string_view("#!/bin/sh\n").size());
    fake_service::FakeService feed(fake_service::FakeService::Scheme::Https);
    feed.script("GET", "/latest.json", {signed_manifest(key, "0.7.0", feed.base_url() + "/r", release)});
    feed.script("GET", "/r", {fake_service::Answer(200, release, {}, "application/octet-stream")});
    UpdaterOptions options;
    // Has to leave the first start enough time to create its file before it is stopped, or the
    // second start would sleep as well.
    options.probe_limit = 500ms;
    desktop::UpdateManager manager = linux_update_manager(feed, key, folder, options);
    RecordingHost host;

    ASSERT_TRUE(manager.check_and_download(host).ok());
    auto slow = manager.install_pending(host);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error(),
              "Update v0.7.0 did not answer within 500 ms when tried before installing it (the system may be busy). It "
              "was not installed; it will be tried again later.");
    // A timeout is not a verdict on the release, so the version stays eligible.
    EXPECT_EQ(host.refused, std::nullopt);
    // The downloaded release is kept, which is why the second install below needs no new check.
    EXPECT_TRUE(manager.has_pending());
    EXPECT_EQ(test_support::read_file(folder.exe), kOld);
    // The extra file shows that the release was really started. The staging folder is gone even
    // though the release is kept for another try.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"started-once", "tarvix-uploader"}));

    // The next try (the idle installer's, after its back-off) installs it.
    ASSERT_TRUE(manager.install_pending(host).ok());
    EXPECT_EQ(host.restarts, 1);
    EXPECT_EQ(test_support::read_file(folder.exe), release);
}

TEST(LinuxUpdater, AReleaseThatNeverAnswersIsRefusedAtItsThirdTry) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    InstallFolder folder;
    const std::string release = "#!/bin/sh\nsleep 60\n";
    fake_service::FakeService feed(fake_service::FakeService::Scheme::Https);
    feed.script("GET", "/latest.json", {signed_manifest(key, "0.7.0", feed.base_url() + "/r", release)});
    feed.script("GET", "/r", {fake_service::Answer(200, release, {}, "application/octet-stream")});
    UpdaterOptions options;
    options.probe_limit = 300ms;
    desktop::UpdateManager manager = linux_update_manager(feed, key, folder, options);
    RecordingHost host;

    ASSERT_TRUE(manager.check_and_download(host).ok());
    // Both tries time out and raise the host's count to 1 and then 2, and the release stays
    // pending after each.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        ASSERT_FALSE(manager.install_pending(host).ok());
        EXPECT_TRUE(manager.has_pending()) << attempt;
    }
    // This try brings the count to 3. The timeout now turns into a refusal, with a message of its
    // own that names the number of tries.
    auto third = manager.install_pending(host);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(),
              "Update v0.7.0 did not answer when tried before installing it, 3 times. It was not installed and will "
              "not be downloaded again.");
    EXPECT_EQ(host.refused, "0.7.0");
    EXPECT_FALSE(manager.has_pending());
    EXPECT_EQ(test_support::read_file(folder.exe), kOld);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"tarvix-uploader"}));
    // The feed still offers 0.7.0. The remembered refusal ends this check before a download, so
    // the count of fetches below stays at one.
    EXPECT_FALSE(manager.check_and_download(host).ok());
    EXPECT_EQ(feed.count("/r"), 1u);
}

TEST(LinuxUpdater, AStalledDownloadEndsInAClearErrorAndTheNextCheckStartsAfresh) {
    MinisignToolKey key;
    ASSERT_TRUE(key.ok());
    const std::string release = stand_in("0.7.0");
    // The release's server sends the head and a little of the body, then nothing, the connection open.
    raw_answer::RawAnswerServer silent(
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n#!/bin/sh\n",
        raw_answer::RawAnswerServer::After::HoldOpen);
    fake_service::FakeService feed(fake_service::FakeService::Scheme::Https);
    auto manifest = [&](const std::string& url) { return signed_manifest(key, "0.7.0", url, release); };
    feed.script("GET", "/latest.json", {manifest(silent.url("/r"))});
    feed.script("GET", "/r", {fake_service::Answer(200, release, {}, "application/octet-stream")});
    InstallFolder folder;
    // The test moves this clock by hand, so a stall of 60 s passes without waiting for it.
    auto clock = std::make_shared<tarvix_uploader_lib::runtime::ManualClock>();
    UpdaterOptions options;
    options.clock = clock;
    options.limits.download_timeout = 20s;  // far beyond the stall: a download that waited for the body ends on it
    desktop::UpdateManager manager = linux_update_manager(feed, key, folder, options);
    RecordingHost host;

    // The call blocks while the body is awaited, so it runs on a thread of its own and this one
    // moves the clock. `run` is declared after everything the lambda refers to, so it is destroyed
    // first, and its destructor waits for the thread to end.
    auto run = std::async(std::launch::async, [&] { return manager.check_and_download(host); });
    // Time passes on the client's clock while nothing arrives, once the release was asked for.
    ASSERT_TRUE(test_support::wait_until([&] { return silent.requests() == 1; }));
    while (run.wait_for(10ms) != std::future_status::ready) clock->advance(61s);
    // After this the other thread is done with `manager` and `host`, so both can be used here
    // again.
    const auto stalled = run.get();
    const std::string message =
        "The download of update v0.7.0 stalled: nothing arrived for 60 s. Check for updates to try again.";
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error(), message);
    // The same text that the caller got is kept as the manager's status.
    EXPECT_EQ(manager.status(), (tarvix_uploader_lib::model::UpdateStatus{
                                    tarvix_uploader_lib::model::UpdateStatus::Error{message}}));
    // The failed run must clear its in-progress mark.
    EXPECT_FALSE(manager.check_in_progress());
    EXPECT_FALSE(manager.has_pending());

    // Checking again is a whole new run, which downloads from a server that answers.
    feed.script("GET", "/latest.json", {manifest(feed.base_url() + "/r")});
    auto again = manager.check_and_download(host);
    ASSERT_TRUE(again.ok()) << again.error();
    // The variant holds the ready state: the release is downloaded and verified but not yet
    // installed.
    EXPECT_TRUE(std::holds_alternative<tarvix_uploader_lib::model::UpdateStatus::Ready>(again.value().value));
    EXPECT_TRUE(manager.has_pending());
    // The silent server was asked in the first run only. The second run took its address from the
    // new manifest and did not resume the old transfer.
    EXPECT_EQ(silent.requests(), 1);
    EXPECT_EQ(feed.count("/r"), 1u);
}

// ---------------------------------------------------------------------------------------------
// Leftover staging folders

TEST(UpdaterCleanup, FolderNamePattern) {
    // Letter case is ignored in the product name and in "-updater-". The version needs at least
    // two numeric parts, so "1.2" passes while "7" and "v1.2" do not. The last part has 1 to 16
    // characters: the row with 16 digits is accepted, the one with 17 is not, and a dot in it is
    // refused.
    const std::pair<const char*, bool> cases[] = {
        {"Tarvix Replay Uploader-0.6.1-updater-Ab12_x", true},
        {"tarvix replay uploader-1.2.3-updater-XyZ123", true},
        {"TARVIX REPLAY UPLOADER-1.2.3-UPDATER-abc", true},
        {"Tarvix Replay Uploader-0.7.0+build.5-updater-aB3dE9", true},
        {"Tarvix Replay Uploader-1.0.0-rc.1-updater-x", true},
        {"Tarvix Replay Uploader-7-updater-abc", false},
        {"Tarvix Replay Uploader-v1.2-updater-abc", false},
        {"Tarvix Replay Uploader-1.2-updater-12345678901234567", false},
        {"Tarvix Replay Uploader-1.2-updater-1234567890123456", true},
        {"Tarvix Replay Uploader--updater-abc", false},
        {"Tarvix Replay Uploader-1.2-updater-", false},
        {"Tarvix Replay Uploader-1.2-updater-a.b", false},
        {"Tarvix Replay Uploader-1 2-updater-ab", false},
        {"Tarvix Replay Uploader 1.2-updater-ab", false},
        {"Other-1.2-updater-ab", false},
    };
    for (const auto& [name, candidate] : cases) {
        EXPECT_EQ(desktop::is_updater_folder_name(name, "Tarvix Replay Uploader"), candidate) << name;
    }
    // An empty product name matches nothing. Otherwise a folder of unknown origin could qualify by
    // the rest of its name.
    EXPECT_FALSE(desktop::is_updater_folder_name("-1.2-updater-ab", ""));
}

void set_mtime(const fs::path& p, std::chrono::system_clock::time_point t) {
    // The time is split into whole seconds and the remaining nanoseconds: 1500000000 ns becomes 1
    // s and 500000000 ns. For a time before 1970 the remainder would be negative, which the call
    // does not accept.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    // The flag makes the call act on a symbolic link itself and not on its target. A failed
    // assertion leaves only this helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(UpdaterCleanup, RemovesOnlyOldFoldersOfStagedReleasesAndSignatures) {
    test_support::TempDir temp;
    const auto now = std::chrono::system_clock::now();
    // One hour is far beyond the minimum age of 5 s used below.
    const auto old = now - 1h;
    const std::string product = "Tarvix Replay Uploader";
    // Makes a folder whose name fits the pattern and whose age is `when`, for its files as well as
    // for itself.
    auto make = [&](const std::string& suffix, const std::vector<std::pair<std::string, std::string>>& files,
                    std::chrono::system_clock::time_point when) {
        const fs::path dir = temp.path() / (product + "-0.7.0-updater-" + suffix);
        fs::create_directories(dir);
        for (const auto& [name, content] : files) {
            test_support::write_file(dir / name, content);
            set_mtime(dir / name, when);
        }
        // Set last, because creating files inside a folder renews the folder's own modification
        // time.
        set_mtime(dir, when);
        return dir;
    };
    // The endings are in mixed case on purpose, since they are matched without regard to case. The
    // contents are 5 and 3 bytes long and make up the 8 bytes counted below.
    const fs::path clean = make("clean", {{"tarvix-uploader.BIN", "12345"}, {"tarvix-uploader.bin.SIG", "123"}}, old);
    const fs::path empty = make("empty", {}, old);
    // One foreign file keeps the whole folder, including the two files that would qualify by
    // themselves.
    const fs::path with_text = make("text", {{"a.bin", "1"}, {"a.sig", "2"}, {"notes.txt", "3"}}, old);
    const fs::path with_folder = make("sub", {{"a.bin", "1"}}, old);
    fs::create_directories(with_folder / "inner");
    // Creating "inner" renewed the folder's time. It is set back, so that the folder is kept for
    // its subfolder and not for being young.
    set_mtime(with_folder, old);
    const fs::path young = make("young", {{"a.bin", "1"}}, now - 2s);
    const fs::path young_file = make("youngfile", {{"a.bin", "1"}, {"b.sig", "2"}}, old);
    // Changing a file's time leaves the folder's time as it was, so the folder itself still looks
    // old and one young file alone has to protect it.
    set_mtime(young_file / "b.sig", now + 10s);  // in the future: too young
    const fs::path target = temp.path() / "elsewhere";
    test_support::write_file(target / "a.bin", "keep");
    // The link's name fits the pattern, but a link is not a folder to clean: the file behind it
    // must survive.
    fs::create_directory_symlink(target, temp.path() / (product + "-0.7.0-updater-link"));
    test_support::write_file(temp.path() / (product + "-0.7.0-updater-file"), "not a folder");
    const fs::path other = temp.path() / "Other-0.7.0-updater-abc";
    test_support::write_file(other / "a.bin", "x");

    const auto counts = desktop::cleanup_updater_temp_dirs(temp.path(), product, 5s, now);
    // The numbers are folders removed, bytes freed, folders that failed and folders too young.
    // "clean" and "empty" are removed with 8 + 0 bytes; "young" and "youngfile" are too young.
    // Folders with foreign content, the link and the plain file appear in no number.
    EXPECT_EQ(counts, (desktop::UpdaterCleanupCounts{2, 8, 0, 2}));
    EXPECT_FALSE(fs::exists(clean));
    EXPECT_FALSE(fs::exists(empty));
    for (const fs::path& kept : {with_text / "notes.txt", with_text / "a.bin", with_folder / "a.bin",
                                 young / "a.bin", young_file / "a.bin", target / "a.bin", other / "a.bin"}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    // A minimum age of zero switches the age tests off.
    const auto again = desktop::cleanup_updater_temp_dirs(temp.path(), product, 0s, now);
    // The two folders that were too young go now, with 1 byte from the first and 1 + 2 from the
    // second. The folders with foreign content stay, as age was not what kept them.
    EXPECT_EQ(again, (desktop::UpdaterCleanupCounts{2, 3, 0, 0}));
    // A missing directory counts as nothing to do and gives four zeros.
    EXPECT_EQ(desktop::cleanup_updater_temp_dirs(temp.path() / "missing", product, 5s, now),
              desktop::UpdaterCleanupCounts{});
}

TEST(UpdaterCleanup, AFileThatCannotBeRemovedFailsTheFolder) {
    if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
    test_support::TempDir temp;
    const fs::path dir = temp.path() / "Tarvix Replay Uploader-0.7.0-updater-ro";
    test_support::write_file(dir / "a.bin", "1");
    const auto old = std::chrono::system_clock::now() - 1h;
    set_mtime(dir / "a.bin", old);
    // Removing a file needs write permission on its folder, so "a.bin" cannot be deleted although
    // the folder qualifies by name, content and age.
    fs::permissions(dir, fs::perms(0555));
    // The owner may set the times of a folder even without write permission on it, so this works
    // after the mode has changed.
    set_mtime(dir, old);
    const auto counts =
        desktop::cleanup_updater_temp_dirs(temp.path(), "Tarvix Replay Uploader", 5s, std::chrono::system_clock::now());
    // Restored before the checks, so that `temp` can remove the folder however they turn out.
    fs::permissions(dir, fs::perms(0700));
    // The failed folder is counted once as a failure, and no bytes are counted as freed.
    EXPECT_EQ(counts, (desktop::UpdaterCleanupCounts{0, 0, 1, 0}));
    EXPECT_TRUE(fs::exists(dir / "a.bin"));
}

}  // namespace
