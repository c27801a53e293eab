#pragma once
// The pipeline as the program builds it, for the pipeline, scan and worker suites: a runtime on a
// ManualClock, a real ledger file, the real service client talking to a fake service on
// 127.0.0.1 (or the dry-run mock service), the settings store, the policy cache with a fresh test
// policy, a recording event sink, the context and the upload worker. Replays are copies of the
// samples in a temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/sqlite.hpp"
#include "mock/mock.hpp"
#include "pipeline/context.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/policy_cache.hpp"
#include "pipeline/worker.hpp"
#include "pipeline_parts.hpp"
#include "runtime/runtime.hpp"
#include "settings/key_value_store.hpp"
#include "state/event_sink.hpp"
#include "support/test_support.hpp"
#include "tarvix_api/tarvix_api.hpp"
#include "tarvix_api_fake_service.hpp"
#include "util/digest.hpp"
#include "util/time.hpp"

namespace pipeline_fixture {

namespace fs = std::filesystem;
using namespace tarvix_uploader_lib;

/// An upload the service took.
constexpr const char* kQueued = R"({"status":"queued"})";

/// The toon the replays belong to, and a replay's place in its folder.
inline const std::string kToon = "1-Hero-1-111";
inline fs::path in_toon(const std::string& name) { return fs::path(kToon) / "Replays" / "Multiplayer" / name; }

/// A file's hash as the ledger keeps it.
inline std::string hash_of(const fs::path& p) { return util::sha256_hex(test_support::read_file(p)); }

/// Every event the pipeline emitted, in order.
class EventLog {
public:
    void add(std::string_view name, json::Value payload) {
        std::function<void(std::string_view, const json::Value&)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.emplace_back(std::string(name), payload);
            hook = hook_;
        }
        if (hook) hook(name, payload);
    }
    /// Called with every event after it is logged (on the emitting thread).
    void on_event(std::function<void(std::string_view, const json::Value&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }
    [[nodiscard]] std::vector<std::pair<std::string, json::Value>> all() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : all()) out.push_back(e.first);
        return out;
    }
    [[nodiscard]] std::vector<json::Value> payloads(std::string_view name) const {
        std::vector<json::Value> out;
        for (const auto& e : all()) {
            if (e.first == name) out.push_back(e.second);
        }
        return out;
    }
    [[nodiscard]] std::size_t count(std::string_view name) const { return payloads(name).size(); }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::function<void(std::string_view, const json::Value&)> hook_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

/// One row of the ledger as the tests look at it.
struct Row {
    std::string status;
    std::optional<std::string> skip_reason;
    std::optional<std::string> message;
    std::optional<std::string> policy_version;
    std::optional<std::int64_t> parser_version;
    bool listed = false;
    std::optional<std::string> file_path;
    std::optional<std::int64_t> next_attempt_at;
    bool batch_mode = false;
    std::optional<std::string> fingerprint;
};

inline std::vector<Row> rows_where(const ledger::Ledger& ledger, const std::string& where, const std::string& arg) {
    return ledger.with_connection([&](ledger::sqlite::Connection& c) {
        auto stmt = c.prepare("SELECT status, skip_reason, message, policy_version, parser_version, listed, file_path, "
                              "next_attempt_at, batch_mode, fingerprint FROM replays WHERE " +
                              where + " ORDER BY id");
        if (where.find("?1") != std::string::npos) stmt.bind(1, arg);
        std::vector<Row> out;
        while (stmt.step()) {
            out.push_back(Row{stmt.column_text(0), stmt.column_opt_text(1), stmt.column_opt_text(2),
                              stmt.column_opt_text(3), stmt.column_opt_int(4), stmt.column_int(5) != 0,
                              stmt.column_opt_text(6), stmt.column_opt_int(7), stmt.column_int(8) != 0,
                              stmt.column_opt_text(9)});
        }
        return out;
    });
}

inline std::vector<Row> rows_by_hash(const ledger::Ledger& ledger, const std::string& hash) {
    return rows_where(ledger, "file_hash = ?1", hash);
}

inline std::size_t row_count(const ledger::Ledger& ledger) { return rows_where(ledger, "1", "").size(); }

/// A full disk as the ledger meets it, without filling one: an unlisted row takes nearly all of
/// the replays table's only page and the file may not grow, so the next outcome's row fails with
/// "database or disk is full". Call it on an empty ledger.
inline void fill_disk(const ledger::Ledger& ledger) {
    ledger.with_connection([](ledger::sqlite::Connection& c) {
        c.exec("INSERT INTO replays (uid, file_hash, status, message, listed, updated_at) VALUES "
               "('filler', 'filler', 'queued', '" + std::string(3950, 'm') + "', 0, '2000-01-01T00:00:00.000Z')");
        auto pages = c.prepare("PRAGMA page_count");
        const std::int64_t count = pages.step() ? pages.column_int(0) : 0;
        c.exec("PRAGMA max_page_count = " + std::to_string(count));
    });
}

/// Room on the disk again.
inline void free_disk(const ledger::Ledger& ledger) {
    ledger.with_connection([](ledger::sqlite::Connection& c) { c.exec("PRAGMA max_page_count = 1073741823"); });
}

/// The pipeline and its surroundings. `dry_run` puts the mock service behind the client.
class Harness {
public:
    explicit Harness(bool dry_run = false, std::size_t job_limit = 4,
                     runtime::RuntimeOptions options = runtime::RuntimeOptions{4})
        : runtime(clock, options) {
        clock->set_auto_advance(true);
        base = std::make_unique<test_support::ScopedEnv>("TARVIX_API_BASE_URL", service.base_url());
        ledger = ledger::Ledger::open(dir.path() / "ledger.sqlite3", clock).value();
        auth = auth::AuthState::open_isolated(dir.path() / "token", clock);
        auth->save_token("tok");
        if (dry_run) mock = std::make_shared<mock::MockServer>(test_policy(now_secs()), clock);
        api = std::make_shared<tarvix_api::ApiClient>(auth, mock, clock);
        store_path = dir.path() / "settings.json";
        cache = pipeline::load_cached_policy(settings::settings_store_opener(dir.path()), clock);
        cache->store_policy(test_policy(now_secs()));
        auto log = events;
        pipeline::PipelineContext::Parts parts;
        parts.runtime = &runtime;
        parts.ledger = ledger;
        parts.api = api;
        parts.policy_cache = cache;
        parts.events = std::make_shared<const state::EventSink>(
            [log](std::string_view name, json::Value payload) { log->add(name, std::move(payload)); });
        parts.activity_clock = std::make_shared<state::ActivityClock>(clock);
        parts.upload_limiter = std::make_shared<pipeline::RateLimiter>(clock, 50);
        ctx = pipeline::PipelineContext::create(std::move(parts));
        worker = pipeline::start_upload_worker(ctx, job_limit);
        fs::create_directories(replays);
    }
    ~Harness() { runtime.shutdown(); }
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    [[nodiscard]] std::int64_t now_secs() const { return util::unix_seconds(clock->now()); }

    /// A copy of a sample replay at `relative` under the replay folder, optionally with bytes
    /// appended after the archive (same game, different content).
    fs::path copy_sample(const std::string& sample, const fs::path& relative, std::string_view appended = {}) {
        const fs::path target = replays / relative;
        std::string bytes = test_support::read_file(test_support::replay_dir() / sample);
        bytes.append(appended);
        test_support::write_file(target, bytes);
        return target;
    }

    /// Waits (bounded) until the worker holds no job: a job's count drops just after its answer.
    bool wait_no_pending() {
        return test_support::wait_until([&] { return worker.pending() == 0; });
    }

    /// Runs one job through the worker and waits for its answer.
    std::optional<model::UploadResult> run(const fs::path& path, bool priority = true) {
        auto reply = pipeline::enqueue_upload(worker, pipeline::UploadJob{path, std::nullopt, std::nullopt}, priority);
        return reply.wait();
    }

    test_support::TempDir dir;
    fake_service::FakeService service;
    std::unique_ptr<test_support::ScopedEnv> base;
    std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>(kStart);
    runtime::Runtime runtime;
    std::shared_ptr<ledger::Ledger> ledger;
    std::shared_ptr<auth::AuthState> auth;
    std::shared_ptr<mock::MockServer> mock;
    std::shared_ptr<tarvix_api::ApiClient> api;
    fs::path store_path;
    std::shared_ptr<pipeline::PolicyCache> cache;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<pipeline::PipelineContext> ctx;
    pipeline::UploadWorkerHandle worker;
    fs::path replays = dir.path() / "replays";
};

/// A fake service answer that parks the request until released: keeps an upload in flight.
class Gate {
public:
    void wait_open() {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    /// Waits (real time, bounded) until `n` requests are parked.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds{10}, [&] { return waiting_ >= n; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

}  // namespace pipeline_fixture
