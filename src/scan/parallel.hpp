#pragma once
/// The data-parallel worker pool of the folder scan: maps a batch of independent items (the
/// files of a pre-filter chunk, the toons of a survey) over a few long-lived threads. The caller
/// takes part in the work, so a call never waits on a pool that is busy with the caller's own
/// batch, and nested or concurrent calls cannot deadlock.

#include <cstddef>
#include <functional>
#include <vector>

namespace tarvix_uploader_lib::scan {

/// Runs `body(i)` for every i in [0, count), on up to `threads` threads at once (the caller
/// included; 0 means the pool's size). Returns when every call has returned. A call that throws
/// does not stop the others; once all have returned, the first failure is rethrown to the caller.
/// Callers that want a result per item catch inside `body`.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t threads = 0);

/// `fn` applied to every item, results in item order.
template <class T, class F>
auto parallel_map(const std::vector<T>& items, F&& fn, std::size_t threads = 0) {
    using R = decltype(fn(items.front()));
    std::vector<R> out(items.size());
    parallel_for(
        items.size(), [&](std::size_t i) { out[i] = fn(items[i]); }, threads);
    return out;
}

}  // namespace tarvix_uploader_lib::scan
