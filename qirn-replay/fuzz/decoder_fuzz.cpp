// Feeds hostile bytes straight to the typed decoders (both wire forms, every section type of a
// protocol picked by the input) and to the protocol document reader. Any outcome but a crash, a
// hang or an unbounded allocation is fine; errors are expected.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "qirn_replay/decoder.hpp"
#include "qirn_replay/registry.hpp"

using namespace qirn_replay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0];
    const std::uint8_t era = data[1];
    std::vector<std::uint8_t> bytes(data + 2, data + size);

    if (mode % 4 == 3) {
        try {
            const ProtocolData p = parse_protocol_json(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            // A document's types, however odd, must only ever decode to values or errors.
            Decoder dec = new_bitpacked_decoder(bytes, clone_type_infos(p));
            for (std::uint32_t id = 0; id < p.typeinfos.size() && id < 64; ++id) (void)dec.decode_value(id);
        } catch (const json::Error&) {
        } catch (const ReplayError&) {
        }
        return 0;
    }

    static const std::vector<std::uint32_t> builds = embedded_builds();
    const ProtocolData& p = *protocol_for_build(builds[era % builds.size()]);
    const std::uint32_t type_ids[] = {p.replay_header_typeid, p.game_details_typeid, p.replay_initdata_typeid,
                                      p.svaruint32_typeid,   p.replay_userid_typeid, static_cast<std::uint32_t>(era)};
    const std::uint32_t type_id = type_ids[(mode / 4) % 6];
    Decoder dec = mode % 4 == 0 ? new_bitpacked_decoder(std::move(bytes), type_table(p))
                                : new_versioned_decoder(std::move(bytes), type_table(p));
    try {
        if (mode % 4 == 2) {
            while (!dec.reader().at_end()) dec.skip_versioned_instance();
        } else {
            // Values that take no bits would repeat forever; stop when one did not advance.
            std::uint64_t before = 0;
            do {
                before = dec.reader().used_bits();
                (void)dec.decode_value(type_id);
            } while (!dec.reader().at_end() && dec.reader().used_bits() != before);
        }
    } catch (const ReplayError&) {
    }
    return 0;
}
