#include "mock/mock.hpp"

#include <chrono>
#include <limits>

#include "env.hpp"
#include "mock/answers.hpp"
#include "replay_parser/match_record.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::mock {

using detail::log_info;

namespace {

constexpr std::uint64_t kChallengeLifetimeMs = 600'000;
/// The simulated user confirms the code in the browser this long after the challenge.
constexpr std::uint64_t kConfirmationDelayMs = 3'000;
constexpr std::size_t kMaxSkippedHashes = 100;
constexpr std::uint32_t kMaxClaimedToons = 10;

/// Now in ms since the Unix epoch; nothing while the clock reads earlier than the epoch.
std::optional<std::uint64_t> now_ms(const runtime::Clock& clock) {
    const auto now = clock.now();
    if (now < std::chrono::system_clock::time_point{}) return std::nullopt;
    return util::unix_millis(now);
}

/// The lookup key of a hash or fingerprint: trimmed and lower-cased.
std::string lookup_key(std::string_view text) { return util::to_lower(util::trim_white_space(text)); }

}  // namespace

ReplayReader ReplayReader::parser() {
    return ReplayReader{[](const ReplayReader::Bytes& bytes, std::string_view file_name) {
                            return replay_parser::parse_replay_summary(bytes, file_name);
                        },
                        [](const ReplayReader::Bytes& bytes, std::string_view file_name) {
                            return replay_parser::parse_replay_for_validation(bytes, file_name);
                        }};
}

MockServer::MockServer(policy::CutoffPolicy policy, std::shared_ptr<runtime::Clock> clock, ReplayReader reader)
    : clock_(std::move(clock)), reader_(std::move(reader)), enforced_policy_(std::move(policy)) {}

void MockServer::set_policy(policy::CutoffPolicy policy) {
    std::lock_guard lock(policy_mutex_);
    enforced_policy_ = std::move(policy);
}

policy::CutoffPolicy MockServer::policy_snapshot() const {
    std::lock_guard lock(policy_mutex_);
    return enforced_policy_;
}

void MockServer::store_result(std::string_view file_hash, StoredUploadAnswer answer) {
    std::string key = util::to_lower(file_hash);
    std::lock_guard lock(stored_answers_mutex_);
    stored_answers_.insert_or_assign(std::move(key), std::move(answer));
}

model::PairingChallenge MockServer::pair_start() {
    const std::uint64_t now = now_ms(*clock_).value_or(0);
    std::lock_guard lock(pairing_mutex_);
    pairing_.paired = false;
    pairing_.pending_since_ms = now;
    log_info("POST /api/uploader/pair/start -> {}", kPairingCode);
    const std::uint64_t expires = now > std::numeric_limits<std::uint64_t>::max() - kChallengeLifetimeMs
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : now + kChallengeLifetimeMs;
    return model::PairingChallenge{std::string(kPairingCode), std::string(env::kProductionOrigin) + "/profile",
                                   expires};
}

model::AccountStatus MockServer::account_status() {
    std::uint32_t accepted = 0;
    {
        std::lock_guard lock(known_hashes_mutex_);
        accepted = static_cast<std::uint32_t>(known_hashes_.size());  // the low 32 bits
    }

    std::lock_guard lock(pairing_mutex_);
    if (pairing_.pending_since_ms) {
        if (const auto now = now_ms(*clock_)) {
            const std::uint64_t elapsed = *now > *pairing_.pending_since_ms ? *now - *pairing_.pending_since_ms : 0;
            if (elapsed >= kConfirmationDelayMs) {
                pairing_.paired = true;
                pairing_.pending_since_ms.reset();
                log_info("Simulated browser pairing confirmation completed");
            }
        }
    }

    model::AccountStatus status;
    status.paired = pairing_.paired;
    status.installId = "mock-dry-run-install";
    status.acceptedUploads = accepted;
    status.maxClaimedToons = kMaxClaimedToons;
    if (pairing_.paired) {
        status.standing = "trusted";
        status.maskedEmail = fmt::format("d***o@{}", env::kProductionDomain);
        status.subscriptionStatus = "pro";
        status.linkedBattletags.push_back(model::LinkedBattletagSummary{"DemoPlayer#1234", 1, true});
        status.unlinkedDiscoveredCount = 1;
    } else {
        status.standing = "established";
    }
    return status;
}

void MockServer::unpair() {
    std::lock_guard lock(pairing_mutex_);
    pairing_.paired = false;
    pairing_.pending_since_ms.reset();
    log_info("DELETE /api/uploader/me -> unpaired");
}

tarvix_api::CheckHashesResponse MockServer::check_hashes(std::span<const std::string> hashes,
                                                         std::span<const std::string> fingerprints) {
    // Held together, in the mock's lock order, until the answer is complete.
    std::lock_guard hashes_lock(known_hashes_mutex_);
    std::lock_guard fingerprints_lock(known_fingerprints_mutex_);
    std::lock_guard stored_lock(stored_answers_mutex_);
    tarvix_api::CheckHashesResponse response;

    for (const std::string& hash : hashes) {
        const std::string key = lookup_key(hash);
        if (key.empty()) continue;
        if (known_hashes_.contains(key)) {
            response.existingHashes.insert(hash);
            continue;
        }
        // A fingerprint sent among the hashes counts as both.
        if (key.find('-') != std::string::npos && known_fingerprints_.contains(key)) {
            response.existingHashes.insert(hash);
            response.existingFingerprints.insert(hash);
            continue;
        }
        if (response.skippedHashes.size() >= kMaxSkippedHashes) continue;
        // Only skips: a scan settles a listed file as skipped, and a remembered rejection listed
        // here would turn "Rejected" with its message into a vague skip. Uploaded again, the
        // rejection gets its repeated answer instead, the same outcome with the same message.
        if (const auto stored = stored_answers_.find(key);
            stored != stored_answers_.end() && stored->second.status == "skipped") {
            response.skippedHashes.push_back(tarvix_api::SkippedHashEntry{hash, stored->second.code});
        }
    }
    for (const std::string& fingerprint : fingerprints) {
        const std::string key = lookup_key(fingerprint);
        if (!key.empty() && known_fingerprints_.contains(key)) response.existingFingerprints.insert(fingerprint);
    }

    log_info("check-hashes: {} hashes, {} fingerprints -> {} existing hashes, {} existing fingerprints, {} skipped",
             hashes.size(), fingerprints.size(), response.existingHashes.size(), response.existingFingerprints.size(),
             response.skippedHashes.size());
    // No policy: in a dry run the policy comes from the service's own fetch, and the mock holds
    // only a copy of the program's. Sent back here, every scan would adopt that copy as a fresh
    // answer of the service, stamped as just fetched, and stop the real fetch for hours.
    return response;
}

}  // namespace tarvix_uploader_lib::mock
