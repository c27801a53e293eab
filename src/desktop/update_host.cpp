/*
 * Lets the update manager reach the running application and its persisted settings. Calls that
 * need the application first lock the weak handle and fall back to a fixed answer when it is gone,
 * so the updater can outlive it. The refused version and the timed-out count go through the
 * settings store, opened anew per call, and so survive a restart. Store errors never reach the
 * caller: reads answer as if nothing were kept, writes log a warning.
 */
#include "desktop/update_host.hpp"

#include <algorithm>

#include "env.hpp"
#include "logging.hpp"
#include "runtime/blocking.hpp"
#include "settings/settings_service.hpp"
#include "state/app_handle.hpp"
#include "state/app_state.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";

/// The tries counted for `version` in a kTimedOutUpdateKey value; 0 for another version or form.
unsigned stored_tries(const json::Value* value, std::string_view version) {
    // Checks the form step by step, since the value comes from a file. The cap keeps the cast to
    // unsigned and the caller's + 1 from overflowing, yet a huge stored count still reaches the
    // refusal limit.
    if (value == nullptr) return 0;
    const json::Value* named = value->find("version");
    const json::Value* tries = value->find("tries");
    if (named == nullptr || !named->is_string() || named->string() != version) return 0;
    if (tries == nullptr || !tries->is_number()) return 0;
    const auto count = tries->as_u64();
    return count ? static_cast<unsigned>(std::min<std::uint64_t>(*count, kTimedOutTriesBeforeRefusal)) : 0;
}

}  // namespace

// The runtime is held by reference and must outlive this object.
AppUpdateHost::AppUpdateHost(std::weak_ptr<state::AppHandle> app, runtime::Runtime& runtime,
                             std::function<bool()> is_game_running, std::function<Result<Done>()> restart)
    : app_(std::move(app)),
      runtime_(runtime),
      is_game_running_(std::move(is_game_running)),
      restart_(std::move(restart)) {}

void AppUpdateHost::emit(std::string_view event, const json::Value& payload) {
    if (auto app = app_.lock()) app->emit(event, payload);
}

bool AppUpdateHost::dry_run() const { return env::dry_run_enabled(); }

std::optional<state::InstallBlocker> AppUpdateHost::install_blocker(std::chrono::nanoseconds quiet_period,
                                                                    std::uint64_t now_ms) const {
    auto app = app_.lock();
    // With no application left to ask, a scan stands in for "busy", so the wait reason never
    // becomes ready to install.
    if (!app) return state::InstallBlocker{state::InstallBlocker::Kind::ScanActive, 0};
    return app->app_state().update_install_blocker(quiet_period, now_ms);
}

bool AppUpdateHost::game_running() {
    // An empty function would throw when called, so it counts as no game running.
    if (!is_game_running_) return false;
    // A failed test counts as the game not running.
    return runtime::run_blocking(runtime_, is_game_running_, runtime_.shutdown_token()).value_or(false);
}

bool AppUpdateHost::notifications_enabled() const {
    auto app = app_.lock();
    return app && app->settings().get().desktop_notifications;
}

bool AppUpdateHost::notify(std::string_view title, std::string_view body) {
    auto app = app_.lock();
    return app && app->notify(title, body);
}

Result<Done> AppUpdateHost::restart() {
    if (!restart_) return Failure{"the shell cannot restart the application"};
    return restart_();
}

std::optional<std::string> AppUpdateHost::refused_release() const {
    auto app = app_.lock();
    if (!app) return std::nullopt;
    auto store = app->open_settings_store();
    if (!store) return std::nullopt;
    const auto value = store.value()->get(kRefusedUpdateVersionKey);
    // A value that is not a string reads as no refusal, so the release may be fetched again.
    if (!value || !value->is_string()) return std::nullopt;
    return value->string();
}

void AppUpdateHost::remember_refused_release(std::string_view version) {
    auto app = app_.lock();
    if (!app) return;
    std::string failure;
    if (auto store = app->open_settings_store(); !store) {
        failure = store.error();
    } else if (auto saved = store.value()->update([&](json::Object& o) {
                   o.set(std::string(kRefusedUpdateVersionKey), json::Value(std::string(version)));
               });
               !saved) {
        failure = saved.error();
    } else {
        return;
    }
    logging::warn(kTarget, "Could not remember the refused update v{}: {}", version, failure);
}

unsigned AppUpdateHost::timed_out_tries(std::string_view version) const {
    auto app = app_.lock();
    if (!app) return 0;
    auto store = app->open_settings_store();
    if (!store) return 0;
    const auto value = store.value()->get(kTimedOutUpdateKey);
    return stored_tries(value ? &*value : nullptr, version);
}

// Reads and writes the count within one store update. The file has room for one version: after
// {1.4.0, 2}, a time-out of 1.5.0 finds 0 and stores {1.5.0, 1}, and the 1.4.0 count is gone. When
// the store cannot be opened, the answer is 1, as for a first try.
unsigned AppUpdateHost::count_timed_out_try(std::string_view version) {
    unsigned tries = 1;
    auto app = app_.lock();
    if (!app) return tries;
    std::string failure;
    if (auto store = app->open_settings_store(); !store) {
        failure = store.error();
    } else if (auto saved = store.value()->update([&](json::Object& o) {
                   tries = stored_tries(o.find(kTimedOutUpdateKey), version) + 1;
                   o.set(kTimedOutUpdateKey,
                         json::Value(json::Object{{"version", std::string(version)}, {"tries", tries}}));
               });
               !saved) {
        failure = saved.error();
    } else {
        return tries;
    }
    logging::warn(kTarget, "Could not count the timed-out try of the update v{}: {}", version, failure);
    return tries;
}

}  // namespace tarvix_uploader_lib::desktop
