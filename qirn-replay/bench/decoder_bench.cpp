// The replay library's hottest paths: reading the embedded protocol documents (the one-time cost
// of the first lookup) and decoding sections of real replays.
//
//     build/bench/qirn_decoder_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "qirn_replay/decoder.hpp"
#include "qirn_replay/mpq.hpp"
#include "qirn_replay/registry.hpp"
#include "replay_samples.hpp"

namespace {

using namespace qirn_replay;
using Bytes = std::vector<std::uint8_t>;

/// Everything the first `protocol_for_build` does: read every embedded document into its record.
void BM_RegistryInitialisation(benchmark::State& state) {
    for (auto _ : state) {
        ProtocolRegistry registry = ProtocolRegistry::from_embedded();
        // The registry is built and destroyed inside the loop, so each timed pass covers both;
        // using its size keeps the result observable to the optimiser.
        benchmark::DoNotOptimize(registry.size());
    }
}
BENCHMARK(BM_RegistryInitialisation)->Unit(benchmark::kMillisecond);

void BM_ParseOneDocument(benchmark::State& state) {
    // The text is fetched once before the loop, so only the parsing is timed.
    const std::string text = *embedded_document(96477);
    for (auto _ : state) benchmark::DoNotOptimize(parse_protocol_json(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOneDocument)->Unit(benchmark::kMicrosecond);

/// The largest replay of the test folder, opened, with its protocol.
struct Sample {
    Archive archive;
    const ProtocolData* protocol = nullptr;
};

// Loads the sample on the first call and keeps it in a static, so the decode benchmarks share one
// archive and none of them times the loading. A missing replay is remembered too: later calls
// return null without searching again.
const Sample* sample() {
    static const std::optional<Sample> loaded = []() -> std::optional<Sample> {
        std::filesystem::path best;
        std::uintmax_t best_size = 0;
        for (const auto& path : testing::replay_files()) {
            std::error_code ec;
            const std::uintmax_t size = std::filesystem::file_size(path, ec);
            // Files whose size can't be read are passed over, and so are empty ones, since 0 > 0
            // is false. On a tie the first file stays: sizes 300, 900, 900 pick the second file.
            if (!ec && size > best_size) {
                best = path;
                best_size = size;
            }
        }
        if (best.empty()) return std::nullopt;
        Sample s{open_archive(testing::read_bytes(best)), nullptr};
        // The build number is inside the header, which itself needs a protocol to decode, so this
        // first one is requested without knowing the build.
        const ProtocolData* newest = protocol_for_build(UINT32_MAX);
        Decoder head = new_versioned_decoder(*s.archive.user_data, type_table(*newest));
        const DecodedValue header = head.decode_value(newest->replay_header_typeid);
        s.protocol = protocol_for_build(
            static_cast<std::uint32_t>(*header.find("m_version")->find("m_baseBuild")->as_int()));
        return s;
    }();
    return loaded ? &*loaded : nullptr;
}

void BM_DecodeDetails(benchmark::State& state) {
    const Sample* s = sample();
    // SkipWithError only marks the run as failed; the return is what keeps the null pointer from
    // being used below.
    if (s == nullptr) {
        state.SkipWithError("no replay");
        return;
    }
    const Bytes details = *read_file(s->archive, "replay.details");
    const auto types = type_table(*s->protocol);
    for (auto _ : state) {
        // The reader only moves forward, so every pass needs a fresh decoder to start again at the
        // first byte.
        Decoder dec = new_versioned_decoder(details, types);
        benchmark::DoNotOptimize(dec.decode_value(s->protocol->game_details_typeid));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * details.size()));
}
BENCHMARK(BM_DecodeDetails)->Unit(benchmark::kMicrosecond);

/// Every tracker event of the replay: game-loop delta, event id and body, as the event stream
/// reads them.
void BM_DecodeTrackerEvents(benchmark::State& state) {
    const Sample* s = sample();
    if (s == nullptr) {
        state.SkipWithError("no replay");
        return;
    }
    const Bytes events = *read_file(s->archive, "replay.tracker.events");
    const ProtocolData& p = *s->protocol;
    const auto types = type_table(p);
    // Runs on across all iterations and is never reset, as the rate below needs the total.
    std::int64_t count = 0;
    for (auto _ : state) {
        Decoder dec = new_versioned_decoder(events, types);
        while (!dec.reader().at_end()) {
            benchmark::DoNotOptimize(dec.decode_value(p.svaruint32_typeid));
            const DecodedValue id = dec.decode_value(p.tracker_eventid_typeid);
            const auto row = std::find_if(p.tracker_event_types.begin(), p.tracker_event_types.end(),
                                          [&](const EventTypeEntry& e) { return e.event_id == *id.as_int(); });
            benchmark::DoNotOptimize(dec.decode_value(row->type_id));
            // Drops the padding bits after the event body. Without this, leftover bits would shift
            // the next event, and after the last one they would keep at_end false.
            dec.reader().byte_align();
            ++count;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
    // kIsRate divides the total by the elapsed time: 10 passes over 5,000 events in 2 seconds
    // report 25,000 events per second.
    state.counters["events"] = benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeTrackerEvents)->Unit(benchmark::kMillisecond);

void BM_DecodeInitData(benchmark::State& state) {
    const Sample* s = sample();
    if (s == nullptr) {
        state.SkipWithError("no replay");
        return;
    }
    const Bytes init = *read_file(s->archive, "replay.initData");
    const auto types = type_table(*s->protocol);
    for (auto _ : state) {
        // This section is read in the bit-packed form, unlike the details and tracker events,
        // which use the versioned one.
        Decoder dec = new_bitpacked_decoder(init, types);
        benchmark::DoNotOptimize(dec.decode_value(s->protocol->replay_initdata_typeid));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * init.size()));
}
BENCHMARK(BM_DecodeInitData)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
