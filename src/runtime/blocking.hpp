#pragma once
/// Waiting for one job of the blocking pool from a task that only needs its value.

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/runtime.hpp"

namespace tarvix_uploader_lib::runtime {

/// Runs `job` on the runtime's blocking pool and waits for its value. Nothing when `stop` came
/// first, when the job threw, or when it was dropped because the runtime shut down: for the
/// callers all three mean the job gave no answer.
template <class F>
auto run_blocking(Runtime& runtime, F&& job, const CancellationToken& stop)
    -> std::optional<std::invoke_result_t<F>> {
    try {
        return runtime.spawn_blocking(std::forward<F>(job)).wait(stop);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace tarvix_uploader_lib::runtime
