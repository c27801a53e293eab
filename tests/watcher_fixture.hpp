#pragma once
// Shared by the watcher's test files: the shared state and fake shell of the state tests, a
// runtime on their manual clock, an in-memory ledger, a fake upload worker, a capture of log lines
// and the watcher's services wired to them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/path_key.hpp"
#include "ledger_fixture.hpp"
#include "model/upload.hpp"
#include "pipeline/replay_file.hpp"
#include "platform/known_folders.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state_fixture.hpp"
#include "support/test_support.hpp"
#include "watcher/watcher.hpp"

namespace watcher_test {

namespace fs = std::filesystem;
namespace lib = tarvix_uploader_lib;
namespace watcher = tarvix_uploader_lib::watcher;
namespace model = tarvix_uploader_lib::model;
namespace ledger = tarvix_uploader_lib::ledger;
namespace runtime = tarvix_uploader_lib::runtime;
namespace state = tarvix_uploader_lib::state;
using namespace std::chrono_literals;
using ledger_test::LogCapture;
using test_support::TempDir;
using test_support::write_file;

/// The upload worker's priority queue as the watcher sees it: records every job and answers it at
/// once (an answer of nothing drops the reply unsent). Like the real pipeline, it records each answered file in the ledger as a known file, so
/// later changes of an uploaded file are recognised.
class FakeWorker {
public:
    explicit FakeWorker(std::shared_ptr<ledger::Ledger> ledger) : ledger_(std::move(ledger)) {}

    /// The answer for the next jobs; nothing stands for a stopped worker.
    std::function<std::optional<model::UploadResult>(const fs::path&)> answer = [](const fs::path& path) {
        model::UploadResult r;
        r.id = "id-" + path.filename().string();
        r.file_name = path.filename().string();
        r.file_hash = "hash-" + path.filename().string();
        r.tarvix_status = model::UploadStatus::success("Uploaded");
        return std::optional(r);
    };

    [[nodiscard]] watcher::SubmitUpload submit() {
        return [this](const fs::path& path) {
            auto [sender, receiver] = lib::pipeline::make_one_shot<model::UploadResult>();
            if (auto result = take(path)) sender.send(std::move(*result));
            return std::move(receiver);
        };
    }

    [[nodiscard]] std::vector<fs::path> jobs() const {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    [[nodiscard]] std::size_t count() const {
        std::lock_guard lock(mutex_);
        return jobs_.size();
    }
    /// How many jobs each path got.
    [[nodiscard]] std::map<fs::path, int> per_path() const {
        std::map<fs::path, int> out;
        for (const auto& p : jobs()) ++out[p];
        return out;
    }

private:
    std::optional<model::UploadResult> take(const fs::path& path) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(path);
        }
        std::optional<model::UploadResult> result = answer(path);
        if (result && result->tarvix_status.kind() != model::UploadStatusKind::Unreadable) {
            if (const auto meta = lib::pipeline::file_meta(path)) {
                ledger::LedgerRecord record;
                record.uid = result->id;
                record.file_name = result->file_name;
                record.file_hash = result->file_hash;
                record.status = result->tarvix_status;
                record.listed = true;
                record.updated_at = std::chrono::system_clock::now();
                const ledger::KnownFileEntry known{ledger::path_key(path), meta->size, meta->modified_ms};
                EXPECT_TRUE(ledger_->record(record, known).ok());
            }
        }
        return result;
    }

    std::shared_ptr<ledger::Ledger> ledger_;
    mutable std::mutex mutex_;
    std::vector<fs::path> jobs_;
};

/// Starts tasks that hold every thread `rt` still grants, each until it is cancelled (at the
/// latest when the runtime shuts down), so that the next thread asked for is refused as when the
/// system has none left. Gives up after `at_most` tasks.
inline std::vector<runtime::TaskHandle> hold_every_thread(runtime::Runtime& rt, std::size_t at_most = 64) {
    std::vector<runtime::TaskHandle> held;
    while (held.size() < at_most) {
        try {
            held.push_back(rt.spawn("holder", [](const runtime::CancellationToken& stop) {
                std::mutex m;
                std::condition_variable_any cv;
                std::unique_lock lock(m);
                cv.wait(lock, stop, [] { return false; });
            }));
        } catch (const std::system_error&) {
            break;
        }
    }
    return held;
}

/// A member of a JSON object, or null when it has none.
inline const json::Value& member(const json::Value& object, std::string_view key) {
    static const json::Value null;
    const json::Value* found = object.find(key);
    return found != nullptr ? *found : null;
}

/// Known folders that resolve nothing but the temporary folder.
inline const lib::platform::XdgKnownFolders& no_known_folders() {
    static const lib::platform::XdgKnownFolders folders([](std::string_view) { return std::nullopt; },
                                                        [] { return std::optional<fs::path>(); });
    return folders;
}

/// The state and shell of the state tests, a runtime on their manual clock, an in-memory ledger,
/// the fake worker and a record of the folder scans and save-file matches asked for.
struct WatcherRig : state_test::AppRig {
    std::shared_ptr<runtime::Runtime> rt = std::make_shared<runtime::Runtime>(clock);
    std::shared_ptr<ledger::Ledger> ledger = ledger::Ledger::open_in_memory(clock).value();
    FakeWorker worker{ledger};
    LogCapture log;
    std::mutex scans_mutex;
    std::vector<std::string> scans;
    std::atomic<int> matches{0};
    /// What the lobby scout's matching does; by default it takes the save file's mode and map.
    watcher::MatchLobbyPlayers match = [this](model::ActiveLobby& lobby, const lib::replay_parser::SaveSummary& save) {
        ++matches;
        const bool changed = lobby.detectedMode != save.game_mode || lobby.gameMap != save.map_name;
        lobby.detectedMode = save.game_mode;
        lobby.gameMap = save.map_name;
        return changed;
    };
    std::shared_ptr<watcher::ReplayWatcher> replay_watcher;

    WatcherRig() {
        shell->folders = &no_known_folders();
        (void)ledger;
    }
    ~WatcherRig() {
        if (replay_watcher) replay_watcher->stop();
        rt->shutdown();
    }

    [[nodiscard]] watcher::WatcherServices services() {
        watcher::WatcherServices s;
        s.app = shell;
        s.runtime = rt.get();
        s.ledger = ledger;
        s.submit_upload = worker.submit();
        s.start_folder_scan = [this](const std::string& folder, runtime::CancellationToken) {
            std::lock_guard lock(scans_mutex);
            scans.push_back(folder);
        };
        s.match_lobby_players = [this](model::ActiveLobby& lobby, const lib::replay_parser::SaveSummary& save) {
            return match(lobby, save);
        };
        return s;
    }
    [[nodiscard]] watcher::HandoffServices handoff() { return services().handoff(); }
    [[nodiscard]] watcher::LobbyEnrichment lobby() { return services().lobby(); }

    /// Settings with this replay folder and, when asked, the lobby scout on.
    void use_replay_folder(const fs::path& root, bool lobby_scout = false,
                           std::optional<std::vector<std::string>> selected = std::nullopt) {
        auto next = service->get();
        next.replay_directory = root.string();
        next.lobby_scout_enabled = lobby_scout;
        next.selected_owner_toons = std::move(selected);
        set_settings(next);
    }

    [[nodiscard]] std::vector<std::string> folder_scans() {
        std::lock_guard lock(scans_mutex);
        return scans;
    }
    [[nodiscard]] std::vector<std::string> watcher_lines() const { return log.messages("tarvix_uploader_lib::watcher"); }
    [[nodiscard]] long events_named(std::string_view name) const {
        const auto names = shell->emitted_names();
        return std::count(names.begin(), names.end(), name);
    }
    [[nodiscard]] std::vector<state_test::Emitted> events(std::string_view name) const {
        std::vector<state_test::Emitted> out;
        for (auto& e : shell->emitted())
            if (e.name == name) out.push_back(e);
        return out;
    }

    /// Moves the clock on in steps, giving the notifier and the tasks a moment of real time after
    /// each, until `done` holds; false when it still does not after `rounds` steps.
    template <class Done>
    bool pump(Done done, std::chrono::milliseconds step = 500ms, int rounds = 400) {
        for (int i = 0; i < rounds; ++i) {
            if (done()) return true;
            clock->advance(step);
            std::unique_lock lock(pump_mutex_);
            pump_cv_.wait_for(lock, 10ms);
        }
        return done();
    }

private:
    std::mutex pump_mutex_;
    std::condition_variable pump_cv_;
};

}  // namespace watcher_test
