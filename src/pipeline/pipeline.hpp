#pragma once
/// One replay's road: `process_replay` hashes the file, asks the ledger whether this content or
/// this game is already settled, parses the replay, applies the cut-off policy, respects the daily
/// quota, the service's pauses and the upload rate, uploads the file and records what the service
/// answered. It never fails: every way through ends in an `UploadResult` whose status tells what
/// happened. The upload worker runs it for each job, a few at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "model/upload.hpp"
#include "pipeline/context.hpp"
#include "pipeline/daily_quota.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline/policy_cache.hpp"
#include "pipeline/replay_file.hpp"

namespace tarvix_uploader_lib::pipeline {

/// The message of a daily quota the service reported without one of its own.
inline constexpr std::string_view kDailyQuotaMessage =
    "Daily upload quota reached \xe2\x80\x94 remaining replays can be uploaded tomorrow";

/// A replay file as the hash step leaves it.
struct HashedFile {
    std::string file_hash;
    /// The whole file; null when it lies beyond the size limit and was not read.
    FileBytes data;
    /// Size and last-write time when known.
    std::optional<FileMeta> meta;
    /// Bytes of the file.
    std::uint64_t size = 0;
    /// More than the size limit (or kMaxReplayBytes): the file was hashed but not held.
    bool over_limit = false;
};

/// Reads and hashes the file unless the scan already did. `known` size and time, a precomputed
/// hash and precomputed bytes are used as given. A file larger than `size_limit` (0: none) or
/// kMaxReplayBytes is hashed as a stream and not held. Fails with the system's text. Blocking.
[[nodiscard]] Result<HashedFile> hash_file_blocking(const std::filesystem::path& path, std::optional<FileMeta> known,
                                                    std::optional<std::string> precomputed_hash,
                                                    FileBytes precomputed_data, std::uint64_t size_limit = 0);

/// The replay's summary, or the display text of why it could not be read. Blocking.
[[nodiscard]] Result<replay_parser::ReplaySummary> parse_replay_blocking(FileBytes bytes,
                                                                         const std::filesystem::path& path);

/// Waits until the pause gate has passed, one second at a time, then a jitter below 751 ms when it
/// had to wait. False when `stop` was requested first.
[[nodiscard]] bool pause_gate_wait(const std::atomic<std::uint64_t>& gate, runtime::Clock& clock,
                                   std::stop_token stop = {});

/// Raises the pause gate to now + `pause` (never lowers it).
void raise_pause_gate(std::atomic<std::uint64_t>& gate, std::uint64_t now_ms, std::chrono::seconds pause);

/// Processes one job to its outcome. `stop` is the job task's own token (the program is shutting
/// down): once it is requested the processing is dropped at its next wait, nothing is recorded,
/// and the answer is empty, so the requester sees the worker gone. A scan's cancellation comes
/// through the job's ScanLink and gives the cancelled answer instead.
[[nodiscard]] std::optional<model::UploadResult> process_replay(UploadJob job,
                                                                const std::shared_ptr<PipelineContext>& ctx,
                                                                std::stop_token stop = {});

}  // namespace tarvix_uploader_lib::pipeline
