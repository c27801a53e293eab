#include "model/update.hpp"

#include <utility>

namespace tarvix_uploader_lib::model {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

json::Object tagged(std::string_view tag, std::string_view text) {
    json::Object o;
    o.push(std::string(tag), json::Value(text));
    return o;
}

}  // namespace

json::Value to_json(const UpdateWaitReason& reason) {
    using R = UpdateWaitReason;
    return std::visit(
        Overloaded{
            [](const R::Postponed& p) {
                json::Object o = tagged("reason", "postponed");
                o.push("until_ms", json::Value(p.until_ms));
                return json::Value(std::move(o));
            },
            [](const R::GameRunning&) { return json::Value(tagged("reason", "qirn-running")); },
            [](const R::ScanActive&) { return json::Value(tagged("reason", "scan-active")); },
            [](const R::UploadsActive&) { return json::Value(tagged("reason", "uploads-active")); },
            [](const R::LiveMatchActive&) { return json::Value(tagged("reason", "live-match-active")); },
            [](const R::QuietPeriod& q) {
                json::Object o = tagged("reason", "quiet-period");
                o.push("remaining_secs", json::Value(q.remaining_secs));
                return json::Value(std::move(o));
            },
            [](const R::DryRun&) { return json::Value(tagged("reason", "dry-run")); },
            [](const R::ReadyToInstall&) { return json::Value(tagged("reason", "ready-to-install")); },
        },
        reason.value);
}

json::Value to_json(const UpdateStatus& status) {
    using S = UpdateStatus;
    return std::visit(
        Overloaded{
            [](const S::Idle&) { return json::Value(tagged("status", "idle")); },
            [](const S::Checking&) { return json::Value(tagged("status", "checking")); },
            [](const S::UpToDate& s) {
                json::Object o = tagged("status", "up-to-date");
                o.push("current", json::Value(s.current));
                return json::Value(std::move(o));
            },
            [](const S::Available& s) {
                json::Object o = tagged("status", "available");
                o.push("version", json::Value(s.version));
                o.push("url", json::Value(s.url));
                return json::Value(std::move(o));
            },
            [](const S::Downloading& s) {
                json::Object o = tagged("status", "downloading");
                o.push("version", json::Value(s.version));
                return json::Value(std::move(o));
            },
            [](const S::Ready& s) {
                json::Object o = tagged("status", "ready");
                o.push("version", json::Value(s.version));
                if (s.waiting_on) o.push("waiting_on", to_json(*s.waiting_on));
                return json::Value(std::move(o));
            },
            [](const S::Installing& s) {
                json::Object o = tagged("status", "installing");
                o.push("version", json::Value(s.version));
                return json::Value(std::move(o));
            },
            [](const S::Error& s) {
                json::Object o = tagged("status", "error");
                o.push("message", json::Value(s.message));
                return json::Value(std::move(o));
            },
        },
        status.value);
}

json::Value to_json(const UpdateCheckResponse& r) {
    json::Object o;
    o.push("current_version", json::Value(r.current_version));
    o.push("phase", to_json(r.phase));
    return json::Value(std::move(o));
}

}  // namespace tarvix_uploader_lib::model
