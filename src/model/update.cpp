/*
 * Turns the updater's state into JSON objects that name their variant in a first member, "status"
 * for the state and "reason" for what an install is waiting on. Each converter visits its variant
 * with a set of lambdas, one for each alternative, and these build their object through `tagged`.
 * A ready update may carry a wait reason, which is nested as an object of its own.
 */
#include "model/update.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarvix_uploader_lib::model {

namespace {

// Joins the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by the alternative's type. An alternative that no lambda accepts fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

/// An object whose first member `tag` names the variant, followed by the variant's own members.
json::Value tagged(std::string_view tag, std::string_view name, std::initializer_list<json::Member> members = {}) {
    // The tag is pushed first so that it leads the object: an available update becomes {"status":
    // "available", "version": ..., "url": ...}. Elements of an initializer list are const, so the
    // members cannot be moved from.
    json::Object o;
    o.push(std::string(tag), json::Value(name));
    for (const json::Member& m : members) o.push(m.key, m.value);
    return json::Value(std::move(o));
}

}  // namespace

json::Value to_json(const UpdateWaitReason& reason) {
    using R = UpdateWaitReason;
    // The texts are written by hand and not derived from the type names: GameRunning goes out as
    // "qirn-running".
    return std::visit(
        Overloaded{
            [](const R::Postponed& p) { return tagged("reason", "postponed", {{"until_ms", p.until_ms}}); },
            [](const R::GameRunning&) { return tagged("reason", "qirn-running"); },
            [](const R::ScanActive&) { return tagged("reason", "scan-active"); },
            [](const R::UploadsActive&) { return tagged("reason", "uploads-active"); },
            [](const R::LiveMatchActive&) { return tagged("reason", "live-match-active"); },
            [](const R::QuietPeriod& q) {
                return tagged("reason", "quiet-period", {{"remaining_secs", q.remaining_secs}});
            },
            [](const R::DryRun&) { return tagged("reason", "dry-run"); },
            [](const R::ReadyToInstall&) { return tagged("reason", "ready-to-install"); },
        },
        reason.value);
}

json::Value to_json(const UpdateStatus& status) {
    using S = UpdateStatus;
    return std::visit(
        Overloaded{
            [](const S::Idle&) { return tagged("status", "idle"); },
            [](const S::Checking&) { return tagged("status", "checking"); },
            [](const S::UpToDate& s) { return tagged("status", "up-to-date", {{"current", s.current}}); },
            [](const S::Available& s) {
                return tagged("status", "available", {{"version", s.version}, {"url", s.url}});
            },
            [](const S::Downloading& s) { return tagged("status", "downloading", {{"version", s.version}}); },
            [](const S::Ready& s) {
                json::Value v = tagged("status", "ready", {{"version", s.version}});
                // Added afterwards because it is optional. With 30 seconds of quiet left, the
                // member is {"reason": "quiet-period", "remaining_secs": 30}; with no reason the
                // key is absent.
                if (s.waiting_on) v.object().push("waiting_on", to_json(*s.waiting_on));
                return v;
            },
            [](const S::Installing& s) { return tagged("status", "installing", {{"version", s.version}}); },
            [](const S::Error& s) { return tagged("status", "error", {{"message", s.message}}); },
        },
        status.value);
}

json::Value to_json(const UpdateCheckResponse& r) {
    return json::Object{
        {"current_version", r.current_version},
        {"phase", to_json(r.phase)},
    };
}

}  // namespace tarvix_uploader_lib::model
