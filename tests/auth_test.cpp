#include "auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "logging.hpp"
#include "program_version.hpp"
#include "support/log_capture.hpp"
#include "support/secret_service_standin.hpp"
#include "support/test_support.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "tarvix_api_fake_service.hpp"

namespace {

using namespace tarvix_uploader_lib;
using auth::AuthState;
using fake_service::Answer;
using fake_service::FakeService;

/// A credential store in memory that can be switched off: it then answers as `outage` says (no
/// keyring there, by default) and takes nothing.
class FakeStore final : public platform::CredentialStore {
public:
    std::optional<std::string> secret;
    bool working = true;
    platform::SecretLookup::Answer outage = platform::SecretLookup::Answer::NotThere;
    int writes = 0;
    int removes = 0;
    int unlock_requests = 0;

    platform::SecretLookup lookup(std::string_view service, std::string_view user, std::stop_token) override {
        EXPECT_EQ(service, "com.tarvix.uploader");
        EXPECT_EQ(user, "install-token");
        if (!working) return platform::SecretLookup::with(outage);
        if (!secret) return platform::SecretLookup::with(platform::SecretLookup::Answer::NoEntry);
        return platform::SecretLookup::found(*secret);
    }
    void request_unlock(std::string_view, std::string_view) override { ++unlock_requests; }
    bool write(std::string_view, std::string_view, std::string_view value) override {
        ++writes;
        if (!working) return false;
        secret = std::string(value);
        return true;
    }
    bool remove(std::string_view, std::string_view) override {
        ++removes;
        if (!working) return false;
        secret.reset();
        return true;
    }
};

using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_file;

std::shared_ptr<runtime::ManualClock> manual_clock() { return std::make_shared<runtime::ManualClock>(); }

TEST(AuthStateTest, LoadsTokenFromStoreThenFile) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool store_working;
        std::optional<std::string> file;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"store wins, trimmed", " tok-store \n", true, "tok-file", "tok-store"},
        {"blank store falls to file", "   ", true, "tok-file\n", "tok-file"},
        {"broken store falls to file", "tok-store", false, "  tok-file \r\n", "tok-file"},
        {"unusable stored text falls to file", "tok en", true, "tok-file", "tok-file"},
        {"control character in file", std::nullopt, true, "tok\x01x", std::nullopt},
        {"blank file", std::nullopt, true, " \n", std::nullopt},
        {"nothing stored", std::nullopt, true, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = std::make_shared<FakeStore>();
        store->secret = c.stored;
        store->working = c.store_working;
        if (c.file) write_file(dir.path() / "token", *c.file);
        auto state = AuthState::open(dir.path(), store, manual_clock());
        EXPECT_EQ(state->cached_token(), c.expected);
    }
}

TEST(AuthStateTest, SaveTokenPrefersStoreAndFallsBackToPrivateFile) {
    {
        SCOPED_TRACE("store works: the old file stays untouched");
        TempDir dir;
        write_file(dir.path() / "token", "old-token");
        auto store = std::make_shared<FakeStore>();
        store->secret = "keyring-token";  // an empty keyring would take the file's token in
        auto state = AuthState::open(dir.path(), store, manual_clock());
        state->save_token("  new-token\n");
        EXPECT_EQ(state->cached_token(), "new-token");
        EXPECT_EQ(store->secret, "new-token");
        EXPECT_EQ(read_file(dir.path() / "token"), "old-token");
    }
    {
        SCOPED_TRACE("store fails: an owner-only file in a new folder, nothing else left behind");
        TempDir dir;
        auto store = std::make_shared<FakeStore>();
        store->working = false;
        auto state = AuthState::open(dir.path() / "nested", store, manual_clock());
        state->save_token("new-token");
        const auto file = dir.path() / "nested" / "token";
        EXPECT_EQ(read_file(file), "new-token");
        struct stat st{};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "nested"),
                                std::filesystem::directory_iterator()),
                  1);
        // A fresh state reads it back.
        EXPECT_EQ(AuthState::open(dir.path() / "nested", store, manual_clock())->cached_token(), "new-token");
    }
    {
        SCOPED_TRACE("isolated state: only its file, also on clear");
        TempDir dir;
        auto state = AuthState::open_isolated(dir.path() / "token.custom", manual_clock());
        EXPECT_FALSE(state->uses_credential_store());
        state->save_token("iso");
        EXPECT_EQ(read_file(dir.path() / "token.custom"), "iso");
        state->clear_token();
        EXPECT_FALSE(state->cached_token());
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "token.custom"));
    }
}

// The token file is read only as the program's own regular file: a link (whose target could be any
// file of the user's, or a token planted elsewhere) or a named pipe in its place is neither followed
// nor opened but set aside itself, with a log line; the state starts without a token and the next
// saved token makes a regular file there, the link's target untouched.
TEST(AuthStateTest, ALinkOrPipeAsTheTokenFileIsSetAsideNeverFollowed) {
    const test_support::LogCapture logs;
    for (const bool pipe : {false, true}) {
        SCOPED_TRACE(pipe ? "named pipe" : "link");
        TempDir dir;
        const auto file = dir.path() / "token";
        const auto target = dir.path() / "planted";
        write_file(target, "planted-token");
        std::optional<test_support::PipeWriterStandIn> writer;
        if (pipe) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            writer.emplace(file, "piped-token");
        } else {
            std::filesystem::create_symlink(target, file);
        }
        auto store = std::make_shared<FakeStore>();
        store->working = false;
        auto state = AuthState::open(dir.path(), store, manual_clock());
        if (writer) {
            writer->stop();
            EXPECT_FALSE(writer->was_read());
        }
        EXPECT_FALSE(state->cached_token());

        const auto aside = test_support::files_starting(dir.path(), "token.broken-");
        ASSERT_EQ(aside.size(), 1u);
        const auto aside_status = std::filesystem::symlink_status(aside[0]);
        EXPECT_TRUE(pipe ? std::filesystem::is_fifo(aside_status) : std::filesystem::is_symlink(aside_status));
        const std::string log = logs.text();
        EXPECT_NE(log.find("Token file " + file.string() + " is "), std::string::npos) << log;
        EXPECT_NE(log.find(aside[0].string()), std::string::npos) << log;

        state->save_token("new-token");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(file)));
        EXPECT_EQ(read_file(file), "new-token");
        EXPECT_EQ(read_file(target), "planted-token");
    }
}

TEST(AuthStateTest, UnwritableTokenFileIsLoggedAndTheTokenStillServes) {
    TempDir dir;
    TempDir logs;
    logging::install_logger();
    logging::init_logging(logs.path());
    write_file(dir.path() / "not-a-folder", "");
    const auto file = dir.path() / "not-a-folder" / "token";
    auto state = AuthState::open_isolated(file, manual_clock());
    state->save_token("kept-in-memory");
    EXPECT_EQ(state->cached_token(), "kept-in-memory");
    const std::string log = read_file(logs.path() / "logs" / "tarvix-uploader.log");
    EXPECT_NE(log.find("Could not persist fallback token file " + file.string() + ": "), std::string::npos) << log;
    EXPECT_EQ(log.find("kept-in-memory"), std::string::npos);
}

TEST(AuthStateTest, BlankOrUnusableTokensChangeNothing) {
    TempDir dir;
    auto store = std::make_shared<FakeStore>();
    auto state = AuthState::open(dir.path(), store, manual_clock());
    state->mark_blocked("blocked");
    for (const char* bad : {"", "   \n", "with space", "tab\there", "nul\x7f"}) {
        state->save_token(bad);
        EXPECT_FALSE(state->cached_token()) << bad;
    }
    EXPECT_EQ(state->blocked_message(), "blocked");
    EXPECT_EQ(store->writes, 0);
}

TEST(AuthStateTest, BlockedAndUpgradeStates) {
    TempDir dir;
    auto state = AuthState::open_isolated(dir.path() / "token", manual_clock());
    state->set_upgrade_required();
    state->mark_blocked("Please upgrade");
    EXPECT_EQ(state->blocked_message(), "Please upgrade");
    state->save_token("tok");
    EXPECT_FALSE(state->blocked_message());
    EXPECT_TRUE(state->upgrade_required());
    state->mark_blocked("again");
    state->clear_blocked();
    EXPECT_FALSE(state->blocked_message());
    EXPECT_FALSE(state->upgrade_required());
}

TEST(AuthStateTest, ReregistrationAllowedOnceAnHourAndAlwaysForgetsToken) {
    TempDir dir;
    auto store = std::make_shared<FakeStore>();
    auto clock = manual_clock();
    auto state = AuthState::open(dir.path(), store, clock);
    struct Step {
        std::chrono::milliseconds advance;
        bool allowed;
    };
    const Step steps[] = {
        {std::chrono::milliseconds{0}, true},
        {std::chrono::milliseconds{1000}, false},
        {std::chrono::milliseconds{3'598'999}, false},  // 3,599,999 ms after the first
        {std::chrono::milliseconds{1}, true},           // exactly one hour
        {std::chrono::milliseconds{10}, false},
    };
    for (const Step& s : steps) {
        clock->advance(s.advance);
        state->save_token("tok");
        EXPECT_EQ(state->allow_reregistration(), s.allowed);
        EXPECT_FALSE(state->cached_token());
        EXPECT_FALSE(store->secret);
    }
}

/// A credential store whose writes and removals wait until the test opens its gate, as the
/// Secret Service waits on a keyring unlock prompt; it notes what it applied, in order.
class GatedStore final : public platform::CredentialStore {
public:
    platform::SecretLookup lookup(std::string_view, std::string_view, std::stop_token) override {
        std::lock_guard lock(mutex_);
        if (!secret_) return platform::SecretLookup::with(platform::SecretLookup::Answer::NoEntry);
        return platform::SecretLookup::found(*secret_);
    }
    bool write(std::string_view, std::string_view, std::string_view value) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
        secret_ = std::string(value);
        applied_.push_back("write " + std::string(value));
        changed_.notify_all();
        return true;
    }
    bool remove(std::string_view, std::string_view) override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
        secret_.reset();
        applied_.push_back("remove");
        changed_.notify_all();
        return true;
    }
    void open_gate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    /// What was applied, once at least `n` calls were.
    std::vector<std::string> applied(std::size_t n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return applied_.size() >= n; });
        return applied_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    std::optional<std::string> secret_;
    std::vector<std::string> applied_;
};

/// A clock whose waits last until they are stopped: a time limit that never runs out first.
class PatientClock final : public runtime::Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point now() const override { return {}; }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override { return {}; }
    bool sleep_for(std::chrono::milliseconds, std::stop_token stop) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait(lock, stop, [] { return false; });
        return false;
    }
};

TEST(CredentialStoreTimeBoxTest, StuckStoreDoesNotHoldTheRegistration) {
    FakeService service;
    TempDir dir;
    auto clock = manual_clock();
    auto gated = std::make_shared<GatedStore>();
    auto store = std::make_shared<platform::TimeBoxedCredentialStore>(gated, clock);
    // The lookup at start answers at once (only writes and removals are gated): the clock holds
    // its time limit until the answer ends the wait.
    clock->set_auto_advance(false);
    auto state = AuthState::open(dir.path(), store, clock);
    clock->set_auto_advance(true);
    ASSERT_FALSE(state->keyring_wait());
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-1"})"}});

    // The store does not answer in time: the token goes to the file and the lock is free again.
    auto result = auth::ensure_install_token(tarvix_api::http_client(), *state, service.base_url(), {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "tok-1");
    EXPECT_EQ(read_file(dir.path() / "token"), "tok-1");
    EXPECT_EQ(clock->sleeps(), std::vector<std::chrono::milliseconds>(2, platform::TimeBoxedCredentialStore::kDefaultLimit));
    ASSERT_TRUE(state->registration_lock().try_lock().has_value());

    // While that write is pending, later calls wait for nothing and take their fallbacks.
    state->clear_token();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "token"));
    state->save_token("tok-2");
    EXPECT_EQ(read_file(dir.path() / "token"), "tok-2");
    EXPECT_EQ(clock->sleeps().size(), 2u);

    // Once the prompt is answered, the store catches up in order and ends with the last token.
    gated->open_gate();
    EXPECT_EQ(gated->applied(3), (std::vector<std::string>{"write tok-1", "remove", "write tok-2"}));
    EXPECT_EQ(AuthState::open(dir.path() / "elsewhere", gated, clock)->cached_token(), "tok-2");
}

TEST(CredentialStoreTimeBoxTest, StoreThatAnswersInTimeIsUsedAsBefore) {
    TempDir dir;
    auto fake = std::make_shared<FakeStore>();
    fake->secret = "tok-stored";
    auto store = std::make_shared<platform::TimeBoxedCredentialStore>(fake, std::make_shared<PatientClock>());
    auto state = AuthState::open(dir.path(), store, manual_clock());
    EXPECT_EQ(state->cached_token(), "tok-stored");
    state->save_token("tok-new");
    EXPECT_EQ(fake->secret, "tok-new");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "token"));
    state->clear_token();
    EXPECT_FALSE(fake->secret);
    EXPECT_EQ(fake->removes, 1);
    fake->working = false;
    state->save_token("tok-file");  // a store that refuses still falls back to the file
    EXPECT_EQ(read_file(dir.path() / "token"), "tok-file");
}

TEST(SecretServiceStoreTest, WithoutAReachableSessionBusEveryCallFailsQuietly) {
    for (const char* address : {"", "unix:path=/nonexistent/tarvix-test-bus"}) {
        SCOPED_TRACE(address);
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
        std::shared_ptr<platform::CredentialStore> store = platform::CredentialStore::create();
        EXPECT_EQ(store->lookup(auth::kCredentialService, auth::kCredentialUser).answer,
                  platform::SecretLookup::Answer::NotThere);
        EXPECT_FALSE(store->write(auth::kCredentialService, auth::kCredentialUser, "tok"));
        EXPECT_FALSE(store->remove(auth::kCredentialService, auth::kCredentialUser));

        // The state then keeps the token in its file.
        TempDir dir;
        auto state = AuthState::open(dir.path(), store, manual_clock());
        state->save_token("tok");
        EXPECT_EQ(read_file(dir.path() / "token"), "tok");
    }
}

// ---------------------------------------------------------------------------------------------
// A keyring that cannot tell the token now

/// An installation whose token is kept in the keyring (the marker says so), with the token of a
/// second registration left in the token file, as an earlier start against a locked keyring made it.
struct KeyringRig {
    FakeService service;
    TempDir dir;
    std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
    std::shared_ptr<AuthState> state;

    KeyringRig() {
        store->secret = "tok-keyring";
        write_file(dir.path() / auth::kKeyringMarkerFile, "");
        write_file(dir.path() / "token", "tok-second-install");
        service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-new"})"}});
    }
    tarvix_api::Result<std::string> ensure() {
        return auth::ensure_install_token(tarvix_api::http_client(), *state, service.base_url(), {});
    }
};

// Locked (its prompt open or dismissed), not there yet where the token was kept, silent, or
// answering with an error: no token is taken from the file, nothing registers, the store is asked
// again (the unlock prompt asked for once), and once it answers its token serves.
TEST(KeyringWaitTest, ALockedLateOrSilentKeyringIsNotNoToken) {
    using A = platform::SecretLookup::Answer;
    struct Case {
        const char* name;
        A outage;
        auth::KeyringWait wait;
        int unlock_requests;
    };
    const Case cases[] = {
        {"locked", A::Locked, auth::KeyringWait::Locked, 1},
        {"not there yet", A::NotThere, auth::KeyringWait::NotThere, 0},
        {"no reply", A::NoReply, auth::KeyringWait::NoReply, 0},
        {"answered with an error", A::Failed, auth::KeyringWait::Failed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyringRig rig;
        rig.store->working = false;
        rig.store->outage = c.outage;
        rig.state = AuthState::open(rig.dir.path(), rig.store, manual_clock());
        EXPECT_EQ(rig.state->keyring_wait(), c.wait);
        EXPECT_FALSE(rig.state->cached_token());
        for (int ask = 0; ask < 2; ++ask) {
            auto result = rig.ensure();
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), auth::keyring_wait_text(c.wait));
            EXPECT_FALSE(rig.state->ask_keyring());  // still waiting: nothing changed
        }
        EXPECT_EQ(rig.store->unlock_requests, c.unlock_requests);

        rig.store->working = true;
        EXPECT_TRUE(rig.state->ask_keyring());
        EXPECT_FALSE(rig.state->keyring_wait());
        auto result = rig.ensure();
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.value(), "tok-keyring");
        EXPECT_EQ(rig.service.count("/api/uploader/register"), 0u);
        EXPECT_EQ(rig.store->writes, 0);
    }
}

// A desktop that never has a keyring works as before: the token file serves, a registration
// keeps its token in an owner-only file, and no marker is written.
TEST(KeyringWaitTest, WithoutTheMarkerAMissingKeyringMeansTheTokenFile) {
    TempDir dir;
    FakeService service;
    auto store = std::make_shared<FakeStore>();
    store->working = false;
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-new"})"}});
    auto state = AuthState::open(dir.path(), store, manual_clock());
    EXPECT_FALSE(state->keyring_wait());
    auto result = auth::ensure_install_token(tarvix_api::http_client(), *state, service.base_url(), {});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(service.count("/api/uploader/register"), 1u);
    EXPECT_EQ(read_file(dir.path() / "token"), "tok-new");
    struct stat st{};
    ASSERT_EQ(::stat((dir.path() / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / auth::kKeyringMarkerFile));
    EXPECT_EQ(AuthState::open(dir.path(), store, manual_clock())->cached_token(), "tok-new");
}

// The line that ends the first question says whether a token is known; with none (nothing in the
// keyring and no token file) a registration is still to come.
TEST(KeyringWaitTest, TheAnsweredLineSaysWhetherATokenIsKnown) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool working;
        std::optional<std::string> file;
        const char* logged;
    };
    const Case cases[] = {
        {"nothing kept, no token file", std::nullopt, true, std::nullopt, "Keyring answered; no install token yet"},
        {"no keyring, no token file", std::nullopt, false, std::nullopt, "Keyring answered; no install token yet"},
        {"no keyring, a token file", std::nullopt, false, "tok-file", "Keyring answered; the install token is known"},
        {"kept in the keyring", "tok-keyring", true, std::nullopt, "Keyring answered; the install token is known"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::LogCapture logs;
        TempDir dir;
        auto store = std::make_shared<FakeStore>();
        store->secret = c.stored;
        store->working = c.working;
        if (c.file) write_file(dir.path() / "token", *c.file);
        auto state = AuthState::open(dir.path(), store, manual_clock());
        EXPECT_EQ(logs.messages("tarvix_uploader_lib::auth"), std::vector<std::string>{c.logged});
    }
}

// A token the file kept while the keyring could not take it moves into the keyring once the keyring
// answers; from then on the keyring not being there is waited for, not taken for "no token".
TEST(KeyringWaitTest, AFileTokenMovesIntoTheKeyringOnceItWorks) {
    TempDir dir;
    FakeService service;
    auto store = std::make_shared<FakeStore>();
    write_file(dir.path() / "token", "tok-file\n");
    auto state = AuthState::open(dir.path(), store, manual_clock());
    EXPECT_EQ(state->cached_token(), "tok-file");
    EXPECT_EQ(store->secret, "tok-file");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "token"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / auth::kKeyringMarkerFile));

    store->working = false;
    auto next = AuthState::open(dir.path(), store, manual_clock());
    EXPECT_EQ(next->keyring_wait(), auth::KeyringWait::NotThere);
    EXPECT_FALSE(auth::ensure_install_token(tarvix_api::http_client(), *next, service.base_url(), {}).ok());
    EXPECT_EQ(service.count("/api/uploader/register"), 0u);
}

// An upload while the keyring is locked neither registers nor goes out without the token: it waits,
// and once the keyring is unlocked it goes out with the keyring's token. A stop ends the wait.
TEST(KeyringWaitTest, UploadsWaitForTheKeyringAndGoOutWithItsToken) {
    KeyringRig rig;
    ScopedEnv base("TARVIX_API_BASE_URL", rig.service.base_url());
    rig.store->working = false;
    rig.store->outage = platform::SecretLookup::Answer::Locked;
    auto clock = manual_clock();
    rig.state = AuthState::open(rig.dir.path(), rig.store, clock);
    rig.service.script("POST", "/api/upload-replay", {Answer{200, R"({"status":"queued","fingerprint":"fp"})"}});
    tarvix_api::ApiClient client(rig.state, nullptr, clock);
    auto replay = [] {
        tarvix_api::UploadRequest r;
        r.file_name = "match.StormReplay";
        r.file_hash = "abc";
        r.data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'M', 'P', 'Q'});
        return r;
    };

    {
        std::stop_source stop;
        auto cancelled = std::async(std::launch::async, [&] { return client.upload_replay(replay(), stop.get_token()); });
        stop.request_stop();
        EXPECT_EQ(cancelled.get().status.kind(), model::UploadStatusKind::Error);
    }
    auto upload = std::async(std::launch::async, [&] { return client.upload_replay(replay()); });
    rig.store->working = true;
    ASSERT_TRUE(rig.state->ask_keyring());
    const auto outcome = upload.get();
    EXPECT_EQ(outcome.status.kind(), model::UploadStatusKind::Queued);
    EXPECT_EQ(rig.service.count("/api/uploader/register"), 0u);
    const auto seen = rig.service.requests("/api/upload-replay");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-keyring");
}

// The real Secret Service client (libsecret) against a stand-in keyring on a private session bus:
// locked, not there yet, silent, then answering; registrations counted on a fake service.
class SecretServiceKeyringTest : public ::testing::Test {
protected:
    test_support::SecretServiceStandIn keyring;
    FakeService service;
    TempDir dir;
    std::shared_ptr<runtime::ManualClock> clock = manual_clock();
    std::shared_ptr<platform::CredentialStore> store;

    void SetUp() override {
        ASSERT_TRUE(test_support::PrivateSessionBus::get().running()) << "dbus-daemon did not start";
        ASSERT_TRUE(keyring.ready());
        // Each call waits for its answer; only a silent keyring lets the time limit run out.
        clock->set_auto_advance(false);
        store = platform::CredentialStore::create(clock);
        service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-new"})"}});
    }
    tarvix_api::Result<std::string> ensure(AuthState& state) {
        return auth::ensure_install_token(tarvix_api::http_client(), state, service.base_url(), {});
    }
};

TEST_F(SecretServiceKeyringTest, LockedThenUnlockedShowsThePromptOnceAndKeepsTheInstallation) {
    keyring.put("com.tarvix.uploader", "install-token", "tok-keyring");
    keyring.set_locked(true);
    keyring.appear();
    auto state = AuthState::open(dir.path(), store, clock);
    EXPECT_EQ(state->keyring_wait(), auth::KeyringWait::Locked);
    EXPECT_FALSE(ensure(*state).ok());
    EXPECT_FALSE(state->ask_keyring());  // queued behind the unlock request, so that one is done
    EXPECT_EQ(keyring.unlock_requests(), 1);
    EXPECT_EQ(keyring.prompts_shown(), 1);

    keyring.set_locked(false);
    EXPECT_TRUE(state->ask_keyring());
    EXPECT_EQ(ensure(*state).value(), "tok-keyring");
    EXPECT_EQ(service.count("/api/uploader/register"), 0u);
    EXPECT_EQ(keyring.prompts_shown(), 1);
}

TEST_F(SecretServiceKeyringTest, AKeyringThatComesUpLateIsWaitedFor) {
    write_file(dir.path() / auth::kKeyringMarkerFile, "");
    keyring.put("com.tarvix.uploader", "install-token", "tok-keyring");
    auto state = AuthState::open(dir.path(), store, clock);
    EXPECT_EQ(state->keyring_wait(), auth::KeyringWait::NotThere);
    EXPECT_FALSE(ensure(*state).ok());

    keyring.appear();
    EXPECT_TRUE(state->ask_keyring());
    EXPECT_EQ(ensure(*state).value(), "tok-keyring");
    EXPECT_EQ(service.count("/api/uploader/register"), 0u);
}

TEST_F(SecretServiceKeyringTest, ASilentKeyringAnswersNoReplyWithinTheTimeLimit) {
    keyring.put("com.tarvix.uploader", "install-token", "tok-keyring");
    keyring.appear();
    keyring.set_silent(true);
    auto opening = std::async(std::launch::async, [&] { return AuthState::open(dir.path(), store, clock); });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(platform::TimeBoxedCredentialStore::kDefaultLimit);
    auto state = opening.get();
    EXPECT_EQ(state->keyring_wait(), auth::KeyringWait::NoReply);
    EXPECT_FALSE(ensure(*state).ok());
    // While that question is open, asking again answers at once instead of piling up questions.
    EXPECT_FALSE(state->ask_keyring());
    EXPECT_EQ(service.count("/api/uploader/register"), 0u);
}

// A keyring that is there but answers every question with an error is told apart from one not
// there yet, with what it said; it is waited for all the same, and its text goes with the wait.
TEST_F(SecretServiceKeyringTest, AKeyringThatAnswersWithAnErrorSaysSoWithTheError) {
    write_file(dir.path() / auth::kKeyringMarkerFile, "");
    keyring.put("com.tarvix.uploader", "install-token", "tok-keyring");
    keyring.appear();
    keyring.set_failing("The collection cannot be read");
    auto state = AuthState::open(dir.path(), store, clock);
    EXPECT_EQ(state->keyring_wait(), auth::KeyringWait::Failed);
    const std::string text =
        "Keyring answered with an error: replays wait until it gives the token (The collection cannot be read)";
    EXPECT_EQ(state->keyring_wait_message(), text);
    const auto result = ensure(*state);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(service.count("/api/uploader/register"), 0u);
}

// A keyring that answers every question with an error holds the replays back only where the marker
// says the token is kept in it. Without the marker it never kept the token: the token file serves,
// or a single registration keeps its token there (the keyring takes nothing, so no marker is
// written); the error is logged once, the keyring is not asked again, and the next start finds
// the same token in the file.
TEST_F(SecretServiceKeyringTest, AKeyringThatAnswersWithAnErrorHoldsBackOnlyWhereItKeepsTheToken) {
    keyring.appear();
    keyring.set_failing("The collection cannot be read");
    const std::string waits =
        "Keyring answered with an error: replays wait until it gives the token (The collection cannot be read)";
    const std::string in_file =
        "Keyring answered with an error (The collection cannot be read): the install token is kept in the token "
        "file instead";
    struct Case {
        const char* name;
        bool marker;
        std::optional<std::string> file;
        std::optional<auth::KeyringWait> wait;
        std::string result;  // the token, or the failure while waiting
        std::size_t registrations;
        std::string file_after;
        std::vector<std::string> logged;
    };
    const Case cases[] = {
        {"no marker, a token file: its token", false, "tok-file\n", std::nullopt, "tok-file", 0, "tok-file\n",
         {in_file, "Keyring answered; the install token is known"}},
        {"no marker, no token file: one registration, kept in the file", false, std::nullopt, std::nullopt,
         "tok-new", 1, "tok-new",
         {in_file, "Keyring answered; no install token yet", "Registered uploader install token"}},
        {"marker: waits, the token file left alone", true, "tok-second-install", auth::KeyringWait::Failed, waits, 0,
         "tok-second-install", {waits}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        FakeService registry;
        registry.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-new"})"}});
        const auto get_token = [&](AuthState& state) {
            return auth::ensure_install_token(tarvix_api::http_client(), state, registry.base_url(), {});
        };
        const auto expect_result = [&](const tarvix_api::Result<std::string>& result) {
            if (c.wait) {
                ASSERT_FALSE(result.ok());
                EXPECT_EQ(result.error(), c.result);
            } else {
                ASSERT_TRUE(result.ok()) << result.error();
                EXPECT_EQ(result.value(), c.result);
            }
        };
        if (c.marker) write_file(d.path() / auth::kKeyringMarkerFile, "");
        if (c.file) write_file(d.path() / "token", *c.file);
        {
            const test_support::LogCapture logs;
            auto state = AuthState::open(d.path(), store, clock);
            EXPECT_EQ(state->keyring_wait(), c.wait);
            for (int round = 0; round < 2; ++round) {
                expect_result(get_token(*state));
                EXPECT_FALSE(state->ask_keyring());
            }
            EXPECT_EQ(registry.count("/api/uploader/register"), c.registrations);
            EXPECT_EQ(read_file(d.path() / "token"), c.file_after);
            EXPECT_EQ(std::filesystem::exists(d.path() / auth::kKeyringMarkerFile), c.marker);
            EXPECT_EQ(logs.messages("tarvix_uploader_lib::auth"), c.logged);
        }
        SCOPED_TRACE("the next start");
        auto next = AuthState::open(d.path(), store, clock);
        EXPECT_EQ(next->keyring_wait(), c.wait);
        expect_result(get_token(*next));
        EXPECT_EQ(registry.count("/api/uploader/register"), c.registrations);
    }
}

// A keyring that finds the entry but fails to read it keeps the token, marker or not (a version
// that wrote no marker kept it there): replays wait, and no registration makes this a new install.
TEST_F(SecretServiceKeyringTest, AnEntryTheKeyringFindsButCannotReadIsWaitedForWithoutTheMarker) {
    keyring.put("com.tarvix.uploader", "install-token", "tok-keyring");
    keyring.appear();
    keyring.set_failing_secrets("The secret cannot be read");
    auto state = AuthState::open(dir.path(), store, clock);
    EXPECT_EQ(state->keyring_wait(), auth::KeyringWait::Failed);
    const auto result = ensure(*state);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Keyring answered with an error: replays wait until it gives the token (The secret cannot be read)");
    EXPECT_EQ(service.count("/api/uploader/register"), 0u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "token"));
}

TEST_F(SecretServiceKeyringTest, AnAnsweringKeyringTakesTheTokenAndTheFileTokenMovesIn) {
    keyring.appear();
    {
        SCOPED_TRACE("an empty keyring: one registration, kept in the keyring");
        auto state = AuthState::open(dir.path(), store, clock);
        EXPECT_FALSE(state->keyring_wait());
        EXPECT_EQ(ensure(*state).value(), "tok-new");
        EXPECT_EQ(keyring.secret(), "tok-new");
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "token"));
        EXPECT_TRUE(std::filesystem::exists(dir.path() / auth::kKeyringMarkerFile));
        EXPECT_EQ(service.count("/api/uploader/register"), 1u);
    }
    {
        SCOPED_TRACE("a token left in the file moves into the keyring");
        TempDir other;
        keyring.forget();
        write_file(other.path() / "token", "tok-file");
        auto state = AuthState::open(other.path(), store, clock);
        EXPECT_EQ(state->cached_token(), "tok-file");
        EXPECT_EQ(keyring.secret(), "tok-file");
        EXPECT_FALSE(std::filesystem::exists(other.path() / "token"));
    }
}

// ---------------------------------------------------------------------------------------------
// Registration

class RegistrationTest : public ::testing::Test {
protected:
    FakeService service;
    TempDir dir;
    std::shared_ptr<AuthState> state = AuthState::open_isolated(dir.path() / "token", manual_clock());

    tarvix_api::Result<std::string> ensure(std::span<const std::string> toons = {}) {
        return auth::ensure_install_token(tarvix_api::http_client(), *state, service.base_url() + "/", toons);
    }
};

TEST_F(RegistrationTest, SendsOneRegistrationWithMergedOwnerToons) {
    std::vector<std::string> caller;
    for (int i = 0; i < 8; ++i) caller.push_back("1-Hero-1-" + std::to_string(i));
    state->set_owner_toon_provider([] {
        std::vector<std::string> provided{"1-Hero-1-0", "1-Hero-1-3", "1-Hero-1-7"};  // already listed
        for (int i = 100; i < 112; ++i) provided.push_back("1-Hero-1-" + std::to_string(i));
        return provided;
    });
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"tok-1","extra":[1]})"}});

    auto result = ensure(caller);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value(), "tok-1");

    const auto seen = service.requests("/api/uploader/register");
    ASSERT_EQ(seen.size(), 1u);
    std::string toons;
    for (int i = 0; i < 8; ++i) toons += "\"1-Hero-1-" + std::to_string(i) + "\",";
    for (int i = 100; i < 112; ++i) toons += "\"1-Hero-1-" + std::to_string(i) + "\",";
    toons.pop_back();
    // The program's own version, as the top CMakeLists.txt gives it.
    const std::string version(tarvix_uploader_lib::kProgramVersion);
    EXPECT_EQ(seen[0].body, R"({"kind":"desktop","clientVersion":")" + version +
                                R"(","platform":"linux-x86_64","ownerToons":[)" + toons + "]}");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("User-Agent"), "tarvix-uploader/" + version);
    EXPECT_FALSE(seen[0].has_header("x-uploader-client"));
    EXPECT_FALSE(seen[0].has_header("Authorization"));

    // The token is cached and stored; the next call sends nothing.
    EXPECT_EQ(read_file(dir.path() / "token"), "tok-1");
    EXPECT_EQ(ensure().value(), "tok-1");
    EXPECT_EQ(service.count("/api/uploader/register"), 1u);
}

TEST_F(RegistrationTest, NoOwnerToonsLeavesTheKeyOut) {
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"t"})"}});
    ASSERT_TRUE(ensure().ok());
    EXPECT_EQ(service.requests()[0].body,
              R"({"kind":"desktop","clientVersion":")" + std::string(tarvix_uploader_lib::kProgramVersion) +
                  R"(","platform":"linux-x86_64"})");
}

TEST_F(RegistrationTest, AnswersAndTheirEffects) {
    struct Case {
        const char* name;
        Answer answer;
        std::optional<std::string> token;  // expected result when it succeeds
        std::string error;                 // expected failure text otherwise
        std::optional<std::string> blocked;
        bool upgrade;
    };
    const Case cases[] = {
        {"token trimmed", {200, R"({"token":"  tok  "})"}, "tok", "", std::nullopt, false},
        {"error only", {200, R"({"error":"x"})"}, std::nullopt, "Registration succeeded but response contained no token",
         std::nullopt, false},
        {"empty body", {200, ""}, std::nullopt, "Registration succeeded but response contained no token", std::nullopt,
         false},
        {"null body", {200, "null"}, std::nullopt, "Registration succeeded but response contained no token",
         std::nullopt, false},
        {"blank token", {201, R"({"token":"   "})"}, std::nullopt,
         "Registration succeeded but response contained no token", std::nullopt, false},
        {"token twice", {200, R"({"token":"a","token":"b"})"}, std::nullopt,
         "Registration succeeded but response contained no token", std::nullopt, false},
        {"control character in token", {200, R"({"token":"a\u0007b"})"}, std::nullopt,
         "Registration response contained an invalid token", std::nullopt, false},
        {"blocked", {403, R"({"error":"Install banned"})"}, std::nullopt, "Uploader registration failed: Install banned",
         "Install banned", false},
        {"upgrade, body not JSON", {426, "<html>", {}, "text/html"}, std::nullopt,
         "Uploader registration failed: HTTP 426", "HTTP 426", true},
        {"401 changes nothing", {401, R"({"error":"nope"})"}, std::nullopt, "Uploader registration failed: nope",
         std::nullopt, false},
        {"500 changes nothing", {500, ""}, std::nullopt, "Uploader registration failed: HTTP 500", std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        state = AuthState::open_isolated(d.path() / "token", manual_clock());
        service.script("POST", "/api/uploader/register", {c.answer});
        auto result = ensure();
        if (c.token) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result.value(), *c.token);
            EXPECT_EQ(state->cached_token(), c.token);
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(state->cached_token());
        }
        EXPECT_EQ(state->blocked_message(), c.blocked);
        EXPECT_EQ(state->upgrade_required(), c.upgrade);
    }
}

TEST_F(RegistrationTest, BlockedInstallSendsNothing) {
    state->save_token("cached");
    state->mark_blocked("You are blocked");
    auto result = ensure();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "You are blocked");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(RegistrationTest, TransportFailureNamesTheAddress) {
    const int port = fake_service::closed_port();
    auto result = auth::ensure_install_token(tarvix_api::http_client(), *state,
                                             "http://127.0.0.1:" + std::to_string(port), {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Failed to register uploader install: error sending request for url (http://127.0.0.1:" +
                                  std::to_string(port) + "/api/uploader/register)");
}

TEST_F(RegistrationTest, TokenNeverReachesTheLog) {
    TempDir logs;
    logging::install_logger();
    logging::init_logging(logs.path());
    service.script("POST", "/api/uploader/register", {Answer{200, R"({"token":"secret-token-value"})"}});
    ASSERT_TRUE(ensure().ok());
    state->mark_blocked("blocked for the log");
    const std::string log = read_file(logs.path() / "logs" / "tarvix-uploader.log");
    EXPECT_NE(log.find("Registered uploader install token"), std::string::npos);
    EXPECT_EQ(log.find("secret-token-value"), std::string::npos);
}

}  // namespace
