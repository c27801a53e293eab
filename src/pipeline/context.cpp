/*
 * Builds the context that pipeline jobs share and implements the helpers working on it. The
 * limiter, the re-decision callback and the in-flight keys each have their own mutex, and the
 * callback and the release notification run after it is unlocked. A job claims its keys through
 * InFlightClaim, and others can wait on the same set until they are released. Facts filled from a
 * parsed summary later become the history entry.
 */
#include "pipeline/context.hpp"

#include <exception>

#include "logging.hpp"
#include "state/account_folders.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {
constexpr std::string_view kLogTarget = "tarvix_uploader_lib::pipeline";
}

// The runtime must not be null and must outlive the context, which keeps references to it and its
// clock. Without an activity clock, a new one is made on the runtime's shared clock.
PipelineContext::PipelineContext(Parts parts)
    : runtime(*parts.runtime),
      clock(parts.runtime->clock()),
      ledger(std::move(parts.ledger)),
      api(std::move(parts.api)),
      policy_cache(std::move(parts.policy_cache)),
      events(std::move(parts.events)),
      activity_clock(parts.activity_clock ? std::move(parts.activity_clock)
                                          : std::make_shared<state::ActivityClock>(parts.runtime->shared_clock())),
      upload_limiter(std::move(parts.upload_limiter)) {}

std::shared_ptr<PipelineContext> PipelineContext::create(Parts parts) {
    // Kept in a local because the ledger has to be read before the parts are moved into the
    // context. A failed read leaves it empty.
    std::optional<std::string> last_version;
    if (parts.ledger) {
        auto stored = parts.ledger->meta_get("last_policy_version");
        if (stored.ok()) last_version = std::move(stored).value();
        check_parser_version(*parts.ledger);
    }
    auto ctx = std::make_shared<PipelineContext>(std::move(parts));
    ctx->last_policy_version = std::move(last_version);
    return ctx;
}

std::shared_ptr<RateLimiter> PipelineContext::current_limiter() {
    std::lock_guard lock(upload_limiter_mutex);
    // The returned copy keeps the limiter alive for a caller still waiting on it, even if the
    // member is replaced meanwhile.
    return upload_limiter;
}

void PipelineContext::set_redecide(Redecide redecide) {
    std::lock_guard lock(redecide_mutex_);
    redecide_ = std::move(redecide);
}

void PipelineContext::redecide(std::vector<std::string> file_paths) const {
    // Calling a copy outside the lock lets the callback use set_redecide itself without deadlock.
    Redecide hand_over;
    {
        std::lock_guard lock(redecide_mutex_);
        hand_over = redecide_;
    }
    if (hand_over) hand_over(std::move(file_paths));
}

void PipelineContext::emit(std::string_view name, json::Value payload) const {
    if (!events) return;
    try {
        (*events)(name, std::move(payload));
    } catch (const std::exception& e) {
        logging::debug(kLogTarget, "Event {} was not delivered: {}", name, e.what());
    }
}

void check_parser_version(const ledger::Ledger& ledger) {
    const std::string current = std::to_string(PARSER_VERSION);
    auto stored = ledger.meta_get("last_parser_version");
    // A failed read counts as a mismatch, so the purge runs. With "1" stored and PARSER_VERSION 2,
    // older decisions are purged and then "2" is stored.
    if (stored.ok() && stored.value() == current) return;
    auto purged = ledger.purge_parser_decisions(PARSER_VERSION);
    if (!purged.ok()) {
        logging::error(kLogTarget, "Failed to re-evaluate parser decisions: {}", purged.error());
        // Leaving before the version is stored means that the purge is tried again at the next
        // start.
        return;
    }
    logging::info(kLogTarget, "Parser v{}: {} earlier decisions will be re-evaluated", PARSER_VERSION,
                  purged.value());
    (void)ledger.meta_set("last_parser_version", current);
}

std::string file_name_of(const std::filesystem::path& path) {
    // "a/.." and "/" have no last component; std::filesystem would answer ".." or "".
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return {};
    return util::utf8_lossy(name.native());
}

model::UploadResult build_upload_result(const PipelineContext& ctx, const ReplayFacts& facts,
                                        model::UploadStatus status, bool batch_mode) {
    model::UploadResult r;
    r.id = facts.id;
    r.file_name = facts.file_name;
    r.file_hash = facts.file_hash;
    r.fingerprint = facts.fingerprint;
    r.tarvix_status = std::move(status);
    r.map_name = facts.map_name;
    if (facts.game_type && facts.major_patch) r.game_result = *facts.game_type + " (" + *facts.major_patch + ")";
    r.game_length_secs = facts.game_length_secs;
    r.player_hero = facts.player_hero;
    r.player_winner = facts.player_winner;
    r.uploaded_at = ctx.clock.now();
    r.batch_mode = batch_mode;
    return r;
}

void fill_facts_from_summary(ReplayFacts& facts, const replay_parser::ReplaySummary& summary,
                             const std::optional<std::string>& toon, const std::vector<std::string>& owner_toons) {
    facts.map_name = summary.map_name;
    facts.game_type = summary.game_type;
    facts.major_patch = summary.major_patch;
    facts.fingerprint = summary.fingerprint.empty() ? std::nullopt : std::optional(summary.fingerprint);
    facts.game_length_secs =
        summary.game_length_secs == 0 ? std::nullopt : std::optional(summary.game_length_secs);
    // When no owner player is found, the hero and result already in the facts stay as they were,
    // whereas the fields above are overwritten.
    if (const auto* player = state::find_owner_player(summary, toon, owner_toons)) {
        facts.player_hero = player->hero;
        // Without a known winner, is_winner would make the game look lost, so the result stays
        // absent.
        facts.player_winner = summary.has_winner ? std::optional(player->is_winner) : std::nullopt;
    }
}

bool InFlightClaim::claim(std::string_view key) {
    std::lock_guard lock(ctx_->in_flight_mutex);
    // This also fails for a key that this same claim already holds. A refused key is not recorded,
    // so release() cannot remove another job's key.
    if (!ctx_->in_flight.emplace(key).second) return false;
    keys_.emplace_back(key);
    return true;
}

void InFlightClaim::release() {
    // Makes a repeated release harmless, as when the destructor runs after an explicit call.
    if (keys_.empty()) return;
    {
        std::lock_guard lock(ctx_->in_flight_mutex);
        for (const std::string& key : keys_) ctx_->in_flight.erase(key);
    }
    keys_.clear();
    // Waiters may want different keys, so all are woken; waking just one could pick a thread whose
    // key is still held.
    ctx_->in_flight_released.notify_all();
}

bool wait_in_flight_released(PipelineContext& ctx, std::string_view key, std::stop_token stop) {
    const std::string wanted(key);
    std::unique_lock lock(ctx.in_flight_mutex);
    // Returns the final state of the condition, so a key that is already free gives true even
    // after a stop request. Nothing is claimed here: another job may take the key first, so the
    // caller still has to claim it.
    return ctx.in_flight_released.wait(lock, stop, [&] { return !ctx.in_flight.contains(wanted); });
}

void emit_upload_progress(bool is_scan_job, const PipelineContext& ctx, const ReplayFacts& facts,
                          std::string_view stage, std::uint8_t progress) {
    if (is_scan_job) return;
    model::UploadProgressPayload payload{facts.id, facts.file_name, std::string(stage), progress};
    ctx.emit("upload-progress", model::to_json(payload));
}

}  // namespace tarvix_uploader_lib::pipeline
