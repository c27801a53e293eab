// The one-time import of the legacy JSON history.

#include "json/json.hpp"
#include "ledger/legacy_import.hpp"
#include "ledger_fixture.hpp"
#include "policy.hpp"

namespace {

using namespace ledger_test;

// ---------------------------------------------------------------------------------------------
// Legacy history import

json::Value history_entry(std::string id, std::string hash, std::string status_json, std::string game_result,
                          std::string map = "Cursed Hollow") {
    // The values are pasted into JSON text, so they must not need escaping. status_json goes in
    // without quotes of its own, which allows both an object and a bare string such as
    // "Duplicate". An empty game_result becomes null, while an empty hash stays an empty string.
    return json::parse(R"({"id":")" + id + R"(","file_name":")" + id + R"(.StormReplay","file_hash":")" + hash +
                       R"(","tarvix_status":)" + status_json + R"(,"map_name":")" + map + R"(","game_result":)" +
                       (game_result.empty() ? "null" : "\"" + game_result + "\"") +
                       R"(,"uploaded_at":"2024-03-01T10:00:00Z","batch_mode":true})");
}

TEST_F(LedgerFile, LegacyImportRunsOnceAndRejudgesOldSkips) {
    // A row that exists before the import: a success that a legacy error entry must not downgrade.
    ASSERT_TRUE(record(rec("pre", hex64('e'), UploadStatus::success("kept"))));
    // A retryable row whose hash is also a legacy key.
    ASSERT_TRUE(record(rec("pre-err", hex64('f'), UploadStatus::error("net"))));
    // A failed upload of a game whose fingerprint is a legacy key: the failure alone does not
    // answer for the key, so the key gets a settled row of its own.
    LedgerRecord failed_game = rec("pre-fp-err", hex64('8'), UploadStatus::error("net"));
    failed_game.fingerprint = "fp-failed";
    ASSERT_TRUE(record(failed_game));
    // A known file left by an earlier, failed import run.
    ASSERT_TRUE(record(rec("stray", hex64('9'), UploadStatus::success("ok")), known("c:\\stray.stormreplay")));

    // Of these nine entries one has no hash and two share hex64('5'), which leaves seven distinct
    // hashes, the number reported as history_rows. The entry "err" has the hash of the row "pre"
    // recorded above.
    json::Array history = {
        history_entry("qm", hex64('1'), R"({"type":"Success","message":"ok"})", "Quick Match (2.55.4)"),
        history_entry("aram", hex64('2'), R"({"type":"Skipped","message":"brawl"})", "ARAM"),
        history_entry("patch", hex64('3'), R"({"type":"Skipped","message":"old_patch"})", "(2.40.1)"),
        history_entry("minimum", hex64('6'), R"({"type":"Skipped","message":"no_winner"})", "Storm League (2.55.4)"),
        history_entry("brawl", hex64('4'), R"({"type":"Success","message":"ok"})", "Brawl (2.55.4)", "Odd Map"),
        history_entry("err", hex64('e'), R"({"type":"Error","message":"x"})", ""),
        history_entry("twice", hex64('5'), R"("Duplicate")", "Storm League (2.55.9)"),
        history_entry("twice2", hex64('5'), R"("Duplicate")", "Storm League (2.55.9)"),
        history_entry("nohash", "", R"("Duplicate")", ""),
    };
    // Keys of 64 characters are looked up as file hashes, the others as fingerprints. hex64('1')
    // belongs to the history entry "qm" and hex64('f') to "pre-err", and the empty key is passed
    // over. That leaves three orphans: hex64('a'), "fp-orphan" and "fp-failed".
    const json::Value hashes = json::Array{hex64('1'), hex64('a'), "fp-orphan", hex64('f'), "fp-failed", ""};
    // Known files come in two shapes, an object or an array of size, time, hash and fingerprint.
    // The entry with size 0 is dropped, so two of the three are imported. In the raw string the
    // doubled backslashes are JSON escapes for single ones.
    const json::Value files = json::parse(R"({
        "c:\\replays\\orphan.stormreplay": {"size": 10, "modified_ms": 20, "file_hash": ")" + hex64('b') + R"(", "is_skipped": true},
        "c:\\replays\\qm.stormreplay": [11, 21, ")" + hex64('1') + R"(", "fp-qm"],
        "c:\\replays\\zero.stormreplay": {"size": 0, "modified_ms": 20, "file_hash": ")" + hex64('c') + R"("}
    })");
    const auto policy = policy::default_cutoff_policy();

    auto first = ledger::import_legacy_history(*ledger_, json::Value(history), hashes, files, policy);
    ASSERT_TRUE(first.ok()) << first.error();
    ledger::ImportReport expected;
    expected.history_rows = 7;
    expected.history_without_hash = 1;
    expected.known_files = 2;
    expected.orphan_keys = 3;
    // Confirmed is "patch", whose 2.40.1 lies below the minimum. To be judged again are "aram",
    // which names no patch, and "minimum", whose 2.55.4 is the minimum itself.
    expected.skipped_old_patch_confirmed = 1;
    expected.skipped_to_reevaluate = 2;
    EXPECT_EQ(first.value(), expected);

    // The result text is split at the parentheses into game type and patch, and either part may be
    // missing: "ARAM" has no patch and "(2.40.1)" has no type.
    EXPECT_EQ(text_column("qm", "game_type"), "Quick Match");
    EXPECT_EQ(text_column("qm", "major_patch"), "2.55.4");
    // The history entry has no fingerprint; this one comes from the known file with the same hash.
    EXPECT_EQ(text_column("qm", "fingerprint"), "fp-qm");
    EXPECT_EQ(opt_column("qm", "parser_version"), std::nullopt);
    EXPECT_EQ(text_column("aram", "game_type"), "ARAM");
    EXPECT_EQ(text_column("aram", "major_patch"), std::nullopt);
    EXPECT_EQ(text_column("aram", "skip_reason"), "old_patch");
    // Only a skip that the patch text confirms gets the current policy version. The missing
    // version marks this row as still to be judged.
    EXPECT_EQ(text_column("aram", "policy_version"), std::nullopt);
    EXPECT_EQ(text_column("patch", "game_type"), std::nullopt);
    EXPECT_EQ(text_column("patch", "policy_version"), policy::policy_version(policy));
    // A skip on the minimum patch is no old-patch skip: left for the policy to judge again.
    EXPECT_EQ(text_column("minimum", "skip_reason"), "old_patch");
    EXPECT_EQ(text_column("minimum", "policy_version"), std::nullopt);
    // The legacy entry was a Success, but its result text names Brawl and it is the one entry with
    // another map, so it is stored as a skip.
    EXPECT_EQ(text_column("brawl", "status"), "skipped");
    EXPECT_EQ(text_column("brawl", "skip_reason"), "brawl");
    // The legacy error with the same hash changes neither the status nor the message of the
    // earlier success.
    EXPECT_EQ(text_column("pre", "status"), "success");
    EXPECT_EQ(text_column("pre", "message"), "kept");
    EXPECT_EQ(probe_->integer("SELECT COUNT(*) FROM replays WHERE file_hash = '" + hex64('5') + "'"), 1);
    // Of the two entries with one hash, the row carries the uid of the later. The stored time
    // gains milliseconds, so that texts of equal width sort in time order.
    EXPECT_EQ(text_column("twice2", "updated_at"), "2024-03-01T10:00:00.000Z");
    // No history entry has this hash, so the file name is taken from the last part of the known
    // file's path.
    EXPECT_EQ(probe_->text("SELECT file_name FROM replays WHERE file_hash = '" + hex64('b') + "'"),
              "orphan.stormreplay");
    // Joining the columns checks them in one comparison. In SQL a NULL in any of them makes the
    // whole text NULL, which would fail the check.
    EXPECT_EQ(probe_->text("SELECT status || '/' || skip_reason || '/' || listed FROM replays WHERE file_hash = '" +
                           hex64('b') + "'"),
              "skipped/old_patch/0");
    EXPECT_EQ(probe_->text("SELECT status || '/' || listed FROM replays WHERE file_hash = '" + hex64('a') + "'"),
              "duplicate/0");
    EXPECT_EQ(probe_->text("SELECT status FROM replays WHERE fingerprint = 'fp-orphan'"), "duplicate");
    // The failed upload has the same fingerprint, so the missing file hash is what picks out the
    // row added for the key.
    EXPECT_EQ(probe_->text("SELECT status || '/' || listed FROM replays WHERE fingerprint = 'fp-failed' "
                           "AND file_hash IS NULL"),
              "duplicate/0");
    // The settled row decides the lookup, although a failed row has the same fingerprint.
    EXPECT_EQ(ledger_->lookup(std::nullopt, "fp-failed"), LedgerLookup::Settled);
    // The hash key of the failed upload is held by that row, which keeps its outcome.
    EXPECT_EQ(probe_->integer("SELECT COUNT(*) FROM replays WHERE file_hash = '" + hex64('f') + "'"), 1);
    EXPECT_EQ(text_column("pre-err", "status"), "error");
    // The stray file from before the import is kept and joins the two imported ones; the report
    // counts only the latter.
    EXPECT_EQ(known_rows(), 3);
    EXPECT_EQ(ledger_->meta_get("json_import_done").value(), "1");
    // Compared as text, so the order of the fields matters as well as their values.
    EXPECT_EQ(ledger_->meta_get("json_import_report").value(),
              R"({"already_done":false,"history_rows":7,"history_without_hash":1,"known_files":2,"orphan_keys":3,)"
              R"("skipped_old_patch_confirmed":1,"skipped_to_reevaluate":2})");

    // The second run touches nothing.
    const auto counts = ledger_->counts().value();
    // The same input again: if the mark were ignored, the counts taken just before could change.
    auto second = ledger::import_legacy_history(*ledger_, json::Value(history), hashes, files, policy);
    ASSERT_TRUE(second.ok());
    ledger::ImportReport done;
    done.already_done = true;
    EXPECT_EQ(second.value(), done);
    EXPECT_EQ(ledger_->counts().value(), counts);
    // Once done, the values are not even read: a broken file no longer matters.
    auto broken = ledger::import_legacy_history(*ledger_, json::Value("not an array"), std::nullopt, std::nullopt,
                                                policy);
    ASSERT_TRUE(broken.ok()) << broken.error();
    EXPECT_EQ(broken.value(), done);
}

TEST_F(LedgerFile, LegacyImportFailuresLeaveTheLedgerUntouched) {
    const auto policy = policy::default_cutoff_policy();
    struct Case {
        std::optional<json::Value> history;
        std::optional<json::Value> hashes;
        std::optional<json::Value> files;
        std::string error_prefix;
    };
    // Each case breaks one value and leaves the others absent, so the prefix must name the key at
    // fault. For known files, a negative size and a missing field are both errors, unlike the size
    // of 0 that the import above just drops.
    const std::vector<Case> cases = {
        {json::parse(R"({"not":"an array"})"), std::nullopt, std::nullopt, "upload_history: "},
        {std::nullopt, json::parse("[1]"), std::nullopt, "uploaded_hashes: "},
        {std::nullopt, std::nullopt,
         json::parse(R"({"k": {"size": -1, "modified_ms": 2, "file_hash": "h"}})"), "known_files: "},
        {std::nullopt, std::nullopt, json::parse(R"({"k": {"size": 1, "file_hash": "h"}})"),
         "known_files: missing field `modified_ms`"},
    };
    // All cases share one ledger. If a failed import set the mark, the next case would succeed as
    // already done and fail the test.
    for (const auto& c : cases) {
        auto result = ledger::import_legacy_history(*ledger_, c.history, c.hashes, c.files, policy);
        ASSERT_FALSE(result.ok());
        EXPECT_THAT(result.error(), ::testing::StartsWith(c.error_prefix));
        // The outer value() shows that the read worked; the nullopt inside it means the mark was
        // never set.
        EXPECT_EQ(ledger_->meta_get("json_import_done").value(), std::nullopt);
        EXPECT_EQ(rows(), 0);
    }
    // A file without any of the three keys imports as empty and is marked done.
    auto empty = ledger::import_legacy_history(*ledger_, std::nullopt, std::nullopt, std::nullopt, policy);
    ASSERT_TRUE(empty.ok());
    // A default report has already_done false and every count zero, which tells this first, empty
    // run from a repeated one.
    EXPECT_EQ(empty.value(), ledger::ImportReport{});
    EXPECT_EQ(ledger_->meta_get("json_import_done").value(), "1");
}

}  // namespace
