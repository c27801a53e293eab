// Replays with one section replaced by the fuzzer's bytes: the summaries and the match record
// either succeed or fail with a ParseError, never otherwise. The first input byte picks the
// section; a short real sample replay supplies the header and every other section. The sample is
// cut down where that keeps its use: its tracker stream to the closing score-result event (the
// match record still finds its scoreboard and goes on to the lobby parties and the ban attributes)
// and its lobby file to the player records, so that no run decodes a whole match's events.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive_writer.hpp"
#include "qirn_replay/mpq.hpp"
#include "qirn_replay/replay.hpp"
#include "replay_parser/lobby.hpp"
#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/save.hpp"
#include "replay_samples.hpp"

namespace rp = tarvix_uploader_lib::replay_parser;
namespace qt = qirn_replay::testing;

namespace {

constexpr const char* kSections[] = {"replay.details", "replay.initData", "replay.tracker.events",
                                     "replay.attributes.events", "replay.server.battlelobby"};

/// The sample replay's header and sections, the base of every fuzzed replay.
struct Sample {
    std::optional<qt::Bytes> user_data;
    std::map<std::string, qt::Bytes> files;
};

// Whether the stream decodes to its end as score-result events only (at least one).
bool only_score_results(std::span<const std::uint8_t> stream, const qirn_replay::ProtocolData& protocol) {
    constexpr std::string_view kScoreResult = "NNet.Replay.Tracker.SScoreResultEvent";
    qirn_replay::EventStream events = qirn_replay::new_event_stream(qt::Bytes(stream.begin(), stream.end()), protocol,
                                                                    qirn_replay::EventKind::Tracker);
    bool any = false;
    try {
        while (auto event = events.next_event()) {
            const qirn_replay::DecodedValue* name = event->find("_event");
            const qirn_replay::ValueBytes* text = name != nullptr ? name->as_bytes() : nullptr;
            if (text == nullptr ||
                std::string_view(reinterpret_cast<const char*>(text->data()), text->size()) != kScoreResult) {
                return false;
            }
            any = true;
        }
    } catch (const qirn_replay::ReplayError&) {
        return false;
    }
    return any;
}

// The last events of a tracker stream from the latest start that decodes as score results only.
// Events carry no length, so the start is found by trying each offset from the end; the whole
// stream stays when none is found.
qt::Bytes score_result_tail(const qt::Bytes& stream, const qirn_replay::ProtocolData& protocol) {
    for (std::size_t from = stream.size(); from-- > 0;) {
        const auto tail = std::span(stream).subspan(from);
        if (only_score_results(tail, protocol)) return qt::Bytes(tail.begin(), tail.end());
    }
    return stream;
}

// The lobby file from just before its first player's BattleTag on (the player records sit at its
// end); the whole file stays unless the cut file gives the same players.
qt::Bytes player_records_tail(const qt::Bytes& lobby) {
    const std::vector<rp::LobbyPlayer> players = rp::parse_battlelobby(lobby).players;
    if (players.empty()) return lobby;
    const std::string& first = players.front().battletag;
    const auto at = std::search(lobby.begin(), lobby.end(), first.begin(), first.end());
    const auto from = std::max<std::ptrdiff_t>(at - lobby.begin() - 64, 0);
    qt::Bytes tail(lobby.begin() + from, lobby.end());
    return rp::parse_battlelobby(tail).players == players ? tail : lobby;
}

const Sample& sample() {
    static const Sample s = [] {
        const qirn_replay::Replay replay = qirn_replay::open_replay(
            qt::read_bytes(std::filesystem::path(TARVIX_REPLAY_DIR) / "AIDragonShire1_75589.StormReplay"));
        const qirn_replay::Archive& a = replay.archive();
        Sample out;
        out.user_data = a.user_data;
        for (const char* name : kSections) {
            if (auto bytes = qirn_replay::read_file(a, name)) out.files[name] = std::move(*bytes);
        }
        qt::Bytes& tracker = out.files.at("replay.tracker.events");
        tracker = score_result_tail(tracker, replay.build_protocol());
        qt::Bytes& lobby = out.files.at("replay.server.battlelobby");
        lobby = player_records_tail(lobby);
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
    // The summaries read only the header, the details and the init data: with any other section
    // fuzzed they would repeat the same work on every run.
    if (replaced == "replay.details" || replaced == "replay.initData") {
        try {
            (void)rp::parse_replay_summary(replay, "fuzz.StormReplay");
        } catch (const rp::ParseError&) {
        }
        try {
            (void)rp::parse_save_summary(replay);
        } catch (const rp::ParseError&) {
        }
    }
    // The match record reads every section (the lobby slots of the whole init data included).
    try {
        (void)rp::parse_replay_for_validation(replay, "fuzz.StormReplay");
    } catch (const rp::ParseError&) {
    }
    // The raw input as a whole file too: the archive reader and the summary's first steps.
    try {
        (void)rp::parse_replay_summary(qt::Bytes(data, data + size), "raw");
    } catch (const rp::ParseError&) {
    }
    return 0;
}
