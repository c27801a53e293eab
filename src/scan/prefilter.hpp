#pragma once
/// The per-file decisions of a folder scan: the pre-filter of one file (read, hash, ledger
/// lookups, parse, cut-off policy), the merge of a chunk's results into the scan's tally with the
/// in-scan duplicate check and the memory budget for file bytes, the identifiers for the service
/// preflight, the preflight answer, and the ledger rows of every file the scan settles itself.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "ledger/ledger.hpp"
#include "model/upload.hpp"
#include "pipeline/context.hpp"
#include "policy.hpp"
#include "replay_parser/replay_parser.hpp"
#include "runtime/clock.hpp"
#include "scan/replay_files.hpp"
#include "tarvix_api/tarvix_api.hpp"

namespace tarvix_uploader_lib::scan {

/// The ledger already holds a settled row for the file's content or game.
struct PrefilterKnown {
    ScanFile file;
    std::string file_hash;
    /// Present when the match was found by fingerprint.
    std::optional<std::string> fingerprint;
};

/// The policy skips the file.
struct PrefilterSkipped {
    ScanFile file;
    /// Empty when the file was too large to be read.
    std::string file_hash;
    model::SkipReason reason;
    std::optional<replay_parser::ReplaySummary> summary;
};

/// Still to be decided by the service or uploaded.
using pipeline::Candidate;

using PrefilterResult = std::variant<PrefilterKnown, PrefilterSkipped, Candidate>;

/// A second file of content or a match already met in the scan; not uploaded.
struct ScanCopy {
    ScanFile file;
    std::string file_hash;
    std::optional<std::string> fingerprint;
};

/// Candidates keep their bytes for the upload within this many bytes per scan.
inline constexpr std::uint64_t kScanBytesBudget = 64ULL << 20;

/// The scan's accumulator; owned by the scan's task alone.
struct ScanTally {
    std::vector<Candidate> candidates;
    std::vector<ledger::BatchItem> records;
    /// Candidates dropped as copies of another file of this scan, in file order.
    std::vector<ScanCopy> copies;
    std::string policy_version;
    std::vector<std::string> owner_toons;
    std::unordered_set<std::string> seen_ids;
    std::uint64_t processed = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t skipped = 0;
    std::uint64_t bytes_held = 0;
    /// Stamps the rows.
    const runtime::Clock* clock = nullptr;

    /// The time a row is stamped with: the clock's, or the system's without one.
    [[nodiscard]] util::SysTime now() const;
    /// Adds both ids (when not empty) and answers whether either was met before in this scan.
    bool note_ids(std::string_view file_hash, std::optional<std::string_view> fingerprint);
};

/// Pre-filters one file. Blocking; runs in the data-parallel pool. Never fails: an unreadable
/// file is a Candidate without hash, summary or bytes, which the pipeline then reports.
[[nodiscard]] PrefilterResult prefilter_replay(const ScanFile& file, const ledger::Ledger& ledger,
                                               const policy::CutoffPolicy& policy);

/// Merges one chunk's results into the tally, in order.
void absorb_prefilter_results(ScanTally& tally, std::vector<PrefilterResult> results);

/// Every non-empty candidate hash and every non-empty candidate fingerprint, in order.
[[nodiscard]] std::pair<std::vector<std::string>, std::vector<std::string>> collect_preflight_ids(
    const std::vector<Candidate>& candidates);

/// Settles the candidates the service already has or refuses (into tally.records) and returns the
/// ones left to upload, in order.
[[nodiscard]] std::vector<Candidate> apply_preflight_answer(ScanTally& tally,
                                                            const tarvix_api::CheckHashesResponse& answer);

/// The unlisted Duplicate rows of the copies whose content or match the ledger now holds
/// settled (after the scan's uploads); a copy whose original did not settle gets none.
[[nodiscard]] std::vector<ledger::BatchItem> settled_copy_records(const ScanTally& tally, const ledger::Ledger& ledger);

/// The unlisted Duplicate row of a file the scan found already known.
[[nodiscard]] ledger::BatchItem duplicate_record(const ScanFile& file, const std::string& file_hash,
                                                 const std::optional<std::string>& fingerprint, util::SysTime now);

/// The listed Duplicate row of a file the service already has: the history shows it (unless
/// another row shows its game already), with what its summary tells of the match.
[[nodiscard]] ledger::BatchItem service_duplicate_record(const ScanTally& tally, const ScanFile& file,
                                                         const std::string& file_hash,
                                                         const std::optional<replay_parser::ReplaySummary>& summary);

/// The Skipped row of a file (`listed` false for a second file of a match already met).
[[nodiscard]] ledger::BatchItem skip_record(const ScanTally& tally, const ScanFile& file, const std::string& file_hash,
                                            model::SkipReason reason,
                                            const std::optional<replay_parser::ReplaySummary>& summary, bool listed,
                                            std::optional<std::string> skip_code);

}  // namespace tarvix_uploader_lib::scan
