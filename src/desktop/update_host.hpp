#pragma once
/// The updater's view of the running program: an `UpdateHost` over the application handle (events,
/// notifications, settings, the shared state's idle test), the dry-run switch, the game test run
/// on the blocking pool, the shell's restart, and the refused release and the count of a release's
/// timed-out tries kept in the settings file.

#include <functional>
#include <memory>

#include "desktop/update_manager.hpp"

namespace tarvix_uploader_lib::runtime {
class Runtime;
}
namespace tarvix_uploader_lib::state {
class AppHandle;
}

namespace tarvix_uploader_lib::desktop {

class AppUpdateHost final : public UpdateHost {
public:
    /// `is_game_running` is the blocking process test; `restart` is the shell's (it tears the
    /// shell down and execs the installed release, see exec_executable), returning only on
    /// failure. The handle is held weakly: once the application is gone, events are dropped and
    /// the idle test says busy.
    AppUpdateHost(std::weak_ptr<state::AppHandle> app, runtime::Runtime& runtime, std::function<bool()> is_game_running,
                  std::function<Result<Done>()> restart);

    void emit(std::string_view event, const json::Value& payload) override;
    [[nodiscard]] bool dry_run() const override;
    [[nodiscard]] std::optional<state::InstallBlocker> install_blocker(std::chrono::nanoseconds quiet_period,
                                                                       std::uint64_t now_ms) const override;
    [[nodiscard]] bool game_running() override;
    [[nodiscard]] bool notifications_enabled() const override;
    bool notify(std::string_view title, std::string_view body) override;
    [[nodiscard]] Result<Done> restart() override;
    /// Kept in the settings file under kRefusedUpdateVersionKey.
    [[nodiscard]] std::optional<std::string> refused_release() const override;
    void remember_refused_release(std::string_view version) override;
    /// Kept in the settings file under kTimedOutUpdateKey; a value of another form counts as none.
    [[nodiscard]] unsigned timed_out_tries(std::string_view version) const override;
    unsigned count_timed_out_try(std::string_view version) override;

private:
    std::weak_ptr<state::AppHandle> app_;
    runtime::Runtime& runtime_;
    std::function<bool()> is_game_running_;
    std::function<Result<Done>()> restart_;
};

}  // namespace tarvix_uploader_lib::desktop
