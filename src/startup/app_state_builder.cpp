#include "startup/app_state_builder.hpp"

#include <fmt/format.h>

#include <system_error>

#include <unordered_set>
#include <utility>

#include "auth.hpp"
#include "env.hpp"
#include "ledger/ledger.hpp"
#include "logging.hpp"
#include "mock/mock.hpp"
#include "pipeline/context.hpp"
#include "pipeline/link.hpp"
#include "pipeline/policy_cache.hpp"
#include "pipeline/rate_limiter.hpp"
#include "pipeline/retry.hpp"
#include "pipeline/worker.hpp"
#include "settings/settings.hpp"
#include "settings/settings_service.hpp"
#include "startup/common.hpp"
#include "startup/keyring_watch.hpp"
#include "startup/legacy_history.hpp"
#include "state/account_folders.hpp"
#include "state/event_sink.hpp"
#include "state/watcher_status.hpp"
#include "tarvix_api/tarvix_api.hpp"

namespace tarvix_uploader_lib::startup {

namespace {

/// Uploads a minute the limiter admits until a policy names another rate.
constexpr std::uint32_t kInitialUploadRate = 50;
/// Jobs the upload worker runs at once.
constexpr std::size_t kUploadPermits = 4;
/// The most local toons that count as the owner's without a selection.
constexpr std::size_t kMaxAutomaticOwnerToons = 10;

struct OpenedLedger {
    std::shared_ptr<ledger::Ledger> ledger;
    bool file_backed = false;
    std::filesystem::path path;
};

std::shared_ptr<ledger::Ledger> open_in_memory_or_stop(const std::shared_ptr<runtime::Clock>& clock) {
    auto opened = ledger::Ledger::open_in_memory(clock);
    if (!opened.ok()) logging::panic("in-memory SQLite");
    return std::move(opened).value();
}

OpenedLedger open_ledger(const AssemblyOptions& options, const std::shared_ptr<runtime::Clock>& clock) {
    OpenedLedger out;
    if (options.dry_run) {
        logging::info(kTarget,
                      "DRY-RUN mode active: using fresh in-memory ledger; uploads are routed to the local mock server "
                      "(no replays will be uploaded to {})",
                      env::kProductionDomain);
        out.ledger = open_in_memory_or_stop(clock);
        return out;
    }
    out.path = options.data_dir / ledger_file_name(options.origin_key);
    // An unreadable or damaged file is set aside and a new ledger made: an in-memory one would
    // forget every outcome at exit, and every later start would meet the same file and upload
    // everything again.
    auto opened = ledger::Ledger::open_replacing_unreadable(out.path, clock);
    if (opened.ok()) {
        if (opened.value().set_aside) {
            logging::warn(kTarget, "Ledger {} is unreadable ({}); kept it as {} and started a new ledger",
                          out.path.string(), opened.value().unreadable_reason, opened.value().set_aside->string());
        }
        out.ledger = std::move(opened.value().ledger);
        out.file_backed = true;
    } else {
        logging::error(kTarget, "Could not open ledger at {} ({}); using an in-memory ledger this session",
                       out.path.string(), opened.error());
        out.ledger = open_in_memory_or_stop(clock);
    }
    return out;
}

}  // namespace

std::string ledger_file_name(const std::optional<std::string>& origin_key) {
    return origin_key ? fmt::format("ledger.{}.sqlite3", *origin_key) : std::string("ledger.sqlite3");
}

std::vector<std::string> selected_owner_toons(state::AppHandle& app) {
    const settings::Settings current = app.settings().get();
    const auto root = settings::default_replay_root(current, app.default_replay_folder());
    if (!root) return {};
    std::vector<std::string> local = state::scan_toon_folders(*root);
    if (!current.selected_owner_toons) {
        if (local.size() <= kMaxAutomaticOwnerToons) return local;
        return {};
    }
    std::unordered_set<std::string> wanted;
    state::lowercase_all(*current.selected_owner_toons, wanted);
    return state::filter_selected_toons(local, wanted);
}

std::shared_ptr<state::AppState> build_app_state(const std::shared_ptr<state::AppHandle>& app,
                                                 const AssemblyOptions& options) {
    runtime::Runtime& rt = *options.runtime;
    const std::shared_ptr<runtime::Clock>& clock = rt.shared_clock();

    auto policy_cache = pipeline::load_cached_policy(settings::settings_store_opener(options.data_dir), clock);

    OpenedLedger opened = open_ledger(options, clock);
    if (!options.dry_run) {
        if (options.origin_key) {
            logging::info(kTarget, "Custom API origin active; using isolated ledger at {}", opened.path.string());
        } else {
            std::optional<std::filesystem::path> history_path;
            if (options.history_dir) history_path = *options.history_dir / kLegacyHistoryFileName;
            import_legacy_history_file(*opened.ledger, history_path, opened.file_backed,
                                       policy_cache->current_policy());
        }
    }

    auto events = state::make_event_sink(app);

    std::shared_ptr<auth::AuthState> auth_state;
    if (options.origin_key) {
        const auto token_file = options.data_dir / fmt::format("token.{}", *options.origin_key);
        logging::info(kTarget, "Custom API origin active; using isolated token file at {}", token_file.string());
        auth_state = auth::AuthState::open_isolated(token_file, clock);
    } else {
        std::shared_ptr<platform::CredentialStore> store = options.credential_store;
        if (!store) store = platform::CredentialStore::create(clock);
        // The keyring is asked off the start-up thread (see spawn_keyring_watch below).
        auth_state = auth::AuthState::open(options.data_dir, std::move(store), clock,
                                           auth::AuthState::FirstLookup::Later);
    }
    // The provider is kept by the auth state, which the handle outlives (the handle's shell holds
    // the state): a weak reference suffices and forms no cycle.
    auth_state->set_owner_toon_provider([weak = std::weak_ptr<state::AppHandle>(app)]() -> std::vector<std::string> {
        auto handle = weak.lock();
        if (!handle) return {};
        return selected_owner_toons(*handle);
    });

    auto limiter = std::make_shared<pipeline::RateLimiter>(clock, kInitialUploadRate);
    std::shared_ptr<mock::MockServer> mock_server;
    if (options.dry_run) mock_server = std::make_shared<mock::MockServer>(policy_cache->current_policy(), clock);
    auto api = std::make_shared<tarvix_api::ApiClient>(auth_state, mock_server, clock);
    auto activity = std::make_shared<state::ActivityClock>(clock);

    auto context = pipeline::PipelineContext::create(pipeline::PipelineContext::Parts{
        &rt, opened.ledger, std::move(api), std::move(policy_cache), std::move(events), activity, std::move(limiter)});
    auto worker = std::make_shared<pipeline::UploadWorkerHandle>(pipeline::start_upload_worker(context, kUploadPermits));
    // Weak: the worker's queues close when the state drops the last handle, never held open here.
    context->set_redecide(
        [weak = std::weak_ptr<pipeline::UploadWorkerHandle>(worker)](std::vector<std::string> paths) {
            if (auto held = weak.lock()) pipeline::requeue_released_replays(*held, paths);
        });
    auto link = pipeline::make_pipeline_link(context, worker);

    auto app_state = state::AppState::create(state::PipelineParts{context, worker, std::move(link), activity});
    app_state->set_auth(auth_state);
    if (auth_state->keyring_wait()) {
        // The handle outlives the state and the task; weak references form no cycle. Until the
        // tray exists, refreshing it does nothing.
        try {
            spawn_keyring_watch(rt, auth_state,
                                [weak_app = std::weak_ptr<state::AppHandle>(app),
                                 weak_state = std::weak_ptr<state::AppState>(app_state)] {
                                    auto handle = weak_app.lock();
                                    auto st = weak_state.lock();
                                    if (!handle || !st) return;
                                    handle->emit(state::kWatcherStatusChanged,
                                                 state::to_json(state::build_watcher_status(*st)));
                                    handle->refresh_tray_status();
                                });
        } catch (const std::system_error& e) {
            // Without the task the keyring is asked once here (at most its time limit), so that the
            // replays never wait on a question nobody asks.
            logging::warn(kTarget, "Could not start asking the keyring: {}; asking it once now", e.what());
            (void)auth_state->ask_keyring();
        }
    }
    return app_state;
}

}  // namespace tarvix_uploader_lib::startup
