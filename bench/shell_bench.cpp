// The shell's per-event and per-call paths: every pipeline event passes Shell::emit (front end and
// in-process listeners), and every call of the page passes the dispatcher's recognition before
// its body runs.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "commands/commands.hpp"
#include "shell/shell.hpp"

namespace shell = tarvix_uploader_lib::shell;
namespace commands = tarvix_uploader_lib::commands;

namespace {

/// An "upload-progress" payload as the pipeline sends it, three listeners of other events and one
/// of this event, the headless front end (its debug line is filtered out).
void BM_EmitUploadProgress(benchmark::State& state) {
    auto sh = shell::Shell::create(shell::make_headless_frontend());
    std::size_t heard = 0;
    sh->listen("upload-progress", [&](std::string_view, const json::Value&) { ++heard; });
    for (const char* other : {"scan-progress", "history-changed", "lobby-updated"}) {
        sh->listen(other, [&](std::string_view, const json::Value&) { ++heard; });
    }
    const json::Value payload = json::Object{{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                             {"file_name", "2025-03-01 12.00.00 Hanamura Temple.StormReplay"},
                                             {"stage", "uploading_tarvix"},
                                             {"progress", 50}};
    for (auto _ : state) sh->emit("upload-progress", payload);
    benchmark::DoNotOptimize(heard);
}
BENCHMARK(BM_EmitUploadProgress);

/// Recognition of the longest command name and of a 22-byte name that is none.
void BM_RecogniseCommandName(benchmark::State& state) {
    const std::string known = "get_default_replay_directory";
    const std::string unknown = "abcdefghijklmnopqrstuv";
    for (auto _ : state) {
        benchmark::DoNotOptimize(commands::is_command_name(known));
        benchmark::DoNotOptimize(commands::is_command_name(unknown));
    }
}
BENCHMARK(BM_RecogniseCommandName);

/// One call through the shell to a handler that answers at once: the cost the shell adds to every
/// call of the page (resolver, invocation, not-found path included for half of the calls).
void BM_InvokeRoundTrip(benchmark::State& state) {
    auto sh = shell::Shell::create(shell::make_headless_frontend());
    sh->set_command_handler([](shell::Invocation inv) {
        if (inv.command != "get_config") return false;
        inv.resolver.resolve(json::Value(true));
        return true;
    });
    std::size_t replies = 0;
    for (auto _ : state) {
        sh->invoke("get_config", json::Object{}, [&](shell::ReplyKind, json::Value) { ++replies; });
        sh->invoke("get_confiq", json::Object{}, [&](shell::ReplyKind, json::Value) { ++replies; });
    }
    benchmark::DoNotOptimize(replies);
}
BENCHMARK(BM_InvokeRoundTrip);

}  // namespace

BENCHMARK_MAIN();
