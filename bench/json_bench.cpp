// Reading and writing documents of about a megabyte:
// - "types": shaped like the embedded protocol documents read at start-up (dense small records,
//   short keys, small integers, tiny arrays);
// - "records": shaped like the history and payload records (longer texts with escapes and
//   non-ASCII characters, big integers, floats, nulls).
#include <benchmark/benchmark.h>

#include <json/json.hpp>

#include <string>

namespace {

// Builds the document in memory and returns it as compact text. The size is steered by an estimate
// added up per entry, not by measuring the text, so the result is only roughly a megabyte.
std::string types_document() {
    json::Array types;
    json::Array events;
    std::size_t approx = 0;
    // Four passes add 22 + 190 + 110 + 30 = 352 to the estimate. After 2,840 such rounds it stands
    // at 999,680, and the next three passes bring it to 1,000,002, so the loop ends with 8,523
    // types and 2,840 events.
    for (int i = 0; approx < 1'000'000; ++i) {
        switch (i % 4) {
            case 0:
                types.push_back(json::Object{{"t", "int"}, {"d", json::Array{0, i % 64}}});
                approx += 22;
                break;
            // The braces give the local array its own scope; without them the jumps to the later
            // labels would cross its initialisation, which does not compile.
            case 1: {
                json::Array members;
                for (int k = 0; k < 4; ++k) {
                    members.push_back(json::Object{
                        {"name", "m_member" + std::to_string(k)}, {"typeid", i % 300}, {"tag", k}});
                }
                types.push_back(json::Object{{"t", "struct"}, {"d", std::move(members)}});
                approx += 190;
                break;
            }
            case 2:
                types.push_back(json::Object{
                    {"t", "choice"},
                    {"d", json::Array{json::Array{0, 2},
                                      json::Array{json::Object{{"tag", 0}, {"name", "m_a"}, {"typeid", 3}},
                                                  json::Object{{"tag", 1}, {"name", "m_b"}, {"typeid", 4}}}}}});
                approx += 110;
                break;
            default:
                // Events go to an array of their own, so only three of every four passes add a
                // type.
                events.push_back(json::Array{i % 120, i % 300, "NNet.Game.SEvent" + std::to_string(i)});
                approx += 30;
        }
    }
    json::Value doc = json::Object{{"build", 96477},
                                   {"typeinfos", std::move(types)},
                                   {"game_event_types", std::move(events)},
                                   {"game_eventid_typeid", 0}};
    return json::write(doc);
}

// Builds 2,500 records from the counter alone, so each run measures the same text.
std::string records_document() {
    json::Array records;
    for (int i = 0; records.size() < 2500; ++i) {
        // The counter is widened to 128 bits before the first multiplication, so the fingerprint
        // does not wrap at 64 bits: from the second record on it needs about 80 bits or more.
        // Every third record, starting with the first, has a null map name.
        records.push_back(json::Object{
            {"id", 1000 + i},
            {"file_name", "Infernal Shrines (" + std::to_string(i) + ").StormReplay"},
            {"file_hash", std::string(64, 'a' + static_cast<char>(i % 6))},
            {"fingerprint", json::Value(static_cast<json::uint128>(i) * 0x9E3779B97F4A7C15ULL * 0x10001ULL)},
            {"tarvix_status", json::Object{{"type", "Error"}, {"message", "Server said: \"bad\"\nretry later \xc3\xa9"}}},
            {"map_name", i % 3 == 0 ? json::Value() : json::Value("Braxis Holdout")},
            {"game_length_secs", 600 + i % 900},
            {"ratio", i * 0.37},
            {"player_winner", i % 2 == 0},
            {"uploaded_at", "2026-12-17T00:00:00.123Z"},
        });
    }
    return json::write(json::Value(std::move(records)));
}

// The tree is destroyed at the end of each pass, inside the timed loop, so the figure covers
// freeing it as well as parsing.
void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        json::Value v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses once before the loop, so only writing is timed.
void write(benchmark::State& state, const std::string& text, bool pretty) {
    const json::Value v = json::parse(text);
    for (auto _ : state) {
        std::string out = pretty ? json::write_pretty(v) : json::write(v);
        benchmark::DoNotOptimize(out);
    }
    // The rate counts the bytes of the compact source text even when the output is indented, so
    // the pretty and compact figures for one document relate to the same amount of data.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Built on the first call and kept until exit. The benchmarks pass it as an argument, so it is
// ready before their timed loop begins.
const std::string& types() {
    static const std::string text = types_document();
    return text;
}
const std::string& records() {
    static const std::string text = records_document();
    return text;
}

void BM_ParseTypes(benchmark::State& state) { parse(state, types()); }
void BM_ParseRecords(benchmark::State& state) { parse(state, records()); }
void BM_WriteTypes(benchmark::State& state) { write(state, types(), false); }
void BM_WriteRecords(benchmark::State& state) { write(state, records(), false); }
void BM_WritePrettyRecords(benchmark::State& state) { write(state, records(), true); }

BENCHMARK(BM_ParseTypes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteTypes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePrettyRecords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
