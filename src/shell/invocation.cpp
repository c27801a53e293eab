/*
 * Passes at most one reply per command to its deliver callback: the first resolve or reject
 * settles the shared State, and a State destroyed unsettled delivers an error instead.
 */
#include "shell/invocation.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "logging.hpp"

namespace tarvix_uploader_lib::shell {

namespace {
constexpr std::string_view kTarget = "tarvix_uploader_lib::shell";
}

struct Resolver::State {
    std::string command;
    Deliver deliver;
    std::atomic<bool> settled{false};

    State(std::string c, Deliver d) : command(std::move(c)), deliver(std::move(d)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    void settle(ReplyKind kind, json::Value value) {
        // The exchange claims the reply atomically: of two threads settling at once, one reads
        // false and delivers.
        if (settled.exchange(true)) {
            logging::debug(kTarget, "Second reply to {} ignored", command);
            return;
        }
        if (!deliver) return;
        // Nothing may escape, since the destructor also settles and a throw there would terminate
        // the program. A failed delivery stays settled and is not retried.
        try {
            deliver(kind, std::move(value));
        } catch (const std::exception& e) {
            logging::error(kTarget, "Delivering the reply of {} failed: {}", command, e.what());
        } catch (...) {
            logging::error(kTarget, "Delivering the reply of {} failed", command);
        }
    }

    ~State() {
        if (!settled.load()) {
            settle(ReplyKind::Error, json::Value(fmt::format("Command {} ended without a reply", command)));
        }
    }
};

Resolver::Resolver(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

void Resolver::resolve(json::Value value) const {
    if (state_) state_->settle(ReplyKind::Success, std::move(value));
}

void Resolver::reject(json::Value error) const {
    if (state_) state_->settle(ReplyKind::Error, std::move(error));
}

// Without a state this answers true, matching resolve and reject, which then do nothing. True can
// precede the end of delivery.
bool Resolver::settled() const { return !state_ || state_->settled.load(); }

}  // namespace tarvix_uploader_lib::shell
