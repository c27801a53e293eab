#pragma once
/// Taking a command's arguments out of its call: by key from the JSON object the page sends, with
/// the absent-key and null rules of required and optional arguments, and error texts that name the
/// command and the key.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.hpp"
#include "shell/invocation.hpp"
#include "util/result.hpp"

namespace tarvix_uploader_lib::commands {

/// The arguments of one call.
class Arguments {
public:
    Arguments(std::string_view command, const shell::Payload& payload) : command_(command), payload_(payload) {}

    /// The value under `key`; an absent key fails ("Command {} is missing its argument `{}`"),
    /// a value of the wrong form fails with the JSON reader's message. A null is read as T reads
    /// null (text, numbers and records refuse it).
    template <class T>
    [[nodiscard]] Result<T> required(std::string_view key) const {
        auto value = lookup(key);
        if (!value.ok()) return Failure{value.error()};
        if (value.value() == nullptr) return Failure{missing_text(key)};
        return read<T>(key, *value.value());
    }

    /// The value under `key`, or none when the key is absent or null.
    template <class T>
    [[nodiscard]] Result<std::optional<T>> optional(std::string_view key) const {
        auto value = lookup(key);
        if (!value.ok()) return Failure{value.error()};
        if (value.value() == nullptr || value.value()->is_null()) return std::optional<T>{};
        auto read_value = read<T>(key, *value.value());
        if (!read_value.ok()) return Failure{read_value.error()};
        return std::optional<T>(std::move(read_value).value());
    }

private:
    /// The member under `key` (null pointer when absent), or the failure of a payload that is no
    /// JSON object.
    [[nodiscard]] Result<const json::Value*> lookup(std::string_view key) const;
    [[nodiscard]] std::string missing_text(std::string_view key) const;
    [[nodiscard]] std::string invalid_text(std::string_view key, std::string_view reason) const;

    template <class T>
    [[nodiscard]] Result<T> read(std::string_view key, const json::Value& value) const {
        try {
            return json::from_value<T>(value);
        } catch (const json::Error& e) {
            return Failure{invalid_text(key, e.message())};
        }
    }

    std::string_view command_;
    const shell::Payload& payload_;
};

}  // namespace tarvix_uploader_lib::commands
