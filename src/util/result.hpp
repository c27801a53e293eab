#pragma once
/// The outcome of an operation that fails with a message text for people: the ledger's calls and
/// the service client's operations return it, and the text reaches the log or the UI as it stands.

#include <string>
#include <utility>
#include <variant>

namespace tarvix_uploader_lib {

/// Why an operation failed, in plain words.
struct Failure {
    std::string message;
};

/// A value, or the Failure that says why there is none.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}        // NOLINT: implicit by design
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT: implicit by design
    [[nodiscard]] static Result failure(std::string message) { return Result(Failure{std::move(message)}); }

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    /// The value; only when ok().
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    /// By value, so `for (auto& x : f().value().items)` does not dangle.
    [[nodiscard]] T value() && { return std::get<0>(std::move(state_)); }
    /// The message text; only when !ok().
    [[nodiscard]] const std::string& error() const { return std::get<1>(state_).message; }

private:
    std::variant<T, Failure> state_;
};

/// The value of an operation that yields nothing on success.
struct Done {
    friend bool operator==(Done, Done) = default;
};

}  // namespace tarvix_uploader_lib
