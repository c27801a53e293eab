// The mock's upload endpoint from the reading of the replay on: the summary, the cut-off policy,
// the full match record and its plausibility, and the acceptance. Skips and refusals found once
// the replay could be read are remembered, so the same file is answered the same way again.
#include <chrono>
#include <exception>

#include "env.hpp"
#include "mock/answers.hpp"
#include "replay_parser/maps.hpp"
#include "replay_parser/validation.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::mock {

namespace {

// A first acceptance alone gets 202. Skips and repeated uploads of an accepted file get 200, and
// refusals 422. For a stored answer the status is kept along with it, so the repeat carries the
// same one.
constexpr std::uint16_t kAccepted = 202;
constexpr std::uint16_t kOk = 200;
constexpr std::uint16_t kUnprocessable = 422;

/// A replay the parser could not read: {success, status, code, fileHash, replayHash,
/// [fingerprint,] error}.
MockUploadAnswer corrupt_replay(const std::string& key, const std::optional<std::string>& fingerprint,
                                std::string_view error) {
    json::Object body{{"success", false},
                      {"status", "rejected"},
                      {"code", "CORRUPT_REPLAY"},
                      {"fileHash", key},
                      {"replayHash", key}};
    // The fingerprint is known only once the summary was read, so the field is left out for a
    // replay that failed before that, rather than sent as null. It is pushed ahead of the error to
    // keep the field order given above.
    if (fingerprint) body.push("fingerprint", *fingerprint);
    body.push("error", error);
    return detail::answer(kUnprocessable, body);
}

/// Runs a parse step; a parser failure comes back as its display text. The parser reports bad
/// input as ParseError; anything else it lets escape is hostile input too and is answered the same
/// way rather than taking the program down.
template <typename Parse>
auto try_parse(Parse&& parse, std::string& error) -> std::optional<decltype(parse())> {
    try {
        // The step runs at once, so the lambdas may capture the caller's locals by reference. The
        // error text is written only when the step throws, and callers read it only after an empty
        // result.
        return parse();
    } catch (const replay_parser::ParseError& e) {
        error = e.display();
    } catch (const std::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

}  // namespace

// Each step ends the upload at the first test the replay fails, from the cheapest to the dearest.
// No lock is held while parsing; the stores and the acceptance take their own. The policy is the
// caller's snapshot, so a policy set meanwhile does not change the rules halfway through. The key
// arrives ready for lookup and is used for both hash fields of the answers.
MockUploadAnswer MockServer::check_replay(const ReplayReader::Bytes& data, std::string_view file_name,
                                          const std::string& key, const policy::CutoffPolicy& policy) {
    std::string error;
    const auto summary = try_parse([&] { return reader_.summary(data, file_name); }, error);
    // Neither this failure nor the missing fingerprint below is stored, so the same file is read
    // again at its next upload.
    if (!summary) return corrupt_replay(key, std::nullopt, error);
    if (summary->fingerprint.empty()) return corrupt_replay(key, std::nullopt, "Replay has no player Battle.net ids");

    // The patch is tested before the game mode, so a replay that fails both is answered and
    // remembered as UNSUPPORTED_PATCH.
    if (policy::is_old_patch(summary->major_patch, policy)) {
        std::string message = fmt::format("Patch {} is older than cutoff", summary->major_patch);
        // The values are matched to the struct's members by position, and most of them are texts,
        // so swapping two would still compile. The stored fingerprint is not in the body below but
        // does appear when the answer is repeated.
        store_result(key, StoredUploadAnswer{"UNSUPPORTED_PATCH", message, summary->fingerprint,
                                             summary->game_version, summary->game_type, "skipped", kOk});
        return detail::answer(kOk, json::Object{
                                       {"success", true},
                                       {"status", "skipped"},
                                       {"skipped", true},
                                       {"code", "UNSUPPORTED_PATCH"},
                                       {"fileHash", key},
                                       {"replayHash", key},
                                       {"patchVersion", summary->game_version},
                                       {"gameType", summary->game_type},
                                       {"message", message},
                                       {"cutoffPolicy", policy::to_json(policy)},
                                   });
    }

    // Any one of the three tests is enough. A brawl, known by the summary's flag or by its map
    // name, is skipped even when the policy allows its game type.
    if (summary->is_brawl || replay_parser::is_brawl_map(summary->map_name) ||
        !replay_parser::is_supported_game_type(summary->game_type, policy.allowedGameTypes)) {
        std::string message = fmt::format("Game mode \"{}\" is not supported", summary->game_type);
        store_result(key, StoredUploadAnswer{"DISALLOWED_MODE", message, summary->fingerprint,
                                             summary->game_version, summary->game_type, "skipped", kOk});
        return detail::answer(kOk, json::Object{
                                       {"success", true},
                                       {"status", "skipped"},
                                       {"skipped", true},
                                       {"code", "DISALLOWED_MODE"},
                                       {"fileHash", key},
                                       {"replayHash", key},
                                       {"fingerprint", summary->fingerprint},
                                       {"gameType", summary->game_type},
                                       {"message", message},
                                   });
    }

    // The full parse comes only now: the policy tests above are cheap, this reads every event.
    const auto record = try_parse([&] { return reader_.match_record(data, file_name); }, error);
    if (!record) {
        // The summary could be read, so its fingerprint, version and game type go into the stored
        // refusal. The error text is that of the full parse, since the summary step did not write
        // one.
        store_result(key, StoredUploadAnswer{"CORRUPT_REPLAY", error, summary->fingerprint, summary->game_version,
                                             summary->game_type, "rejected", kUnprocessable});
        return corrupt_replay(key, summary->fingerprint, error);
    }

    // Date and time of day come from a single clock reading. With two readings, one just before
    // midnight and one just after, the old day could be paired with the new day's time. A reading
    // of 23:59:59.7 gives that day and 23:59:59, as the fraction is cut off by the floor.
    const auto now = clock_->now();
    const auto today = std::chrono::floor<std::chrono::days>(now);
    const auto time_of_day = std::chrono::floor<std::chrono::seconds>(now - today);
    if (const auto issue = replay_parser::validate_match_record(*record, std::chrono::year_month_day{today},
                                                                time_of_day)) {
        // This flag decides the whole answer: when true, 422 with "rejected" and the message as
        // error; when false, 200 with "skipped", success true and a null error. The message field
        // is filled in both cases.
        const bool reject = issue->reject;
        // From here on the full record supplies the fingerprint, version and game type, no longer
        // the summary.
        store_result(key, StoredUploadAnswer{std::string(issue->code), issue->message, record->fingerprint,
                                             record->game_version, record->game_type,
                                             reject ? "rejected" : "skipped", reject ? kUnprocessable : kOk});
        return detail::answer(reject ? kUnprocessable : kOk,
                              json::Object{
                                  {"success", !reject},
                                  {"status", reject ? "rejected" : "skipped"},
                                  {"skipped", !reject},
                                  {"code", issue->code},
                                  {"fileHash", key},
                                  {"replayHash", key},
                                  {"fingerprint", record->fingerprint},
                                  {"error", reject ? json::Value(issue->message) : json::Value(nullptr)},
                                  {"message", issue->message},
                              });
    }
    // An acceptance is not put among the stored answers. The same file uploaded again is therefore
    // parsed and tested once more before it is found to be a duplicate.
    return accept(*record, key);
}

MockUploadAnswer MockServer::accept(const replay_parser::MatchRecord& record, const std::string& key) {
    // Both locks stay held to the end, taken in the class's lock order. The hash preflight takes
    // the same two, so it cannot see a new hash without its fingerprint.
    std::lock_guard hashes_lock(known_hashes_mutex_);
    std::lock_guard fingerprints_lock(known_fingerprints_mutex_);
    // The insertion is also the duplicate test, since it reports whether the key was new. When two
    // threads upload the same file at once, one gets the 202 and the other the duplicate answer.
    if (known_hashes_.insert(key).second) {
        // Lower-cased because the preflight looks fingerprints up that way; the answer carries the
        // record's own spelling. Whether the fingerprint was already known is not asked, so a
        // different file with the same fingerprint is still accepted.
        known_fingerprints_.insert(util::to_lower(record.fingerprint));
        return detail::answer(
            kAccepted,
            json::Object{
                {"success", true},
                {"status", "queued"},
                {"queued", true},
                {"duplicate", false},
                {"isDuplicate", false},
                {"uploadId", util::uuid_v4_string()},
                {"fileHash", key},
                {"replayHash", key},
                {"fingerprint", record.fingerprint},
                {"patchVersion", record.game_version},
                {"mapName", record.map_name},
                {"playersCount", record.players.size()},
                {"message", fmt::format("Dry run: validated & queued on mock server (not uploaded to {})",
                                        env::kProductionDomain)},
            });
    }
    // The same file was accepted before; the fingerprints are left as they are.
    return detail::answer(kOk, json::Object{
                                   {"success", true},
                                   {"status", "duplicate"},
                                   {"duplicate", true},
                                   {"isDuplicate", true},
                                   {"code", "ALREADY_INGESTED"},
                                   {"fileHash", key},
                                   {"replayHash", key},
                                   {"fingerprint", record.fingerprint},
                                   {"message", "Replay already ingested (mock server)"},
                               });
}

}  // namespace tarvix_uploader_lib::mock
