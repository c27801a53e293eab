// Test-only: fills a ledger file with N listed history rows through the ledger's own batch write,
// for the browser test that pages through a large history.
//   tarvix_ledger_fill <ledger file> <rows> [--every-outcome]
// Row i is "Replay <i, five digits>.StormReplay", one second newer than row i-1 (so the newest,
// shown first, is the last one written); every tenth is a duplicate, the rest were uploaded. Maps
// and heroes cycle through four and five names. With --every-outcome the rows take the four
// outcomes of the history's tabs in turn (uploaded, duplicate, skipped, failed), so that every tab
// counts a quarter of them.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"

namespace {

using namespace tarvix_uploader_lib;

constexpr int kBatch = 10'000;

std::string padded(int i, std::size_t width) {
    std::string s = std::to_string(i);
    return std::string(s.size() < width ? width - s.size() : 0, '0') + s;
}

model::UploadStatus status_of(int i, bool every_outcome) {
    if (!every_outcome) return i % 10 == 0 ? model::UploadStatus::duplicate() : model::UploadStatus::success("ok");
    switch (i % 4) {
        case 0: return model::UploadStatus::success("ok");
        case 1: return model::UploadStatus::duplicate();
        case 2: return model::UploadStatus::skipped(model::SkipReason::OldPatch);
        default: return model::UploadStatus::rejected("Filled failure");
    }
}

std::vector<ledger::BatchItem> make_batch(int first, int count, bool every_outcome) {
    static const char* kMaps[] = {"Cursed Hollow", "Sky Temple", "Towers of Doom", "Braxis Holdout"};
    static const char* kHeroes[] = {"Valla", "Jaina", "Muradin", "Abathur", "Li-Ming"};
    const util::SysTime t0{std::chrono::seconds{1'760'000'000}};
    std::vector<ledger::BatchItem> items;
    items.reserve(static_cast<std::size_t>(count));
    for (int i = first; i < first + count; ++i) {
        ledger::LedgerRecord r;
        r.uid = "fill-" + std::to_string(i);
        r.file_name = "Replay " + padded(i, 5) + ".StormReplay";
        r.file_hash = padded(i, 64);
        r.fingerprint = "fill-fp-" + std::to_string(i);
        r.status = status_of(i, every_outcome);
        r.map_name = kMaps[i % 4];
        r.player_hero = kHeroes[i % 5];
        r.player_winner = i % 2 == 0;
        r.game_length_secs = 600 + static_cast<std::uint32_t>(i % 900);
        r.game_type = "Storm League";
        r.major_patch = "2.55.4";
        r.listed = true;
        r.updated_at = t0 + std::chrono::seconds(i);
        items.push_back({std::move(r), std::nullopt});
    }
    return items;
}

}  // namespace

int main(int argc, char** argv) {
    const bool every_outcome = argc == 4 && std::string(argv[3]) == "--every-outcome";
    if (argc != 3 && !every_outcome) {
        std::fprintf(stderr, "usage: %s <ledger file> <rows> [--every-outcome]\n", argv[0]);
        return 2;
    }
    const int rows = std::atoi(argv[2]);
    if (rows <= 0) {
        std::fprintf(stderr, "rows must be a positive number, not \"%s\"\n", argv[2]);
        return 2;
    }
    auto opened = ledger::Ledger::open(std::filesystem::path(argv[1]));
    if (!opened.ok()) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], opened.error().c_str());
        return 1;
    }
    const auto& ledger = opened.value();
    for (int first = 0; first < rows; first += kBatch) {
        const auto items = make_batch(first, std::min(kBatch, rows - first), every_outcome);
        auto written = ledger->record_batch(items);
        if (!written.ok()) {
            std::fprintf(stderr, "batch at row %d failed: %s\n", first, written.error().c_str());
            return 1;
        }
    }
    std::printf("%d rows written to %s\n", rows, argv[1]);
    return 0;
}
