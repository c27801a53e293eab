#pragma once
/// The two readings of a decoded tree's JSON numbers that the parser uses everywhere (a signed or
/// an unsigned 64-bit integer; anything else counts as absent), and short member accessors.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "replay_parser/text_repair.hpp"

namespace tarvix_uploader_lib::replay_parser::fields {

/// The value when it is a JSON number whose text is an integer in the signed 64-bit range.
[[nodiscard]] inline std::optional<std::int64_t> as_signed(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_i64();
}

/// The value when it is a JSON number whose text is an integer in the unsigned 64-bit range.
[[nodiscard]] inline std::optional<std::uint64_t> as_unsigned(const json::Value* v) {
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->as_u64();
}

[[nodiscard]] inline std::optional<std::int64_t> signed_member(const json::Value& obj, std::string_view key) {
    return as_signed(obj.find(key));
}

[[nodiscard]] inline std::optional<std::uint64_t> unsigned_member(const json::Value& obj, std::string_view key) {
    return as_unsigned(obj.find(key));
}

/// The member's text when it is a JSON string.
[[nodiscard]] inline const std::string* text_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    return v != nullptr && v->is_string() ? &v->string() : nullptr;
}

/// The member's text repaired by normalize_replay_text; `fallback`, repaired too, when the member
/// is no JSON string.
[[nodiscard]] inline std::string repaired_text(const json::Value& obj, std::string_view key,
                                               std::string_view fallback = {}) {
    const std::string* t = text_member(obj, key);
    return normalize_replay_text(t != nullptr ? std::string_view(*t) : fallback);
}

/// The member's elements when it is a JSON array.
[[nodiscard]] inline const json::Array* array_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    return v != nullptr && v->is_array() ? &v->array() : nullptr;
}

/// The member when it is a JSON boolean.
[[nodiscard]] inline std::optional<bool> bool_member(const json::Value& obj, std::string_view key) {
    const json::Value* v = obj.find(key);
    if (v == nullptr || !v->is_bool()) return std::nullopt;
    return v->as_bool();
}

/// The low 8 bits of a decoded integer, which is how every 8-bit field of a record keeps it.
[[nodiscard]] inline std::uint8_t low8(std::uint64_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

/// The details' player list: "m_playerList" when it is an array, else "m_playerDetails".
[[nodiscard]] inline const json::Array* player_list(const json::Value& details) {
    if (const json::Array* list = array_member(details, "m_playerList")) return list;
    return array_member(details, "m_playerDetails");
}

/// A details player's account: its "m_toon", else its "m_bnetId"; none without either.
[[nodiscard]] inline const json::Value* account_of(const json::Value& player) {
    if (const json::Value* toon = player.find("m_toon")) return toon;
    return player.find("m_bnetId");
}

}  // namespace tarvix_uploader_lib::replay_parser::fields
