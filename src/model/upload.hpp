#pragma once
/// The outcome of one replay as it travels through the program: why it was skipped
/// (`SkipReason`), what happened to it (`UploadStatus`) and the history entry that carries both
/// (`UploadResult`), with their JSON forms. The pipeline writes them, the ledger stores them, the
/// commands and events hand them to the user interface, and the legacy history import reads them
/// back, which is why reading accepts more shapes than writing produces.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.hpp"
#include "util/digest.hpp"
#include "util/time.hpp"

namespace tarvix_uploader_lib::model {

/// Why a replay was not uploaded. JSON and ledger form: the lower-case text of `skip_reason_text`.
enum class SkipReason : std::uint8_t {
    Brawl,
    OldPatch,
    ServerSkipped,
    UnsupportedPatch,
    UnknownMode,
    DisallowedMode,
    NoWinner,
    TooLarge,
};

/// "brawl", "old_patch", "server_skipped", "unsupported_patch", "unknown_mode",
/// "disallowed_mode", "no_winner", "too_large".
[[nodiscard]] std::string_view skip_reason_text(SkipReason reason);

/// The reason for a skip code sent by the service: the code is trimmed of white space and
/// compared exactly ("BRAWL", "UNSUPPORTED_PATCH", "UNKNOWN_MODE", "DISALLOWED_MODE",
/// "NO_WINNER", "TOO_LARGE"); no code and every other code mean `ServerSkipped`.
[[nodiscard]] SkipReason skip_reason_from_code(std::optional<std::string_view> code);

/// The reason whose text equals `text` exactly (no trimming, case counts), else nullopt.
[[nodiscard]] std::optional<SkipReason> skip_reason_from_str(std::string_view text);

/// Skips the cutoff policy decided (old or unsupported patch, disallowed mode, too large): their
/// ledger rows keep the policy version they were decided under.
[[nodiscard]] bool skip_depends_on_policy(SkipReason reason);

/// Skips the replay parser decided (brawl, unknown mode, no winner): their ledger rows keep the
/// parser version they were decided by.
[[nodiscard]] bool skip_depends_on_parser(SkipReason reason);

void read_json(const json::Value& v, SkipReason& out);
[[nodiscard]] json::Value to_json(SkipReason reason);

/// The eleven kinds of `UploadStatus`, in declaration order.
enum class UploadStatusKind : std::uint8_t {
    Queued,
    Duplicate,
    InFlight,
    Skipped,
    Rejected,
    RateLimited,
    Unauthorized,
    Forbidden,
    Error,
    Success,
    Unreadable,
};

/// The kind's name, which is also its JSON "type" text: "Queued", "InFlight", "RateLimited", ...
[[nodiscard]] std::string_view upload_status_type_name(UploadStatusKind kind);

/// What happened to one replay. `Duplicate` and `InFlight` carry nothing, `Skipped` carries its
/// `SkipReason`, every other kind a human-readable message. Built through the named factories,
/// so equality compares exactly the kind and its content. Default: `Queued` with no message.
class UploadStatus {
public:
    using Kind = UploadStatusKind;

    UploadStatus() = default;

    [[nodiscard]] static UploadStatus queued(std::string message) { return {Kind::Queued, std::move(message)}; }
    [[nodiscard]] static UploadStatus duplicate() { return {Kind::Duplicate, {}}; }
    [[nodiscard]] static UploadStatus in_flight() { return {Kind::InFlight, {}}; }
    [[nodiscard]] static UploadStatus skipped(SkipReason reason);
    [[nodiscard]] static UploadStatus rejected(std::string message) { return {Kind::Rejected, std::move(message)}; }
    [[nodiscard]] static UploadStatus rate_limited(std::string message) {
        return {Kind::RateLimited, std::move(message)};
    }
    [[nodiscard]] static UploadStatus unauthorized(std::string message) {
        return {Kind::Unauthorized, std::move(message)};
    }
    [[nodiscard]] static UploadStatus forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
    [[nodiscard]] static UploadStatus error(std::string message) { return {Kind::Error, std::move(message)}; }
    [[nodiscard]] static UploadStatus success(std::string message) { return {Kind::Success, std::move(message)}; }
    [[nodiscard]] static UploadStatus unreadable(std::string message) {
        return {Kind::Unreadable, std::move(message)};
    }
    /// Any kind from its message text, as stored statuses are read back: `Duplicate` and
    /// `InFlight` drop the text, `Skipped` takes the reason it names (old_patch when none).
    [[nodiscard]] static UploadStatus with_message(Kind kind, std::string message);

    [[nodiscard]] Kind kind() const { return kind_; }
    /// The message of a message kind; empty for `Duplicate`, `InFlight` and `Skipped`.
    [[nodiscard]] const std::string& message() const { return message_; }
    /// The reason of a `Skipped` status, nullopt for every other kind.
    [[nodiscard]] std::optional<SkipReason> skip_reason() const;

    friend bool operator==(const UploadStatus&, const UploadStatus&) = default;

private:
    UploadStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_ = Kind::Queued;
    std::string message_;
    SkipReason reason_ = SkipReason::OldPatch;  // meaningful only for Skipped
};

/// {"type": kind name, "message": text} — for `Skipped` the message is the reason's text;
/// `Duplicate` and `InFlight` have "type" alone.
[[nodiscard]] json::Value serialize_upload_status(const UploadStatus& status);

/// Reads a status in any of the shapes stored over time: an object with a "type" text and an
/// optional "message" of any JSON kind, or a bare text naming the kind. Unknown kinds fail with
/// "unknown upload status type: {}", unreadable shapes with "data did not match any variant of
/// untagged enum RawUploadStatus".
[[nodiscard]] UploadStatus visit_raw_upload_status(const json::Value& v);

void read_json(const json::Value& v, UploadStatus& out);
[[nodiscard]] json::Value to_json(const UploadStatus& status);

/// One entry of the upload history: the replay's identity and summary with its outcome. The
/// payload of "upload-success", "upload-error" and "replay-processed" and the item of a history
/// page. Members are in JSON key order.
struct UploadResult {
    std::string id;
    std::string file_name;
    /// `sha256_hex` of the file.
    std::string file_hash;
    std::optional<std::string> fingerprint;
    UploadStatus tarvix_status;
    std::optional<std::string> map_name;
    /// "{mode label} ({major patch})", present only when both are known.
    std::optional<std::string> game_result;
    std::optional<std::uint32_t> game_length_secs;
    std::optional<std::string> player_hero;
    std::optional<bool> player_winner;
    util::SysTime uploaded_at{};
    /// True when the entry came from a folder scan rather than a single replay.
    bool batch_mode = false;

    friend bool operator==(const UploadResult&, const UploadResult&) = default;
};

/// The object form: fingerprint, game_length_secs, player_hero and player_winner are left out
/// when absent, map_name and game_result written as null; uploaded_at is RFC 3339 UTC text.
[[nodiscard]] json::Value serialize_upload_result(const UploadResult& result);

/// Reads an object (members in any order, unknown ones ignored, batch_mode false when missing)
/// or an array of 11 or 12 values in field order.
void read_json(const json::Value& v, UploadResult& out);
[[nodiscard]] json::Value to_json(const UploadResult& result);

/// SHA-256 of a byte string as 64 lower-case hexadecimal digits: a replay's `file_hash` and a
/// lobby's hash.
using util::sha256_hex;

/// Payload of "upload-progress": which stage a replay has reached ("hashing",
/// "uploading_tarvix", "complete") and the percentage done.
struct UploadProgressPayload {
    std::string id;
    std::string file_name;
    std::string stage;
    std::uint8_t progress = 0;

    friend bool operator==(const UploadProgressPayload&, const UploadProgressPayload&) = default;
};

[[nodiscard]] json::Value to_json(const UploadProgressPayload& payload);

/// Payload of "replay-detected": a new replay the watcher found and is about to upload.
struct ReplayDetectedPayload {
    std::string id;
    std::string file_path;
    std::string file_name;
    std::uint64_t file_size = 0;
    util::SysTime detected_at{};

    friend bool operator==(const ReplayDetectedPayload&, const ReplayDetectedPayload&) = default;
};

[[nodiscard]] json::Value to_json(const ReplayDetectedPayload& payload);

}  // namespace tarvix_uploader_lib::model
