/*
 * Turns stored path texts back into files on disk and feeds them to the upload worker's normal
 * queue. A due row either has its retry cancelled, when no file is found, or gets a job plus a
 * small task that waits for the answer and then claims the row in the ledger. Released replays
 * take the same lookup and queue, but their replies are dropped and the ledger is not touched
 * here.
 */
#include "pipeline/retry.hpp"

#include <system_error>

#include "ledger/path_key.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace fs = std::filesystem;

namespace {

bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

/// The entry of `folder` whose name has the key `key_component`; the first in listing order.
std::optional<fs::path> child_with_key(const fs::path& folder, std::string_view key_component) {
    std::error_code ec;
    // A folder that cannot be listed, or a listing that fails midway, ends the loop and counts as
    // no match.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (ledger::path_key(it->path().filename().native()) == key_component) return it->path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_retry_path(std::string_view stored) {
    if (stored.empty()) return std::nullopt;
    const fs::path literal{std::string(stored)};
    // The literal text is tried first, so a path stored as it stands needs no folder listing.
    if (names_regular_file(literal)) return literal;
    // A key of an absolute path starts with the root's backslash.
    if (!stored.starts_with('\\')) return std::nullopt;
    const std::string key = ledger::path_key(stored);
    fs::path current = "/";
    std::size_t start = 1;
    while (start <= key.size()) {
        // For the key "\home\ann" (9 characters), the first pass takes "home" from 1 to 5, the
        // second "ann" from 6 to 9; start then becomes 10 and the loop ends.
        const std::size_t end = std::min(key.find('\\', start), key.size());
        const std::string_view component = std::string_view(key).substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        auto next = child_with_key(current, component);
        if (!next) return std::nullopt;
        current = std::move(*next);
    }
    // The walk also matches folders, so its end point must still prove to be a regular file.
    if (names_regular_file(current)) return current;
    return std::nullopt;
}

std::vector<runtime::TaskHandle> requeue_due_retries(const std::shared_ptr<PipelineContext>& ctx,
                                                     const UploadWorkerHandle& worker, std::chrono::sys_seconds now) {
    std::vector<runtime::TaskHandle> claims;
    auto due = ctx->ledger->due_retries(now);
    if (!due.ok()) return claims;
    for (const ledger::DueRetry& row : due.value()) {
        auto path = resolve_retry_path(row.file_path);
        if (!path) {
            (void)ctx->ledger->cancel_retry(row.id);
            continue;
        }
        UploadReply reply = enqueue_upload(worker, UploadJob{std::move(*path), std::nullopt, std::nullopt}, false);
        auto shared_reply = std::make_shared<UploadReply>(std::move(reply));
        claims.push_back(ctx->runtime.spawn("claim-due-retry", [ledger = ctx->ledger, shared_reply, id = row.id, now](std::stop_token stop) {
            // Whatever the job answered (or when the worker dropped it), the row moves on if still due.
            (void)shared_reply->wait(stop);
            // The wait also ends empty on a stop; returning here leaves the row unclaimed.
            if (stop.stop_requested()) return;
            (void)ledger->claim_due_retry(id, now);
        }));
    }
    return claims;
}

void requeue_released_replays(const UploadWorkerHandle& worker, const std::vector<std::string>& file_paths) {
    for (const std::string& stored : file_paths) {
        auto path = resolve_retry_path(stored);
        if (!path) continue;  // gone: nothing to judge
        (void)enqueue_upload(worker, UploadJob{std::move(*path), std::nullopt, std::nullopt}, false);
    }
}

}  // namespace tarvix_uploader_lib::pipeline
