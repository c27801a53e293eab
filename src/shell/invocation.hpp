#pragma once
/// One call of a named command from a front end (the page in the window, or a test), as the shell
/// hands it to the command dispatcher: the name, the payload, a one-shot reply resolver and the
/// label of the calling window.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace tarvix_uploader_lib::shell {

class Shell;

/// A payload that is not JSON (raw bytes sent by the page).
using RawBytes = std::vector<std::uint8_t>;

/// What a call carries: a JSON value (for the program's commands always an object of named
/// arguments) or raw bytes.
using Payload = std::variant<json::Value, RawBytes>;

/// How a reply settled.
enum class ReplyKind : std::uint8_t { Success, Error };

/// One-shot reply channel of one call. Copies share one state; the first `resolve` or `reject`
/// wins and later ones are ignored. When the last copy goes away unsettled, the call is rejected
/// with "Command {} ended without a reply" so that no caller waits forever. Callable from any
/// thread; the delivery function runs on the thread that settles (front ends that must answer on
/// their main thread post from inside it).
class Resolver {
public:
    /// Receives the settled reply exactly once: the kind and the JSON value (for an error, a JSON
    /// string holding the message).
    using Deliver = std::function<void(ReplyKind kind, json::Value value)>;

    Resolver() = default;
    /// `command` names the call in the unsettled-drop message.
    Resolver(std::string command, Deliver deliver);

    /// Success with a JSON value (null for a command that answers nothing).
    void resolve(json::Value value) const;
    /// Failure with a JSON value; the program's commands always reject with a JSON string.
    void reject(json::Value error) const;
    /// Failure with a message text (sent as a JSON string).
    void reject_message(std::string_view message) const { reject(json::Value(message)); }
    /// True once the reply went out (or when this resolver has no channel).
    [[nodiscard]] bool settled() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

private:
    struct State;
    std::shared_ptr<State> state_;
};

/// One call, handed by value to the dispatcher.
struct Invocation {
    /// The command name exactly as sent.
    std::string command;
    Payload payload = json::Value(json::Object{});
    Resolver resolver;
    /// Label of the calling window ("main" for the page; empty for calls from inside the program).
    std::string window_label;
    /// The application handle: the shell that received the call, through which the held values,
    /// the event emission and the main loop are reached.
    std::shared_ptr<Shell> shell;
};

/// The program's command handler: runs (or starts) the call and answers true when the name is one
/// of its commands, whatever the call's outcome; answers false, without replying, for any other
/// name, whereupon the shell rejects the call with "Command {} not found".
using CommandHandler = std::function<bool(Invocation invocation)>;

}  // namespace tarvix_uploader_lib::shell
