/*
 * Finds one argument in a call's payload and words the refusals. A payload that is no object is a
 * failure, while an absent key is a null pointer, which the callers judge by their own rules.
 */
#include "commands/arguments.hpp"

namespace tarvix_uploader_lib::commands {

Result<const json::Value*> Arguments::lookup(std::string_view key) const {
    // Ruled out first, because std::get below would throw on raw bytes.
    if (std::holds_alternative<shell::RawBytes>(payload_)) {
        return Failure{invalid_text(key, "the call carries raw bytes, not a JSON object of arguments")};
    }
    const json::Value& value = std::get<json::Value>(payload_);
    if (!value.is_object()) {
        return Failure{invalid_text(key, "the arguments are not a JSON object")};
    }
    return value.find(key);
}

std::string Arguments::missing_text(std::string_view key) const {
    return fmt::format("Command {} is missing its argument `{}`", command_, key);
}

std::string Arguments::invalid_text(std::string_view key, std::string_view reason) const {
    return fmt::format("Command {} got an invalid argument `{}`: {}", command_, key, reason);
}

}  // namespace tarvix_uploader_lib::commands
