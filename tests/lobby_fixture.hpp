#pragma once
// What the lobby tests share: a shell with its shared state, settings and known folders, a held
// manual clock and a runtime on it, the real service client against a fake service on
// 127.0.0.1, the sample lobby file and its variants, and the log lines written.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "auth.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "platform/known_folders.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_service.hpp"
#include "state_fixture.hpp"
#include "support/test_support.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "tarvix_api_fake_service.hpp"

namespace lobby_test {

namespace fs = std::filesystem;
namespace lib = tarvix_uploader_lib;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kScoutRoute = "/api/players/lobby-scout";

/// The sample lobby file of a ten-player match (region 1, "US").
inline Bytes sample_lobby() {
    return test_support::read_bytes(fs::path(TARVIX_REPLAY_DIR) / "ARAM1_89754.battlelobby");
}

/// The sample with its region code set to "EU" (region 2): another lobby with the same players.
inline Bytes eu_lobby() {
    Bytes b = sample_lobby();
    const std::string marker("s2ma\0\0US", 8);
    const auto at = std::search(b.begin(), b.end(), marker.begin(), marker.end());
    if (at == b.end()) {
        ADD_FAILURE() << "no region marker in the sample lobby";
        return b;
    }
    at[6] = 'E';
    at[7] = 'U';
    return b;
}

/// Writes `bytes` to `path` (creating folders) with its modification time set to `modified`.
inline void write_lobby(const fs::path& path, const Bytes& bytes, std::chrono::system_clock::time_point modified) {
    test_support::write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count();
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

/// Known folders inside the test's folder; the temporary folder can be moved.
class TestFolders final : public lib::platform::KnownFolders {
public:
    explicit TestFolders(fs::path root) : root_(std::move(root)), temp_(root_ / "tmp") {}
    [[nodiscard]] std::optional<fs::path> documents() const override { return root_ / "Documents"; }
    [[nodiscard]] std::optional<fs::path> profile() const override { return root_; }
    [[nodiscard]] std::optional<fs::path> roaming_app_data() const override { return root_ / "data"; }
    [[nodiscard]] std::optional<fs::path> desktop() const override { return std::nullopt; }
    [[nodiscard]] std::optional<fs::path> applications_menu() const override { return std::nullopt; }
    [[nodiscard]] std::optional<fs::path> config() const override { return std::nullopt; }
    [[nodiscard]] fs::path temp() const override {
        std::lock_guard lock(mutex_);
        return temp_;
    }
    void set_temp(fs::path temp) {
        std::lock_guard lock(mutex_);
        temp_ = std::move(temp);
    }

private:
    fs::path root_;
    mutable std::mutex mutex_;
    fs::path temp_;
};

/// The lobby-scout route of the fake service: answers with `body`, or, while held, keeps each
/// request waiting until released.
class ScoutRoute {
public:
    explicit ScoutRoute(fake_service::FakeService& service) {
        service.on("POST", kScoutRoute, [this](const httplib::Request&) {
            std::unique_lock lock(mutex_);
            ++arrived_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            return answer_;
        });
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        answer_ = fake_service::Answer{status, std::move(body)};
    }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    /// Waits until `n` requests have arrived in all.
    void wait_arrived(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    fake_service::Answer answer_{200, R"({"recommendedMode":"Quick Match","players":[]})"};
    bool held_ = false;
    int arrived_ = 0;
};

/// The shell, the shared state, the settings and the service client of one test.
struct LobbyRig {
    test_support::TempDir dir;
    test_support::TempDir logs;
    state_test::StateRig state;
    std::shared_ptr<lib::runtime::ManualClock> clock = state.clock;
    std::shared_ptr<TestFolders> folders = std::make_shared<TestFolders>(dir.path());
    std::shared_ptr<lib::settings::StoreRegistry> registry = std::make_shared<lib::settings::StoreRegistry>();
    std::shared_ptr<lib::settings::SettingsService> settings = lib::settings::SettingsService::load(
        [registry = registry, path = dir.path() / "settings.json"] { return registry->open(path); },
        std::make_shared<state_test::MemoryAutostart>());
    std::shared_ptr<state_test::FakeApp> app = make_app();
    fake_service::FakeService service;
    test_support::ScopedEnv base{"TARVIX_API_BASE_URL", service.base_url()};
    ScoutRoute scout_route{service};
    std::shared_ptr<lib::tarvix_api::ApiClient> api = std::make_shared<lib::tarvix_api::ApiClient>(
        lib::auth::AuthState::open_isolated(dir.path() / "token", clock), nullptr, clock);
    /// Declared last: its tasks end before anything they use goes away.
    lib::runtime::Runtime runtime{clock};

    LobbyRig() {
        fs::create_directories(folders->temp());
        lib::logging::install_logger();
        lib::logging::init_logging(logs.path());
    }

    [[nodiscard]] lib::state::AppState& shared() const { return *state.app; }

    /// Changes the settings as the settings service does for the user interface.
    void change_settings(const std::function<void(lib::settings::Settings&)>& edit,
                         const std::function<void()>& sync_lobby_poller) {
        lib::settings::Settings next = settings->get();
        edit(next);
        lib::settings::SettingsService::UpdateHooks hooks;
        hooks.sync_lobby_poller = sync_lobby_poller;
        hooks.config_changed = [this](const json::Value& v) { app->emit("config-changed", v); };
        auto done = settings->update(std::move(next), hooks);
        ASSERT_TRUE(done.ok()) << done.error();
    }

    /// Payloads of the events of one name, in order.
    [[nodiscard]] std::vector<json::Value> payloads(std::string_view name) const {
        std::vector<json::Value> out;
        for (const auto& e : app->emitted()) {
            if (e.name == name) out.push_back(e.payload);
        }
        return out;
    }

    /// The messages logged by the lobby code.
    [[nodiscard]] std::vector<std::string> log_lines() const {
        std::istringstream in(test_support::read_file(logs.path() / "logs" / "tarvix-uploader.log"));
        std::vector<std::string> out;
        const std::string marker = "tarvix_uploader_lib::lobby] ";
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

private:
    std::shared_ptr<state_test::FakeApp> make_app() {
        auto fake = std::make_shared<state_test::FakeApp>(state.app);
        fake->settings_service = settings.get();
        fake->folders = folders.get();
        return fake;
    }
};

/// A text member of a JSON object ("" when missing or not text).
inline std::string text_of(const json::Value& v, std::string_view key) {
    const json::Value* m = v.find(key);
    return m != nullptr ? m->string() : std::string();
}

}  // namespace lobby_test
