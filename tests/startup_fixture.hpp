#pragma once
// The program's core as the start-up builds it, over a temporary HOME and a held ManualClock: a
// headless shell holding the settings service and the shared state, the real application handle,
// and a recorder of every emitted event. Tests of the state assembly and of the loops share it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "platform/notifications.hpp"
#include "runtime/runtime.hpp"
#include "settings/settings_service.hpp"
#include "shell/shell.hpp"
#include "startup/app_state_builder.hpp"
#include "startup/program_handle.hpp"
#include "state/app_state.hpp"
#include "state_fixture.hpp"
#include "support/test_support.hpp"

namespace startup_test {

namespace fs = std::filesystem;
namespace lib = tarvix_uploader_lib;
namespace startup = tarvix_uploader_lib::startup;

struct ProgramRig {
    ProgramRig() {
        clock->set_auto_advance(false);
        auto env = [home = home.path()](std::string_view name) -> std::optional<std::string> {
            if (name == "HOME") return home.string();
            return std::nullopt;
        };
        folders = std::make_shared<lib::platform::XdgKnownFolders>(env, [] { return std::nullopt; });
        // The game's prefixes over this home and a process folder of its own (none runs the game
        // until a test lays out home/proc), never the machine's.
        app = std::make_shared<startup::ProgramHandle>(
            shell, rt, folders, std::make_shared<lib::platform::LoggedNotifications>(),
            std::make_unique<lib::platform::WineGameFolders>(
                folders, [](std::string_view) { return std::optional<std::string>(); }, home.path() / "proc"));
        app->set_data_dir(data_dir());
        shell->listen("", [this](std::string_view event, const json::Value&) {
            std::lock_guard lock(mutex);
            events.emplace_back(event);
        });
        settings = lib::settings::SettingsService::load(lib::settings::settings_store_opener(data_dir()), autostart);
        shell->manage(settings);
    }
    ~ProgramRig() {
        rt->shutdown();
        lib::settings::StoreRegistry::global().close(data_dir() / "settings.json");
    }

    [[nodiscard]] fs::path data_dir() const { return home.path() / ".local/share/com.tarvix.uploader"; }
    [[nodiscard]] fs::path accounts() const { return home.path() / "Documents/Heroes of the Storm/Accounts"; }
    /// The Multiplayer folder of one toon under the default replay root, created.
    [[nodiscard]] fs::path toon_replays(std::string_view toon) const {
        fs::path dir = accounts() / "1234" / std::string(toon) / "Replays/Multiplayer";
        fs::create_directories(dir);
        return dir;
    }

    startup::AssemblyOptions options(bool dry_run, std::optional<std::string> origin_key = std::nullopt) {
        startup::AssemblyOptions o;
        o.dry_run = dry_run;
        o.origin_key = std::move(origin_key);
        o.data_dir = data_dir();
        o.history_dir = data_dir();
        o.runtime = rt.get();
        o.credential_store = std::make_shared<lib::platform::NoCredentialStore>();
        return o;
    }
    lib::state::AppState& build(const startup::AssemblyOptions& o) {
        shell->manage(startup::build_app_state(app, o));
        return app->app_state();
    }

    [[nodiscard]] std::vector<std::string> emitted() const {
        std::lock_guard lock(mutex);
        return events;
    }

    test_support::TempDir home{"startup-test"};
    std::shared_ptr<lib::runtime::ManualClock> clock = std::make_shared<lib::runtime::ManualClock>();
    std::shared_ptr<lib::runtime::Runtime> rt = std::make_shared<lib::runtime::Runtime>(clock);
    std::shared_ptr<lib::shell::Shell> shell = lib::shell::Shell::create(lib::shell::make_headless_frontend());
    std::shared_ptr<lib::platform::KnownFolders> folders;
    std::shared_ptr<state_test::MemoryAutostart> autostart = std::make_shared<state_test::MemoryAutostart>();
    std::shared_ptr<startup::ProgramHandle> app;
    std::shared_ptr<lib::settings::SettingsService> settings;
    mutable std::mutex mutex;
    std::vector<std::string> events;
};

}  // namespace startup_test
