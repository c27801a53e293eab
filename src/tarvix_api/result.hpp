#pragma once
/// The result of a service operation that can fail with a message text for the user.

#include <string>
#include <utility>
#include <variant>

namespace tarvix_uploader_lib::tarvix_api {

/// The message text of a failed operation, shown to the user as it stands.
struct ApiFailure {
    std::string message;
};

/// A value, or the message text that says why there is none.
template <class T>
class [[nodiscard]] ApiResult {
public:
    ApiResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    ApiResult(ApiFailure failure) : state_(std::in_place_index<1>, std::move(failure)) {}

    [[nodiscard]] bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    /// The value; only when ok().
    [[nodiscard]] const T& value() const& { return std::get<0>(state_); }
    [[nodiscard]] T& value() & { return std::get<0>(state_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
    /// The message text; only when !ok().
    [[nodiscard]] const std::string& error() const { return std::get<1>(state_).message; }

private:
    std::variant<T, ApiFailure> state_;
};

/// The value of an operation that yields nothing on success.
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};

}  // namespace tarvix_uploader_lib::tarvix_api
