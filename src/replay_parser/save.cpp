/*
 * Reads a saved game's archive and reduces it to a map name, a game mode and a list of players.
 * parse_save_summary opens the archive, lets choose_protocol pick the type tables, decodes the
 * details and the init data with them and passes both as JSON to summarize_save. Unusable details
 * end in a ParseError, while unusable init data becomes null. read_save_summary_file runs the same
 * path from disk and turns a ParseError into an empty result.
 */
#include "replay_parser/save.hpp"

#include <limits>

#include "qirn_replay/decoder.hpp"
#include "qirn_replay/mpq.hpp"
#include "qirn_replay/registry.hpp"
#include "qirn_replay/replay.hpp"
#include "replay_parser/file_bytes.hpp"
#include "replay_parser/json_fields.hpp"
#include "replay_parser/maps.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

constexpr std::uint64_t kComputerControl = 3;

// The protocol of the header's base build, or the newest one when the header does not tell.
const qirn_replay::ProtocolData* choose_protocol(const qirn_replay::Archive& archive,
                                                 const qirn_replay::ProtocolData* newest) {
    if (!archive.user_data) return newest;
    try {
        // The build is not known until the header is decoded, so the newest protocol reads it
        // first.
        const qirn_replay::DecodedValue header = qirn_replay::decode_header(archive, *newest);
        const qirn_replay::DecodedValue* version = header.find("m_version");
        const qirn_replay::DecodedValue* build = version != nullptr ? version->find("m_baseBuild") : nullptr;
        const qirn_replay::int128* n = build != nullptr ? build->as_int() : nullptr;
        // Checked before the cast: 4'294'967'296 would otherwise shrink to build 0.
        if (n == nullptr || *n < 0 || *n > std::numeric_limits<std::uint32_t>::max()) return newest;
        if (const auto* own = qirn_replay::protocol_for_build(static_cast<std::uint32_t>(*n))) return own;
    } catch (const qirn_replay::ReplayError&) {
        // An unusable header leaves the newest protocol in place.
    }
    return newest;
}

// The first of the named archive files that exists; a read failure is passed on.
std::optional<std::vector<std::uint8_t>> first_file(const qirn_replay::Archive& archive, std::string_view first,
                                                    std::string_view second) {
    // second is tried only when first is absent; an error in reading first is thrown without
    // looking at second.
    if (auto bytes = qirn_replay::read_file(archive, first)) return bytes;
    return qirn_replay::read_file(archive, second);
}

json::Value read_init_data(const qirn_replay::Archive& archive, const qirn_replay::ProtocolData& protocol) {
    std::optional<std::vector<std::uint8_t>> bytes;
    // Unlike in first_file, a read error here also leads on to the replay's name, since init data
    // is optional.
    try {
        bytes = qirn_replay::read_file(archive, "save.initData");
    } catch (const qirn_replay::MpqError&) {
    }
    if (!bytes) {
        try {
            bytes = qirn_replay::read_file(archive, "replay.initData");
        } catch (const qirn_replay::MpqError&) {
        }
    }
    if (!bytes) return json::Value();
    try {
        // Init data is read with the bit-packed decoder, while parse_save_summary reads the
        // details with the versioned one; the two cannot be swapped.
        qirn_replay::Decoder decoder =
            qirn_replay::new_bitpacked_decoder(std::move(*bytes), qirn_replay::type_table(protocol));
        return prune_init_data(decoder.decode_value(protocol.replay_initdata_typeid));
    } catch (const qirn_replay::ReplayError&) {
        return json::Value();
    }
}

// Control value 3 decides at once. Otherwise a player counts as AI when it has no account, or the
// account's id is missing or 0: control 2 with id 0 gives true.
bool is_ai_player(const json::Value& entry) {
    if (fields::unsigned_member(entry, "m_control") == kComputerControl) return true;
    const json::Value* account = fields::account_of(entry);
    if (account == nullptr) return true;
    const auto id = fields::signed_member(*account, "m_id");
    return !id || *id == 0;
}

}  // namespace

ParseError missing_details_error() {
    return ParseError::bad_details("Archive does not contain save.details or replay.details");
}

SaveSummary parse_save_summary(std::vector<std::uint8_t> bytes) {
    std::optional<qirn_replay::Archive> archive;
    try {
        archive.emplace(qirn_replay::open_archive(std::move(bytes)));
    } catch (const qirn_replay::MpqError& e) {
        throw ParseError::bad_archive(e.what());
    }
    const qirn_replay::ProtocolData* newest = qirn_replay::protocol_for_build(std::numeric_limits<std::uint32_t>::max());
    if (newest == nullptr) throw ParseError::bad_header("no embedded protocol");
    // choose_protocol returns newest or another non-null protocol, so the check above covers this
    // dereference.
    const qirn_replay::ProtocolData& protocol = *choose_protocol(*archive, newest);

    std::optional<std::vector<std::uint8_t>> details_bytes;
    try {
        details_bytes = first_file(*archive, "save.details", "replay.details");
    } catch (const qirn_replay::MpqError& e) {
        throw ParseError::bad_details(e.what());
    }
    // An absent file gives an empty optional rather than an MpqError, so it needs its own check.
    if (!details_bytes) throw missing_details_error();
    json::Value details;
    try {
        qirn_replay::Decoder decoder =
            qirn_replay::new_versioned_decoder(std::move(*details_bytes), qirn_replay::type_table(protocol));
        details = qirn_replay::value_to_json(decoder.decode_value(protocol.game_details_typeid));
    } catch (const qirn_replay::ReplayError& e) {
        throw ParseError::bad_details(e.what());
    }
    return summarize_save(details, read_init_data(*archive, protocol));
}

SaveSummary summarize_save(const json::Value& details, const json::Value& init_data) {
    SaveSummary summary;
    const std::string title = fields::repaired_text(details, "m_title");
    summary.map_name = canonical_map_name(title);
    // No file name is known here, so the title is the only candidate for the mode lookup.
    const std::vector<std::string> candidates = {title};
    summary.game_mode = game_mode_from_amm_id(init_data, candidates);

    if (const json::Array* players = fields::player_list(details)) {
        for (const json::Value& entry : *players) {
            SavePlayer p;
            p.name = fields::repaired_text(entry, "m_name");
            p.hero = fields::repaired_text(entry, "m_hero");
            // Only slots with neither name nor hero are skipped, so a named player without an
            // account stays in the list, marked as AI.
            if (p.name.empty() && p.hero.empty()) continue;
            p.team = fields::low8(fields::unsigned_member(entry, "m_teamId").value_or(0));
            p.is_ai = is_ai_player(entry);
            summary.players.push_back(std::move(p));
        }
    }
    return summary;
}

std::optional<SaveSummary> read_save_summary_file(const std::filesystem::path& path) {
    auto read = read_file_bytes(path);
    if (!read) return std::nullopt;
    try {
        return parse_save_summary(std::move(read).value());
    } catch (const ParseError&) {
        // Only ParseError is caught; other exceptions reach the caller.
        return std::nullopt;
    }
}

}  // namespace tarvix_uploader_lib::replay_parser
