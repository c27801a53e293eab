/*
 * Runs each ledger test against a real SQLite file in a temporary directory, reached over two
 * connections: the Ledger under test and a raw SQL probe that arranges or reads rows without going
 * through it. Setup opens the ledger before the probe, so the tables are there by the time a test
 * queries them. The record builders fill in fixed times and derived names, which lets a test state
 * only the values it is about. The fixture's clock is manual and starts at kT0, so the ledger's
 * time moves only when a test sets it.
 */
#pragma once
// Shared by the ledger's test files: the capture of log lines, a second connection for arranging and
// reading rows, record builders and the fixture of one ledger file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/sqlite.hpp"
#include "logging.hpp"
#include "runtime/clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "util/time.hpp"

namespace ledger_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarvix_uploader_lib;
using ledger::KnownFileEntry;
using ledger::KnownFileState;
using ledger::Ledger;
using ledger::LedgerLookup;
using ledger::LedgerRecord;
using model::UploadStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// 2023-11-14T22:13:20Z
inline const util::SysTime kT0{std::chrono::seconds{1'700'000'000}};

inline std::int64_t secs(util::SysTime t) { return util::unix_seconds(t); }

using test_support::TempDir;

using test_support::LogCapture;

// A failed open is reported as a non-fatal failure and gives null, because ASSERT macros cannot be
// used in a function that returns a value. The caller has to check the pointer.
inline std::shared_ptr<Ledger> open_ledger(const fs::path& path, std::shared_ptr<runtime::Clock> clock = nullptr) {
    auto opened = clock ? Ledger::open(path, clock) : Ledger::open(path);
    if (!opened.ok()) ADD_FAILURE() << opened.error();
    return opened.ok() ? opened.value() : nullptr;
}

/// A second connection on the same file, for arranging rows and reading them back.
class Probe {
public:
    explicit Probe(const fs::path& path) : c_(ledger::sqlite::Connection::open(path.string())) {
        // Both connections share one file, so a statement waits up to 5000 ms for the other's lock
        // instead of failing at once.
        c_->exec("PRAGMA busy_timeout = 5000");
    }
    void exec(std::string_view sql) { c_->exec(sql); }
    // Needs a query that yields a row, such as a COUNT(*); no row fails the test.
    [[nodiscard]] std::int64_t integer(std::string_view sql) {
        auto s = c_->prepare(sql);
        EXPECT_TRUE(s.step()) << sql;
        return s.column_int(0);
    }
    // Nullopt stands for no row as well as for NULL in the first column, so a test expecting it
    // cannot tell the two apart.
    [[nodiscard]] std::optional<std::string> text(std::string_view sql) {
        auto s = c_->prepare(sql);
        if (!s.step()) return std::nullopt;
        return s.column_opt_text(0);
    }
    [[nodiscard]] std::optional<std::int64_t> opt_integer(std::string_view sql) {
        auto s = c_->prepare(sql);
        if (!s.step()) return std::nullopt;
        return s.column_opt_int(0);
    }
    // Rows come in query order, so an ordered comparison needs an ORDER BY.
    [[nodiscard]] std::vector<std::string> texts(std::string_view sql) {
        auto s = c_->prepare(sql);
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.column_text(0));
        return out;
    }

private:
    std::unique_ptr<ledger::sqlite::Connection> c_;
};

// The uid also names the file: rec("r5", ...) gets "r5.StormReplay".
inline LedgerRecord rec(std::string uid, std::optional<std::string> hash, UploadStatus status,
                 util::SysTime at = kT0, bool listed = true) {
    LedgerRecord r;
    r.uid = uid;
    r.file_name = uid + ".StormReplay";
    r.file_hash = std::move(hash);
    r.status = std::move(status);
    r.listed = listed;
    r.updated_at = at;
    return r;
}

// The default mtime is kT0's seconds times 1000. A later known_file_state call must pass the same
// size and mtime to match.
inline KnownFileEntry known(std::string key, std::uint64_t size = 1000, std::uint64_t mtime = 1'700'000'000'000) {
    return KnownFileEntry{std::move(key), size, mtime};
}

inline std::string hex64(char c) { return std::string(64, c); }

class LedgerFile : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.path() / "ledger.sqlite3";
        clock_ = std::make_shared<runtime::ManualClock>(kT0);
        ledger_ = open_ledger(path_, clock_);
        // A fatal failure in SetUp keeps the test body from running, so no test meets a null
        // ledger_.
        ASSERT_TRUE(ledger_);
        probe_ = std::make_unique<Probe>(path_);
    }

    // A failed write also gives false, but the expectation inside has then failed the test, so
    // EXPECT_FALSE(record(...)) cannot hide an error.
    bool record(const LedgerRecord& r, const std::optional<KnownFileEntry>& k = std::nullopt) {
        auto result = ledger_->record(r, k);
        EXPECT_TRUE(result.ok()) << result.error();
        return result.ok() && result.value();
    }
    std::int64_t column(std::string_view uid, std::string_view col) {
        return probe_->integer("SELECT " + std::string(col) + " FROM replays WHERE uid = '" + std::string(uid) + "'");
    }
    std::optional<std::int64_t> opt_column(std::string_view uid, std::string_view col) {
        return probe_->opt_integer("SELECT " + std::string(col) + " FROM replays WHERE uid = '" + std::string(uid) +
                                   "'");
    }
    std::optional<std::string> text_column(std::string_view uid, std::string_view col) {
        return probe_->text("SELECT " + std::string(col) + " FROM replays WHERE uid = '" + std::string(uid) + "'");
    }
    std::int64_t rows() { return probe_->integer("SELECT COUNT(*) FROM replays"); }
    std::int64_t known_rows() { return probe_->integer("SELECT COUNT(*) FROM known_files"); }

    // Members are destroyed in reverse order: the probe and the ledger go before the directory
    // that holds their file.
    TempDir dir_;
    fs::path path_;
    std::shared_ptr<runtime::ManualClock> clock_;
    std::shared_ptr<Ledger> ledger_;
    std::unique_ptr<Probe> probe_;
};

}  // namespace ledger_test
