#pragma once
/// The ledger: the program's SQLite memory of every replay it has met. It records each replay's
/// outcome and the files already seen on disk, answers the two dedupe questions (is this file,
/// unchanged, already settled; is this content or this game already settled), schedules retries of
/// failed uploads, serves the history pages and counters, and deletes rows when the history is
/// cleared or a new policy or parser releases old decisions.
///
/// One connection behind one mutex; every operation holds the mutex for its whole duration, its
/// transaction included. Operations are synchronous and blocking; asynchronous callers run them on
/// the blocking pool. Each returns its result or the SQLite (or file-system) error text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "model/model.hpp"
#include "runtime/clock.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace tarvix_uploader_lib::ledger {

namespace sqlite {
class Connection;
}

using tarvix_uploader_lib::Done;
using tarvix_uploader_lib::Result;

/// What a writer hands in for one replay: the pipeline for each outcome, the scan for the replays
/// its pre-filter settled; also what a history row reads back as.
struct LedgerRecord {
    std::string uid;
    std::string file_name;
    /// An empty text counts as absent.
    std::optional<std::string> file_hash;
    /// An empty text counts as absent.
    std::optional<std::string> fingerprint;
    model::UploadStatus status;
    std::optional<std::string> map_name;
    std::optional<std::string> game_type;
    std::optional<std::string> major_patch;
    std::optional<std::string> policy_version;
    std::optional<std::uint32_t> parser_version;
    bool batch_mode = false;
    /// The writer asks for the row to be shown in the history.
    bool listed = false;
    /// The time of this outcome; also the "now" of the retry schedule.
    util::SysTime updated_at{};
    std::optional<std::string> skip_code;
    std::optional<std::string> file_path;
    /// Zero counts as absent.
    std::optional<std::uint32_t> game_length_secs;
    /// Blank counts as absent.
    std::optional<std::string> player_hero;
    std::optional<bool> player_winner;
    /// An explicit time for the next attempt (the end of a daily-quota pause), overriding the
    /// computed back-off.
    std::optional<std::chrono::sys_seconds> retry_at;
};

/// The file-system identity of the file behind a record: its path key, length and last-write time.
struct KnownFileEntry {
    std::string path_key;
    std::uint64_t size = 0;
    std::uint64_t modified_ms = 0;
};

/// One item of a batch write.
struct BatchItem {
    LedgerRecord record;
    std::optional<KnownFileEntry> known_file;
};

/// Answer of the content-or-game dedupe question.
enum class LedgerLookup { NotFound, Settled, Unsettled };

/// Answer of the unchanged-file question. Skipped only for the file that the history shows as
/// skipped; another copy or file of that game was a duplicate when it was met, and stays Settled,
/// so that a rescan counts each file as the scan that settled it did.
enum class KnownFileState { Settled, Skipped, Unknown };

/// Row counts logged at start-up.
struct LedgerCounts {
    std::int64_t listed = 0;
    std::int64_t rows = 0;
    std::int64_t known_files = 0;
    friend bool operator==(const LedgerCounts&, const LedgerCounts&) = default;
};

/// A retry that is due: the row and the file to upload again.
struct DueRetry {
    std::int64_t id = 0;
    std::string file_path;
    friend bool operator==(const DueRetry&, const DueRetry&) = default;
};

/// The three columns an UploadStatus is stored in.
struct StatusColumns {
    std::string status;
    std::optional<std::string> skip_reason;
    std::optional<std::string> message;
};

[[nodiscard]] StatusColumns status_to_columns(const model::UploadStatus& status);
[[nodiscard]] model::UploadStatus status_from_columns(std::string_view status,
                                                      const std::optional<std::string>& skip_reason,
                                                      const std::optional<std::string>& message);
/// True for the final statuses (queued, success, skipped, rejected, duplicate, forbidden,
/// unreadable); false for every other text, unknown ones included.
[[nodiscard]] bool is_settled_status(std::string_view status);

/// The back-off before the next attempt: a base of 120 s for attempts 0 and 1, doubling from there
/// up to 6 hours, scaled by 80-120 % by a jitter that depends only on the uid, capped at 6 hours.
[[nodiscard]] std::chrono::seconds retry_delay_secs(std::uint32_t attempt, std::string_view uid);

/// The history entry a stored record stands for.
[[nodiscard]] model::UploadResult to_upload_result(const LedgerRecord& record);

class Ledger;

/// A ledger file opened by Ledger::open_replacing_unreadable.
struct OpenedLedgerFile {
    std::shared_ptr<Ledger> ledger;
    /// Where the unreadable file now lies, when one was set aside; with why it was unreadable.
    std::optional<std::filesystem::path> set_aside;
    std::string unreadable_reason;
};

/// The one handle on the ledger database, shared by the pipeline, the scan, the commands and the
/// background loops for the whole run; it owns the connection and closes it with the last holder.
class Ledger {
public:
    /// Opens (creating the folder and file when missing) and migrates the database at `path`. A
    /// file that SQLite's quick check finds damaged is an error (SQLITE_CORRUPT's text with the
    /// first problem found), the file left as it is.
    [[nodiscard]] static Result<std::shared_ptr<Ledger>> open(
        const std::filesystem::path& path, std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
    /// Ledger::open, except that a file that is no readable database (not a database at all, a
    /// damaged one, or a folder in its place) is renamed aside as "{name}.broken-{8 hex digits}",
    /// its journal files with it, and a new ledger is created at `path`. An error only when the
    /// file cannot be opened for another reason, cannot be set aside, or the new one cannot be made.
    /// A file is damaged when SQLite says so on opening it or in its quick check. The ledger it
    /// returns does the same once more during the run: the first operation on which SQLite reports
    /// the file damaged (SQLITE_CORRUPT, SQLITE_NOTADB) returns that error, and before the next
    /// one starts the file is set aside and a new ledger made in its place (in memory when that
    /// fails); a second damage report in the same run is only an error.
    [[nodiscard]] static Result<OpenedLedgerFile> open_replacing_unreadable(
        const std::filesystem::path& path, std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
    /// A fresh empty database that lives as long as the ledger.
    [[nodiscard]] static Result<std::shared_ptr<Ledger>> open_in_memory(
        std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());

    ~Ledger();
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
    Ledger(Ledger&&) = delete;
    Ledger& operator=(Ledger&&) = delete;

    // --- key-value settings and housekeeping
    [[nodiscard]] Result<std::optional<std::string>> meta_get(std::string_view key) const;
    [[nodiscard]] Result<Done> meta_set(std::string_view key, std::string_view value) const;
    [[nodiscard]] Result<LedgerCounts> counts() const;
    /// Replaces the read-only dedupe keys honoured by lookup() (used when the legacy import failed).
    void set_legacy_keys(std::unordered_set<std::string> keys) const;

    // --- records and dedupe
    /// Merges one outcome in its own transaction; true when a row became listed that was not.
    [[nodiscard]] Result<bool> record(const LedgerRecord& record,
                                      const std::optional<KnownFileEntry>& known_file) const;
    /// Merges every item in one transaction (all or none); the number of items written.
    [[nodiscard]] Result<std::size_t> record_batch(std::span<const BatchItem> items) const;
    /// Settled when a matching row is final or a legacy key matches. Never fails: an error counts
    /// as no matching row.
    [[nodiscard]] LedgerLookup lookup(std::optional<std::string_view> file_hash,
                                      std::optional<std::string_view> fingerprint) const;
    /// Whether the file, unchanged on disk, belongs to a settled row. Never fails.
    [[nodiscard]] KnownFileState known_file_state(std::string_view path_key, std::uint64_t size,
                                                  std::uint64_t modified_ms) const;
    /// known_file_state of each entry, in order, inside one read transaction: a rescan asks for
    /// thousands at once, and one lock of the database file beats one per question. Never fails.
    [[nodiscard]] std::vector<KnownFileState> known_file_states(std::span<const KnownFileEntry> files) const;

    // --- retry schedule
    /// At most 64 due retryable rows with a file path, the longest-due first.
    [[nodiscard]] Result<std::vector<DueRetry>> due_retries(std::chrono::sys_seconds now) const;
    /// Backs off a row that a retried job left due; false when it is no longer due.
    [[nodiscard]] Result<bool> claim_due_retry(std::int64_t id, std::chrono::sys_seconds now) const;
    /// Stops retrying the row; it stays in the history as failed.
    [[nodiscard]] Result<Done> cancel_retry(std::int64_t id) const;
    /// True when the file needs no new work: known unchanged and settled, or a retry of the same
    /// path lies in the future. Never fails (an error answers false).
    [[nodiscard]] bool has_pending_retry(std::string_view path_key, std::uint64_t size, std::uint64_t modified_ms,
                                         std::chrono::sys_seconds now) const;
    /// Deletes the unreadable row of this content so that it can be tried again.
    [[nodiscard]] Result<bool> forget_unreadable(std::string_view file_hash) const;

    // --- history, statistics, clean-up
    [[nodiscard]] Result<model::HistoryPage> history_page(const model::HistoryQuery& query) const;
    [[nodiscard]] Result<model::UploadStats> stats() const;
    /// Deletes every replay and known file in one transaction; meta values stay.
    [[nodiscard]] Result<Done> clear_all() const;
    [[nodiscard]] Result<std::uint64_t> clear_failed() const;
    [[nodiscard]] Result<std::uint64_t> clear_forbidden() const;
    /// Deletes policy-dependent skips decided under another or no policy version; answers the
    /// file paths of the deleted rows (empty text for a row without one), so their replays can be
    /// judged again.
    [[nodiscard]] Result<std::vector<std::string>> purge_policy_skips(std::string_view policy_version) const;
    /// Deletes parser-dependent decisions made by an older or unknown parser version.
    [[nodiscard]] Result<std::uint64_t> purge_parser_decisions(std::uint32_t parser_version) const;

    /// Runs `fn` with the connection locked; for the legacy import, which needs its own statements
    /// inside one transaction.
    template <class Fn>
    decltype(auto) with_connection(Fn&& fn) const {
        Hold hold(*this);
        return fn(*connection_);
    }
    [[nodiscard]] const runtime::Clock& clock() const { return *clock_; }

private:
    /// The connection mutex, held for one operation. Its release first replaces a connection on
    /// which SQLite reported the file damaged, when this ledger may (replace_damaged): every
    /// statement of the operation is finished and given back by then.
    class Hold {
    public:
        explicit Hold(const Ledger& ledger) : ledger_(ledger), lock_(ledger.mutex_) {}
        ~Hold() { ledger_.replace_damaged(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        const Ledger& ledger_;
        std::lock_guard<std::mutex> lock_;
    };

    Ledger(std::unique_ptr<sqlite::Connection> connection, std::shared_ptr<runtime::Clock> clock);
    /// Under the mutex: when the connection has reported damage and this ledger keeps a file it may
    /// replace, and has not replaced it yet in this run, closes the connection (its cached
    /// statements with it), sets the file aside and opens a new one at the same path.
    void replace_damaged() const noexcept;
    [[nodiscard]] static Result<std::shared_ptr<Ledger>> open_at(const std::string& name,
                                                                 std::shared_ptr<runtime::Clock> clock);
    /// open_at, throwing the SQLite error with its code.
    [[nodiscard]] static std::shared_ptr<Ledger> open_or_throw(const std::string& name,
                                                               std::shared_ptr<runtime::Clock> clock);

    mutable std::shared_mutex legacy_mutex_;
    mutable std::unordered_set<std::string> legacy_keys_;
    mutable std::mutex mutex_;
    /// Never null; replaced only under the mutex, by replace_damaged.
    mutable std::unique_ptr<sqlite::Connection> connection_;
    std::shared_ptr<runtime::Clock> clock_;
    /// The file a damaged connection is replaced in; empty for a ledger that keeps its file as it is.
    std::filesystem::path replaceable_file_;
    mutable bool replaced_ = false;
};

}  // namespace tarvix_uploader_lib::ledger
