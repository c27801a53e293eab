#pragma once
/// The updater's state as the user interface sees it: why a downloaded update waits, the
/// updater's status, and the answer of "check_for_updates". Written only, each as one object
/// tagged by "reason" or "status".

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/json.hpp"

namespace tarvix_uploader_lib::model {

/// Why a downloaded update is not installed yet.
struct UpdateWaitReason {
    /// The user postponed the update until `until_ms` (milliseconds since the Unix epoch).
    struct Postponed {
        std::uint64_t until_ms = 0;
        friend bool operator==(const Postponed&, const Postponed&) = default;
    };
    /// The game is running.
    struct GameRunning {
        friend bool operator==(const GameRunning&, const GameRunning&) = default;
    };
    struct ScanActive {
        friend bool operator==(const ScanActive&, const ScanActive&) = default;
    };
    struct UploadsActive {
        friend bool operator==(const UploadsActive&, const UploadsActive&) = default;
    };
    struct LiveMatchActive {
        friend bool operator==(const LiveMatchActive&, const LiveMatchActive&) = default;
    };
    /// The program was active recently; it must stay quiet for `remaining_secs` more.
    struct QuietPeriod {
        std::uint64_t remaining_secs = 0;
        friend bool operator==(const QuietPeriod&, const QuietPeriod&) = default;
    };
    struct DryRun {
        friend bool operator==(const DryRun&, const DryRun&) = default;
    };
    /// Nothing holds the update back.
    struct ReadyToInstall {
        friend bool operator==(const ReadyToInstall&, const ReadyToInstall&) = default;
    };

    std::variant<Postponed, GameRunning, ScanActive, UploadsActive, LiveMatchActive, QuietPeriod, DryRun,
                 ReadyToInstall>
        value;

    friend bool operator==(const UpdateWaitReason&, const UpdateWaitReason&) = default;
};

/// The updater's status: payload of "update-status" and result of "get_update_status".
struct UpdateStatus {
    struct Idle {
        friend bool operator==(const Idle&, const Idle&) = default;
    };
    struct Checking {
        friend bool operator==(const Checking&, const Checking&) = default;
    };
    /// No newer version; `current` is the running one.
    struct UpToDate {
        std::string current;
        friend bool operator==(const UpToDate&, const UpToDate&) = default;
    };
    struct Available {
        std::string version;
        std::string url;
        friend bool operator==(const Available&, const Available&) = default;
    };
    struct Downloading {
        std::string version;
        friend bool operator==(const Downloading&, const Downloading&) = default;
    };
    /// Downloaded and verified; `waiting_on` says what still holds the installation back.
    struct Ready {
        std::string version;
        std::optional<UpdateWaitReason> waiting_on;
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Installing {
        std::string version;
        friend bool operator==(const Installing&, const Installing&) = default;
    };
    struct Error {
        std::string message;
        friend bool operator==(const Error&, const Error&) = default;
    };

    std::variant<Idle, Checking, UpToDate, Available, Downloading, Ready, Installing, Error> value;

    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

/// The result of "check_for_updates": the running version and the status after the check.
struct UpdateCheckResponse {
    std::string current_version;
    UpdateStatus phase;

    friend bool operator==(const UpdateCheckResponse&, const UpdateCheckResponse&) = default;
};

/// {"reason": "postponed", "until_ms": ...}, {"reason": "qirn-running"}, {"reason":
/// "quiet-period", "remaining_secs": ...}, ...
[[nodiscard]] json::Value to_json(const UpdateWaitReason& reason);
/// {"status": "ready", "version": ..., "waiting_on": {...}} with "waiting_on" left out when
/// absent; the other variants likewise with their own members.
[[nodiscard]] json::Value to_json(const UpdateStatus& status);
[[nodiscard]] json::Value to_json(const UpdateCheckResponse& response);

}  // namespace tarvix_uploader_lib::model
