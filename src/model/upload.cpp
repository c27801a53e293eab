/*
 * Converts skip reasons, upload statuses, history entries and two event payloads to JSON, and
 * reads the first three back. Two text tables tie the enums to their stored names by position:
 * writing indexes a table with the enum value, reading searches it and casts the position back. A
 * stored status is read in two steps: its shape is first reduced to a type text and a raw message,
 * then the type is looked up and decides how the message is interpreted. Reading tolerates odd
 * messages but not unknown types.
 */
#include "model/upload.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "util/unicode.hpp"

namespace tarvix_uploader_lib::model {

namespace {

// The order must match the declaration order of SkipReason, since enum values serve as indexes and
// found positions are cast back. For example, "no_winner" is at index 6 and NoWinner has the value
// 6. Swapping two entries still compiles but gives stored texts another meaning.
constexpr std::array<std::string_view, 8> kSkipReasonTexts = {
    "brawl",        "old_patch",       "server_skipped", "unsupported_patch",
    "unknown_mode", "disallowed_mode", "no_winner",      "too_large",
};

// Positional like the table above, here for UploadStatusKind: "Skipped" is at index 3, the value
// of Skipped. These texts are also the stored form, so after renaming one, entries written with
// the old text fail as an unknown type.
constexpr std::array<std::string_view, 11> kStatusTypeNames = {
    "Queued",       "Duplicate", "InFlight", "Skipped", "Rejected",   "RateLimited",
    "Unauthorized", "Forbidden", "Error",    "Success", "Unreadable",
};

/// Position of `text` in `texts`, nullopt when it is not there (exact comparison).
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& texts, std::string_view text) {
    const auto it = std::find(texts.begin(), texts.end(), text);
    if (it == texts.end()) return std::nullopt;
    return static_cast<std::size_t>(it - texts.begin());
}

constexpr std::string_view kNoVariantMatched = "data did not match any variant of untagged enum RawUploadStatus";

/// A status as it was found, before its type text is checked: the "type" text and the raw
/// "message" value (nullptr when missing or null).
struct RawUploadStatus {
    // Neither member owns its data: the message points into the JSON value being read, so a
    // RawUploadStatus must not outlive that value.
    std::string_view type;
    const json::Value* message = nullptr;
};

/// The object form {"type": text, "message": any}; nullopt when the value does not have it
/// (not an object, no text "type", or "type" or "message" given twice).
std::optional<RawUploadStatus> raw_object_form(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    const json::Value* type = nullptr;
    const json::Value* message = nullptr;
    for (const json::Member& m : v.object()) {
        if (m.key != "type" && m.key != "message") continue;
        // The slot is a reference to one of the two pointers above, so assigning to it fills the
        // matching local. A key whose value is null still fills its slot, so {"message": null,
        // "message": "x"} counts as given twice.
        const json::Value*& slot = m.key == "type" ? type : message;
        if (slot != nullptr) return std::nullopt;  // given twice
        slot = &m.value;
    }
    if (type == nullptr || !type->is_string()) return std::nullopt;
    return RawUploadStatus{type->string(), message != nullptr && !message->is_null() ? message : nullptr};
}

/// The message text a stored status carries: a text, or the text "message" member of an object;
/// anything else reads as no message.
std::string message_text(const json::Value* message) {
    if (message == nullptr) return {};
    if (message->is_string()) return message->string();
    // Looks one level down: a message of {"message": "timeout"} gives "timeout". A number, an
    // array or an object without such a text gives an empty message instead of failing the whole
    // entry.
    if (message->is_object()) {
        const json::Value* inner = message->find("message");
        if (inner != nullptr && inner->is_string()) return inner->string();
    }
    return {};
}

/// The reason of a stored `Skipped` status. Old entries wrote the reason as a text or as a
/// one-member object {"reason": null}; anything unrecognisable falls back to old_patch, the
/// only skip reason those entries could have had.
SkipReason skipped_reason(const json::Value* message) {
    if (message == nullptr) return SkipReason::OldPatch;
    if (message->is_string()) return skip_reason_from_str(message->string()).value_or(SkipReason::OldPatch);
    // The reason is the key, not the value: {"brawl": null} gives Brawl, while {"brawl": 1} or an
    // object with two members ends at old_patch.
    if (message->is_object() && message->object().size() == 1) {
        const json::Member& only = *message->object().begin();
        if (only.value.is_null()) return skip_reason_from_str(only.key).value_or(SkipReason::OldPatch);
    }
    return SkipReason::OldPatch;
}

util::SysTime read_date_time(const json::Value& v) {
    if (!v.is_string()) json::fail_invalid_type(v, "a formatted date and time string or a unix timestamp");
    const std::optional<util::SysTime> t = util::parse_rfc3339(v.string());
    // This call must not return, because the next line dereferences the result without another
    // check.
    if (!t) json::fail_invalid_value(v, "an RFC 3339 date and time");
    return *t;
}

}  // namespace

// The bounds check of at() turns an enum value outside the table into an exception instead of a
// read past the array.
std::string_view skip_reason_text(SkipReason reason) { return kSkipReasonTexts.at(static_cast<std::size_t>(reason)); }

// No reason satisfies both this and skip_depends_on_parser, and ServerSkipped satisfies neither. A
// new reason is false in both until it is added to one of them.
bool skip_depends_on_policy(SkipReason r) {
    return r == SkipReason::OldPatch || r == SkipReason::UnsupportedPatch || r == SkipReason::DisallowedMode ||
           r == SkipReason::TooLarge;
}

bool skip_depends_on_parser(SkipReason r) {
    return r == SkipReason::Brawl || r == SkipReason::UnknownMode || r == SkipReason::NoWinner;
}

SkipReason skip_reason_from_code(std::optional<std::string_view> code) {
    if (!code) return SkipReason::ServerSkipped;
    // Only the surrounding white space is forgiven: " BRAWL " gives Brawl, but "brawl" gives
    // ServerSkipped. OldPatch has no code here, so this function never returns it.
    const std::string_view c = util::trim_white_space(*code);
    if (c == "BRAWL") return SkipReason::Brawl;
    if (c == "UNSUPPORTED_PATCH") return SkipReason::UnsupportedPatch;
    if (c == "UNKNOWN_MODE") return SkipReason::UnknownMode;
    if (c == "DISALLOWED_MODE") return SkipReason::DisallowedMode;
    if (c == "NO_WINNER") return SkipReason::NoWinner;
    if (c == "TOO_LARGE") return SkipReason::TooLarge;
    return SkipReason::ServerSkipped;
}

std::optional<SkipReason> skip_reason_from_str(std::string_view text) {
    const auto index = index_of(kSkipReasonTexts, text);
    if (!index) return std::nullopt;
    return static_cast<SkipReason>(*index);
}

void read_json(const json::Value& v, SkipReason& out) {
    // The result is cast as a position in kSkipReasonTexts, so the table order matters here too.
    // No old_patch fallback is applied, unlike when a Skipped status is read.
    out = static_cast<SkipReason>(json::read_variant(v, "enum SkipReason", kSkipReasonTexts));
}

json::Value to_json(SkipReason reason) { return json::Value(skip_reason_text(reason)); }

std::string_view upload_status_type_name(UploadStatusKind kind) {
    return kStatusTypeNames.at(static_cast<std::size_t>(kind));
}

UploadStatus UploadStatus::skipped(SkipReason reason) {
    // The message stays empty and the reason is held only in its own member, so two skipped
    // statuses are equal exactly when their reasons are.
    UploadStatus s{Kind::Skipped, {}};
    s.reason_ = reason;
    return s;
}

// Brings each kind to the same content its named factory would produce, so that equality holds:
// Duplicate with the text "x" equals duplicate(). A kind without its own case is treated as one
// that carries a message.
UploadStatus UploadStatus::with_message(Kind kind, std::string message) {
    switch (kind) {
        case Kind::Duplicate:
        case Kind::InFlight:
            return {kind, {}};
        case Kind::Skipped:
            return skipped(skip_reason_from_str(message).value_or(SkipReason::OldPatch));
        default:
            return {kind, std::move(message)};
    }
}

std::optional<SkipReason> UploadStatus::skip_reason() const {
    // Every status holds a reason_ that starts as OldPatch, so without this check a Queued status
    // would report a skip reason.
    if (kind_ != Kind::Skipped) return std::nullopt;
    return reason_;
}

json::Value serialize_upload_status(const UploadStatus& status) {
    json::Object o;
    o.push("type", json::Value(upload_status_type_name(status.kind())));
    switch (status.kind()) {
        case UploadStatusKind::Duplicate:
        case UploadStatusKind::InFlight:
            break;
        case UploadStatusKind::Skipped:
            // The dereference is valid because skip_reason() is empty only for kinds other than
            // Skipped.
            o.push("message", to_json(*status.skip_reason()));
            break;
        default:
            // An empty message is still written, as "message": "", so only Duplicate and InFlight
            // lack the member.
            o.push("message", json::Value(status.message()));
            break;
    }
    return json::Value(std::move(o));
}

UploadStatus visit_raw_upload_status(const json::Value& v) {
    std::optional<RawUploadStatus> raw = raw_object_form(v);
    // A bare "Success" becomes a success with an empty message, and a bare "Skipped" becomes
    // old_patch, because there is no message to name a reason.
    if (!raw && v.is_string()) raw = RawUploadStatus{v.string(), nullptr};
    if (!raw) throw json::Error(std::string(kNoVariantMatched), v.source_end());

    const auto index = index_of(kStatusTypeNames, raw->type);
    if (!index) throw json::Error("unknown upload status type: " + std::string(raw->type), v.source_end());
    const auto kind = static_cast<UploadStatusKind>(*index);
    // Skipped has to branch off before message_text, which would turn a message of {"brawl": null}
    // into an empty text and so lose the reason to the old_patch fallback.
    if (kind == UploadStatusKind::Skipped) return UploadStatus::skipped(skipped_reason(raw->message));
    return UploadStatus::with_message(kind, message_text(raw->message));
}

void read_json(const json::Value& v, UploadStatus& out) { out = visit_raw_upload_status(v); }

json::Value to_json(const UploadStatus& status) { return serialize_upload_status(status); }

json::Value serialize_upload_result(const UploadResult& r) {
    json::Object o;
    o.push("id", json::Value(r.id));
    o.push("file_name", json::Value(r.file_name));
    o.push("file_hash", json::Value(r.file_hash));
    if (r.fingerprint) o.push("fingerprint", json::Value(*r.fingerprint));
    o.push("tarvix_status", serialize_upload_status(r.tarvix_status));
    o.push("map_name", json::to_value(r.map_name));
    o.push("game_result", json::to_value(r.game_result));
    if (r.game_length_secs) o.push("game_length_secs", json::Value(*r.game_length_secs));
    if (r.player_hero) o.push("player_hero", json::Value(*r.player_hero));
    if (r.player_winner) o.push("player_winner", json::Value(*r.player_winner));
    o.push("uploaded_at", json::Value(util::format_rfc3339(r.uploaded_at)));
    o.push("batch_mode", json::Value(r.batch_mode));
    return json::Value(std::move(o));
}

void read_json(const json::Value& v, UploadResult& out) {
    // Filled as a local and moved out at the end, so an exception part-way leaves the caller's
    // object unchanged.
    UploadResult r;
    // The order of this list is part of the array form, where a value belongs to a field by its
    // position: uploaded_at is the eleventh, and batch_mode comes last because it is the one that
    // may be left off.
    json::read_object(
        v, "struct UploadResult",
        {
            json::field("id", r.id),
            json::field("file_name", r.file_name),
            json::field("file_hash", r.file_hash),
            json::field("fingerprint", r.fingerprint),
            json::field("tarvix_status", r.tarvix_status),
            json::field("map_name", r.map_name),
            json::field("game_result", r.game_result),
            json::field("game_length_secs", r.game_length_secs),
            json::field("player_hero", r.player_hero),
            json::field("player_winner", r.player_winner),
            json::field_with("uploaded_at", [&r](const json::Value& x) { r.uploaded_at = read_date_time(x); }),
            json::field("batch_mode", r.batch_mode, json::kDefault),
        },
        json::ObjectForm{.allow_array = true, .sequence_defaults = true});
    out = std::move(r);
}

json::Value to_json(const UploadResult& result) { return serialize_upload_result(result); }

json::Value to_json(const UploadProgressPayload& p) {
    // std::uint8_t is normally a character type, so the cast makes sure that progress is stored as
    // a number.
    return json::Object{
        {"id", p.id},
        {"file_name", p.file_name},
        {"stage", p.stage},
        {"progress", static_cast<unsigned>(p.progress)},
    };
}

json::Value to_json(const ReplayDetectedPayload& p) {
    // std::uint64_t is a different built-in type on different platforms, so the cast gives the
    // JSON value one fixed integer type.
    return json::Object{
        {"id", p.id},
        {"file_path", p.file_path},
        {"file_name", p.file_name},
        {"file_size", static_cast<unsigned long long>(p.file_size)},
        {"detected_at", util::format_rfc3339(p.detected_at)},
    };
}

}  // namespace tarvix_uploader_lib::model
