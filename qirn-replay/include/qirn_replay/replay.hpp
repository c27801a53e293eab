#pragma once
/// Entry point for replay files: opens a `.StormReplay` held in memory, finds the game build that
/// wrote it and the protocol for that build, and decodes its sections on demand.
///
///     qirn_replay::Replay replay = qirn_replay::open_replay(std::move(bytes));
///     DecodedValue details = replay.details();
///     auto events = replay.tracker_events();
///     while (auto event = events.next_event()) { ... }
///
/// Failures throw `ReplayError`; archive failures arrive as its `Mpq` case. Nothing is cached:
/// every accessor reads and decodes its section again.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "qirn_replay/decoder.hpp"
#include "qirn_replay/error.hpp"
#include "qirn_replay/mpq.hpp"
#include "qirn_replay/protocol.hpp"
#include "qirn_replay/value.hpp"

namespace qirn_replay {

/// Which of the replay's three event streams an `EventStream` reads; selects the event-id type,
/// the event list, the wire form and whether a user id precedes each event.
enum class EventKind : std::uint8_t { Game = 0, Message = 1, Tracker = 2 };

/// The lazy iterator over one event file: each `next_event` decodes one event. Owns its bytes and
/// its decoder and refers only to the protocol record, which must outlive it (the embedded
/// records live as long as the program), so it does not depend on the `Replay` that made it.
/// Advanced by one caller at a time.
class EventStream {
public:
    /// A stream over an event file's bytes. Never fails; errors surface event by event.
    EventStream(std::vector<std::uint8_t> bytes, const ProtocolData& protocol, EventKind kind);

    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;
    EventStream(EventStream&&) noexcept = default;
    EventStream& operator=(EventStream&&) noexcept = default;
    ~EventStream() = default;

    /// The next event: a `Struct` of the body's members followed by "_event", "_eventid",
    /// "_gameloop", "_userid" (game and message streams only) and "_bits". nullopt once no unread
    /// data remains, and on every call after that. A failed event throws `ReplayError` and ends
    /// the stream: every later call gives nullopt (the reader would stand inside the failed event).
    [[nodiscard]] std::optional<DecodedValue> next_event();

    /// The running game loop: the sum of the deltas read so far.
    [[nodiscard]] int128 gameloop() const noexcept { return gameloop_; }
    [[nodiscard]] bool finished() const noexcept { return finished_; }

private:
    [[nodiscard]] const EventTypeEntry* find_event_type(std::uint32_t event_id) const noexcept;
    /// Decodes the event at the reader's position (there is unread data).
    [[nodiscard]] DecodedValue decode_event();

    const std::vector<EventTypeEntry>* event_types_;
    /// Row index by event id for the ids the list holds (first row wins), -1 for none.
    std::vector<std::int32_t> row_by_id_;
    int128 gameloop_ = 0;
    Decoder event_decoder_;
    std::uint32_t delta_typeid_;
    std::uint32_t userid_typeid_;
    std::uint32_t eventid_typeid_;
    bool has_userid_;
    bool finished_ = false;
};

/// An opened replay: its archive, the protocol of its base build and that build. Immutable; every
/// accessor may be called any number of times, in any order, from one thread at a time or from
/// several (nothing is shared but the read-only archive and protocol).
class Replay {
public:
    Replay(Archive archive, const ProtocolData& protocol, std::uint32_t base_build) noexcept
        : archive_(std::move(archive)), build_protocol_(&protocol), base_build_(base_build) {}

    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
    Replay(Replay&&) noexcept = default;
    Replay& operator=(Replay&&) noexcept = default;
    ~Replay() = default;

    /// The replay header (the archive's user data), decoded with the build's own protocol.
    [[nodiscard]] DecodedValue header() const;
    /// "replay.details", versioned.
    [[nodiscard]] DecodedValue details() const;
    /// "replay.initData", bit-packed.
    [[nodiscard]] DecodedValue init_data() const;
    /// "replay.attributes.events".
    [[nodiscard]] DecodedValue attributes() const;
    /// "replay.tracker.events" as a lazy stream.
    [[nodiscard]] EventStream tracker_events() const;

    [[nodiscard]] const Archive& archive() const noexcept { return archive_; }
    [[nodiscard]] const ProtocolData& build_protocol() const noexcept { return *build_protocol_; }
    [[nodiscard]] std::uint32_t base_build() const noexcept { return base_build_; }

private:
    [[nodiscard]] std::vector<std::uint8_t> section(std::string_view name) const;

    Archive archive_;
    const ProtocolData* build_protocol_;
    std::uint32_t base_build_;
};

/// Opens a replay file from its bytes (taking ownership): the archive, then the header decoded
/// with the newest embedded protocol to learn m_version.m_baseBuild, then that build's protocol.
[[nodiscard]] Replay open_replay(std::vector<std::uint8_t> bytes);
/// The same over a share of bytes that others (an upload of the same file) keep reading.
[[nodiscard]] Replay open_replay(SharedBytes bytes);

/// The archive's user data decoded as `protocol`'s replay header.
[[nodiscard]] DecodedValue decode_header(const Archive& archive, const ProtocolData& protocol);

/// A stream over an event file (same as the `EventStream` constructor).
[[nodiscard]] EventStream new_event_stream(std::vector<std::uint8_t> bytes, const ProtocolData& protocol,
                                           EventKind kind);

}  // namespace qirn_replay
