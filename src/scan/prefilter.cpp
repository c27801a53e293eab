#include "scan/prefilter.hpp"

#include <exception>

#include "ledger/path_key.hpp"
#include "state/account_folders.hpp"
#include "pipeline/replay_file.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::scan {

namespace {

using model::SkipReason;

std::optional<std::string> non_empty(std::string_view text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

/// The common fields of every row the scan writes itself.
ledger::BatchItem base_record(const ScanFile& file, const std::string& file_hash, util::SysTime now) {
    ledger::BatchItem item;
    item.record.uid = util::uuid_v4_string();
    item.record.file_name = pipeline::file_name_of(file.path);
    item.record.file_path = util::utf8_lossy(file.path.native());
    item.record.file_hash = non_empty(file_hash);
    item.record.updated_at = now;
    item.record.batch_mode = true;
    if (file.size != 0 && file.modified_ms != 0) {
        item.known_file = ledger::KnownFileEntry{ledger::path_key(file.path), file.size, file.modified_ms};
    }
    return item;
}

}  // namespace

util::SysTime ScanTally::now() const { return clock ? clock->now() : std::chrono::system_clock::now(); }

bool ScanTally::note_ids(std::string_view file_hash, std::optional<std::string_view> fingerprint) {
    bool seen = false;
    if (!file_hash.empty()) seen = !seen_ids.emplace(file_hash).second || seen;
    if (fingerprint && !fingerprint->empty()) seen = !seen_ids.emplace(*fingerprint).second || seen;
    return seen;
}

PrefilterResult prefilter_replay(const ScanFile& file, const ledger::Ledger& ledger, const policy::CutoffPolicy& policy) {
    const std::string name = pipeline::file_name_of(file.path);
    // A file beyond the policy's size limit, or beyond what is ever held, is hashed as a stream:
    // it is recognised again by its content and recorded, but never kept.
    auto read = pipeline::read_replay_file(file.path, policy.maxFileSizeBytes);
    if (!read.ok()) return Candidate{file, {}, std::nullopt, nullptr};
    pipeline::ReadReplay bytes = std::move(read).value();

    if (ledger.lookup(bytes.file_hash, std::nullopt) == ledger::LedgerLookup::Settled) {
        return PrefilterKnown{file, std::move(bytes.file_hash), std::nullopt};
    }
    if (bytes.over_limit) return PrefilterSkipped{file, std::move(bytes.file_hash), SkipReason::TooLarge, std::nullopt};
    std::optional<replay_parser::ReplaySummary> summary;
    try {
        summary = replay_parser::parse_replay_summary(bytes.data, file.path.string());
    } catch (const std::exception&) {
        // Judged without a summary; the pipeline reports it when its job runs.
    }
    if (auto reason = policy::evaluate_policy(summary, name, bytes.data->size(), policy)) {
        return PrefilterSkipped{file, std::move(bytes.file_hash), *reason, std::move(summary)};
    }
    if (summary && !summary->fingerprint.empty() &&
        ledger.lookup(std::nullopt, summary->fingerprint) == ledger::LedgerLookup::Settled) {
        std::string fingerprint = summary->fingerprint;
        return PrefilterKnown{file, std::move(bytes.file_hash), std::move(fingerprint)};
    }
    return Candidate{file, std::move(bytes.file_hash), std::move(summary), std::move(bytes.data)};
}

void absorb_prefilter_results(ScanTally& tally, std::vector<PrefilterResult> results) {
    const util::SysTime now = tally.now();
    for (PrefilterResult& result : results) {
        if (auto* known = std::get_if<PrefilterKnown>(&result)) {
            ++tally.processed;
            ++tally.duplicates;
            (void)tally.note_ids(known->file_hash, known->fingerprint);
            tally.records.push_back(duplicate_record(known->file, known->file_hash, known->fingerprint, now));
        } else if (auto* skipped = std::get_if<PrefilterSkipped>(&result)) {
            std::optional<std::string_view> fingerprint;
            if (skipped->summary) fingerprint = skipped->summary->fingerprint;
            const bool seen = tally.note_ids(skipped->file_hash, fingerprint);
            ++tally.processed;
            ++(seen ? tally.duplicates : tally.skipped);
            tally.records.push_back(skip_record(tally, skipped->file, skipped->file_hash, skipped->reason,
                                                skipped->summary, !seen, std::nullopt));
        } else {
            auto& candidate = std::get<Candidate>(result);
            std::optional<std::string_view> fingerprint;
            if (candidate.summary) fingerprint = candidate.summary->fingerprint;
            if (tally.note_ids(candidate.file_hash, fingerprint)) {
                // Another file of this scan has the same content or the same match: it is not
                // uploaded twice, and gets its row once that other file is settled.
                ++tally.processed;
                ++tally.duplicates;
                tally.copies.push_back(ScanCopy{std::move(candidate.file), std::move(candidate.file_hash),
                                                fingerprint ? std::optional<std::string>(*fingerprint) : std::nullopt});
                continue;
            }
            if (candidate.data) {
                const std::uint64_t size = candidate.data->size();
                if (tally.bytes_held + size > kScanBytesBudget) {
                    candidate.data.reset();  // the job reads the file again when it runs
                } else {
                    tally.bytes_held += size;
                }
            }
            tally.candidates.push_back(std::move(candidate));
        }
    }
}

std::pair<std::vector<std::string>, std::vector<std::string>> collect_preflight_ids(
    const std::vector<Candidate>& candidates) {
    std::pair<std::vector<std::string>, std::vector<std::string>> ids;
    for (const Candidate& c : candidates) {
        if (!c.file_hash.empty()) ids.first.push_back(c.file_hash);
        if (c.summary && !c.summary->fingerprint.empty()) ids.second.push_back(c.summary->fingerprint);
    }
    return ids;
}

std::vector<Candidate> apply_preflight_answer(ScanTally& tally, const tarvix_api::CheckHashesResponse& answer) {
    std::vector<Candidate> upload;
    for (Candidate& c : tally.candidates) {
        const auto skip = std::find_if(answer.skippedHashes.begin(), answer.skippedHashes.end(),
                                       [&](const tarvix_api::SkippedHashEntry& e) { return e.hash == c.file_hash; });
        std::optional<std::string> fingerprint;
        if (c.summary && !c.summary->fingerprint.empty()) fingerprint = c.summary->fingerprint;
        if (skip != answer.skippedHashes.end()) {
            ++tally.processed;
            ++tally.skipped;
            tally.records.push_back(skip_record(tally, c.file, c.file_hash, model::skip_reason_from_code(skip->code),
                                                c.summary, true, skip->code));
        } else if ((!c.file_hash.empty() && answer.existingHashes.contains(c.file_hash)) ||
                   (fingerprint && answer.existingFingerprints.contains(*fingerprint))) {
            ++tally.processed;
            ++tally.duplicates;
            tally.records.push_back(service_duplicate_record(tally, c.file, c.file_hash, c.summary));
        } else {
            upload.push_back(std::move(c));
        }
    }
    tally.candidates.clear();
    return upload;
}

std::vector<ledger::BatchItem> settled_copy_records(const ScanTally& tally, const ledger::Ledger& ledger) {
    const util::SysTime now = tally.now();
    std::vector<ledger::BatchItem> records;
    for (const ScanCopy& copy : tally.copies) {
        const bool by_hash = ledger.lookup(copy.file_hash, std::nullopt) == ledger::LedgerLookup::Settled;
        if (by_hash || (copy.fingerprint && ledger.lookup(std::nullopt, *copy.fingerprint) == ledger::LedgerLookup::Settled)) {
            records.push_back(duplicate_record(copy.file, copy.file_hash, copy.fingerprint, now));
        }
    }
    return records;
}

ledger::BatchItem duplicate_record(const ScanFile& file, const std::string& file_hash,
                                   const std::optional<std::string>& fingerprint, util::SysTime now) {
    ledger::BatchItem item = base_record(file, file_hash, now);
    item.record.status = model::UploadStatus::duplicate();
    item.record.fingerprint = fingerprint;
    item.record.listed = false;
    return item;
}

namespace {

/// A row the history may show: the match's details from the summary and the owner's part in it.
ledger::BatchItem shown_record(const ScanTally& tally, const ScanFile& file, const std::string& file_hash,
                               model::UploadStatus status, const std::optional<replay_parser::ReplaySummary>& summary,
                               bool listed) {
    ledger::BatchItem item = base_record(file, file_hash, tally.now());
    ledger::LedgerRecord& r = item.record;
    r.status = std::move(status);
    r.listed = listed;
    if (summary) {
        r.fingerprint = non_empty(summary->fingerprint);
        r.map_name = summary->map_name;
        r.game_type = summary->game_type;
        r.major_patch = summary->major_patch;
    }
    // The owner's hero, result and the game's length, as the history shows them.
    state::OwnerPlayerFields owner = state::owner_player_fields(summary ? &*summary : nullptr, file.path, tally.owner_toons);
    r.player_hero = std::move(owner.player_hero);
    r.game_length_secs = owner.game_length_secs;
    r.player_winner = owner.player_winner;
    return item;
}

}  // namespace

ledger::BatchItem service_duplicate_record(const ScanTally& tally, const ScanFile& file, const std::string& file_hash,
                                           const std::optional<replay_parser::ReplaySummary>& summary) {
    return shown_record(tally, file, file_hash, model::UploadStatus::duplicate(), summary, true);
}

ledger::BatchItem skip_record(const ScanTally& tally, const ScanFile& file, const std::string& file_hash,
                              model::SkipReason reason, const std::optional<replay_parser::ReplaySummary>& summary,
                              bool listed, std::optional<std::string> skip_code) {
    ledger::BatchItem item = shown_record(tally, file, file_hash, model::UploadStatus::skipped(reason), summary, listed);
    ledger::LedgerRecord& r = item.record;
    r.skip_code = std::move(skip_code);
    if (model::skip_depends_on_policy(reason)) r.policy_version = tally.policy_version;
    if (model::skip_depends_on_parser(reason)) r.parser_version = pipeline::PARSER_VERSION;
    return item;
}

}  // namespace tarvix_uploader_lib::scan
