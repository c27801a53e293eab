// Replays with one section replaced by the fuzzer's bytes: the summary and the match record either
// succeed or fail with a ParseError, never otherwise. The first input byte picks the section; a
// short real sample replay supplies the header and every other section.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "qirn_replay/mpq.hpp"
#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/save.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;
namespace qt = qirn_replay::testing;

namespace {

constexpr const char* kSections[] = {"replay.details", "replay.initData", "replay.tracker.events",
                                     "replay.attributes.events", "replay.server.battlelobby"};

struct Sample {
    std::optional<qt::Bytes> user_data;
    std::map<std::string, qt::Bytes> files;
};

const Sample& sample() {
    static const Sample s = [] {
        std::ifstream in(std::filesystem::path(TARVIX_REPLAY_DIR) / "AIDragonShire1_75589.StormReplay", std::ios::binary);
        const qirn_replay::Archive a =
            qirn_replay::open_archive(qt::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        Sample out;
        out.user_data = a.user_data;
        for (const char* name : kSections) {
            if (auto bytes = qirn_replay::read_file(a, name)) out.files[name] = std::move(*bytes);
        }
        return out;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Sample& s = sample();
    const std::string replaced = kSections[data[0] % std::size(kSections)];
    qt::TestArchive archive;
    archive.user_data = s.user_data;
    for (const auto& [name, bytes] : s.files) {
        archive.files.push_back(qt::file(name, name == replaced ? qt::Bytes(data + 1, data + size) : bytes));
    }
    const qt::Bytes replay = qt::write_archive(archive);
    try {
        (void)rp::parse_replay_summary(replay, "fuzz.StormReplay");
    } catch (const rp::ParseError&) {
    }
    // The match record reads the whole tracker stream: only worth its time when the fuzzed bytes
    // are one of the sections it adds to the summary's.
    if (replaced == "replay.tracker.events" || replaced == "replay.attributes.events" ||
        replaced == "replay.server.battlelobby") {
        try {
            (void)rp::parse_replay_for_validation(replay, "fuzz.StormReplay");
        } catch (const rp::ParseError&) {
        }
    }
    try {
        (void)rp::parse_save_summary(replay);
    } catch (const rp::ParseError&) {
    }
    // The raw input as a whole file too: the archive reader and the summary's first steps.
    try {
        (void)rp::parse_replay_summary(qt::Bytes(data, data + size), "raw");
    } catch (const rp::ParseError&) {
    }
    return 0;
}
