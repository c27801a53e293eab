// Opens an archive from the input bytes and decodes every section and event stream it has: with
// the replay's own protocol when the header names one, else with a protocol picked by the input's
// last byte, so that the decoders of every era see hostile data. Any outcome but a crash, a hang
// or an unbounded allocation is fine; errors are expected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "qirn_replay/attributes.hpp"
#include "qirn_replay/mpq.hpp"
#include "qirn_replay/registry.hpp"
#include "qirn_replay/replay.hpp"

using namespace qirn_replay;

namespace {

void drain(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, EventKind kind) {
    EventStream stream = new_event_stream(std::move(bytes), protocol, kind);
    try {
        while (stream.next_event()) {
        }
    } catch (const ReplayError&) {
    }
}

std::optional<std::vector<std::uint8_t>> section(const Archive& archive, std::string_view name) {
    try {
        return read_file(archive, name);
    } catch (const MpqError&) {
        return std::nullopt;
    }
}

template <class F>
void tolerate(F&& decode) {
    try {
        decode();
    } catch (const ReplayError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);
    const ProtocolData* protocol = nullptr;
    try {
        const Replay replay = open_replay(bytes);
        protocol = &replay.build_protocol();
        tolerate([&] { (void)replay.header(); });
        tolerate([&] { (void)replay.details(); });
        tolerate([&] { (void)replay.init_data(); });
        tolerate([&] { (void)replay.attributes(); });
        tolerate([&] {
            EventStream stream = replay.tracker_events();
            while (stream.next_event()) {
            }
        });
    } catch (const ReplayError&) {
    }

    Archive archive;
    try {
        archive = open_archive(bytes);
    } catch (const MpqError&) {
        return 0;
    }
    if (protocol == nullptr) {
        static const std::vector<std::uint32_t> builds = embedded_builds();
        protocol = protocol_for_build(builds[size == 0 ? 0 : data[size - 1] % builds.size()]);
        tolerate([&] { (void)decode_header(archive, *protocol); });
    }
    const auto types = type_table(*protocol);
    for (const char* name : {"replay.details", "save.details"}) {
        if (auto s = section(archive, name)) {
            tolerate([&] { (void)new_versioned_decoder(std::move(*s), types).decode_value(protocol->game_details_typeid); });
        }
    }
    for (const char* name : {"replay.initData", "save.initData"}) {
        if (auto s = section(archive, name)) {
            tolerate([&] { (void)new_bitpacked_decoder(std::move(*s), types).decode_value(protocol->replay_initdata_typeid); });
        }
    }
    if (auto s = section(archive, "replay.attributes.events")) {
        tolerate([&] { (void)decode_attributes_events(std::move(*s)); });
    }
    if (auto s = section(archive, "replay.tracker.events")) drain(std::move(*s), *protocol, EventKind::Tracker);
    if (auto s = section(archive, "replay.game.events")) drain(std::move(*s), *protocol, EventKind::Game);
    if (auto s = section(archive, "replay.message.events")) drain(std::move(*s), *protocol, EventKind::Message);
    for (const char* name : {"replay.server.battlelobby", "(listfile)", "(attributes)"}) {
        (void)section(archive, name);
    }
    return 0;
}
