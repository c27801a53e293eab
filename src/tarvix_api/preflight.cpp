/*
 * Asks the service which replay hashes and fingerprints it already has, so that known replays can
 * be left out of the upload. The ids go out in batches, each with an install token when one can be
 * had, and every readable answer is merged into one result. The check is advisory: a failed batch
 * only leaves its ids out of the result, and the caller gets no error. The exceptions are 403 and
 * 426, which record a block in the shared AuthState and end the run.
 */
#include <algorithm>

#include <fmt/format.h>

#include "env.hpp"
#include "json/json.hpp"
#include "logging.hpp"
#include "tarvix_api/requests.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::tarvix_api {

void read_json(const json::Value& v, SkippedHashEntry& out) {
    json::read_object(v, "struct SkippedHashEntry", {json::field("hash", out.hash), json::field("code", out.code)},
                      json::ObjectForm{.allow_array = true, .sequence_defaults = false});
}

namespace {

// Applies to each list separately, so one request can carry up to 500 hashes and 500 fingerprints.
constexpr std::size_t kBatchSize = 500;

/// A field that may also be sent under a snake_case alias; both names count as one field.
struct AliasedField {
    // The camelCase name, which the duplicate error reports even when the alias was the one
    // repeated.
    std::string_view name;
    bool seen = false;

    // The returned function keeps a pointer to this object, so the object must stay in place and
    // outlive it. Copies of the function share the one flag, which is how a second name for the
    // same field is noticed.
    std::function<void(const json::Value&)> once(std::function<void(const json::Value&)> read) {
        return [this, read = std::move(read)](const json::Value& v) {
            if (seen) throw json::Error(fmt::format("duplicate field `{}`", name), v.source_begin());
            seen = true;
            read(v);
        };
    }
};

// An incomplete body reads as empty text and therefore also gives the fallback. The excerpt is
// taken from the untrimmed text.
std::string body_text_or(const HttpResponse& response, std::string_view fallback) {
    std::string text = response.text();
    return util::trim_white_space(text).empty() ? std::string(fallback) : service_text_excerpt(text);
}

}  // namespace

// All or nothing: one bad field, or a field sent under both of its names, discards the whole
// answer and gives nullopt.
std::optional<CheckHashesResponse> read_check_hashes_response(std::string_view body) {
    try {
        const json::Value v = json::parse(body);
        CheckHashesResponse r;
        std::vector<std::string> hashes, fingerprints;
        AliasedField h{"existingHashes"}, f{"existingFingerprints"}, s{"skippedHashes"}, p{"cutoffPolicy"};
        auto read_hashes = h.once([&](const json::Value& x) { json::read_into(x, hashes); });
        auto read_fps = f.once([&](const json::Value& x) { json::read_into(x, fingerprints); });
        auto read_skipped = s.once([&](const json::Value& x) { json::read_into(x, r.skippedHashes); });
        auto read_policy = p.once([&](const json::Value& x) { json::read_into(x, r.cutoffPolicy); });
        json::read_object(v, "struct CheckHashesResponse",
                          {
                              json::field_with("existingHashes", read_hashes, false),
                              json::field_with("existing_hashes", read_hashes, false),
                              json::field_with("existingFingerprints", read_fps, false),
                              json::field_with("existing_fingerprints", read_fps, false),
                              json::field_with("skippedHashes", read_skipped, false),
                              json::field_with("skipped_hashes", read_skipped, false),
                              json::field_with("cutoffPolicy", read_policy, false),
                              json::field_with("cutoff_policy", read_policy, false),
                          });
        // The lists were read as vectors; ids repeated within one answer collapse here.
        r.existingHashes.insert(hashes.begin(), hashes.end());
        r.existingFingerprints.insert(fingerprints.begin(), fingerprints.end());
        return r;
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// A hyphen alone decides: "ab-12" goes to the fingerprints, "ab12" to the hashes. Ids are appended
// in order, and whatever the output lists already held is kept.
void split_ids(std::span<const std::string> ids, std::vector<std::string>& hashes, std::vector<std::string>& fingerprints) {
    for (const std::string& id : ids) {
        (id.find('-') != std::string::npos ? fingerprints : hashes).push_back(id);
    }
}

CheckHashesResponse check_hashes_http(std::span<const std::string> owner_toons, std::span<const std::string> hashes,
                                      std::span<const std::string> fingerprints, auth::AuthState& auth,
                                      const HttpClient& client, std::stop_token stop) {
    CheckHashesResponse merged;
    // Without the token the check would go out unauthenticated (and a 401 would drop the token);
    // the uploads that follow wait for the keyring.
    if (auth.blocked_message() || auth.keyring_wait()) return merged;
    // The longer list sets the number of batches. With 1200 hashes and 300 fingerprints, start
    // takes 0, 500 and 1000, and the requests carry 500+300, 500+0 and 200+0 ids.
    const std::size_t n = std::max(hashes.size(), fingerprints.size());
    if (n == 0) return merged;
    const std::string base = env::api_base_url();
    const std::string url = base + "/api/upload-replay/check-hashes";

    for (std::size_t start = 0; start < n && !stop.stop_requested(); start += kBatchSize) {
        // Once start is past the end of the shorter list, its slice is an empty array, so both
        // keys are still sent.
        auto slice = [start](std::span<const std::string> list) {
            json::Array out;
            for (std::size_t i = start; i < list.size() && i < start + kBatchSize; ++i) out.emplace_back(list[i]);
            return json::Value(std::move(out));
        };
        const std::string body = json::write(json::Value(json::Object{{"hashes", slice(hashes)},
                                                                      {"fingerprints", slice(fingerprints)}}));
        auto send = [&](const std::optional<std::string>& token) {
            HttpRequest request = service_request("POST", url);
            request.json_body = body;
            if (token) add_bearer(request, *token);
            return client.send(request, stop);
        };

        // Failing to get a token does not end the batch; the request then goes out without one.
        std::optional<std::string> token;
        if (auto obtained = auth::ensure_install_token(client, auth, base, owner_toons, stop)) token = obtained.value();
        HttpResult result = send(token);

        // At most one resend per batch. If renewal is refused or fails, the first 401 stays in
        // result and ends in the warning at the bottom of the loop. The response pointer refers
        // into result, so it must not be used once the resend has replaced it.
        if (auto* response = std::get_if<HttpResponse>(&result); response && response->status == 401) {
            if (auth.allow_reregistration()) {
                if (auto renewed = auth::ensure_install_token(client, auth, base, owner_toons, stop)) {
                    result = send(renewed.value());
                }
            }
        }
        // Judged after the possible resend, so it sees the final outcome. A stop during the
        // transfer also lands here, and the loop condition then ends the run.
        if (const auto* failure = std::get_if<TransportError>(&result)) {
            logging::warn(kLogTarget, "Preflight check-hashes network error (falling back to normal upload): {}",
                          failure->describe());
            continue;
        }
        const auto& response = std::get<HttpResponse>(result);
        if (response.status >= 200 && response.status <= 299) {
            if (!response.body_complete) continue;
            if (auto answer = read_check_hashes_response(response.text())) {
                // Ids already in the merged set stay behind in the answer and are dropped with it.
                merged.existingHashes.merge(answer->existingHashes);
                merged.existingFingerprints.merge(answer->existingFingerprints);
                // Appended as received, so an entry reported by two batches appears twice.
                merged.skippedHashes.insert(merged.skippedHashes.end(), answer->skippedHashes.begin(),
                                            answer->skippedHashes.end());
                // The last batch that brings a policy wins; one without a policy does not clear an
                // earlier one.
                if (answer->cutoffPolicy) merged.cutoffPolicy = std::move(answer->cutoffPolicy);
            }
            continue;
        }
        // The break skips the remaining batches, but what earlier ones found is still returned.
        if (response.status == 403) {
            auth.mark_blocked(body_text_or(response, "Uploader install is blocked"));
            break;
        }
        if (response.status == 426) {
            auth.set_upgrade_required();
            auth.mark_blocked(body_text_or(response, "Uploader upgrade required"));
            break;
        }
        // Any other status, such as 500 or a 401 that persisted, costs only this batch; the next
        // one is still tried.
        logging::warn(kLogTarget, "Preflight check-hashes returned HTTP {}", response.status);
    }
    return merged;
}

}  // namespace tarvix_uploader_lib::tarvix_api
