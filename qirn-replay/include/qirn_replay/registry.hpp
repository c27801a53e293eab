#pragma once
/// The protocol documents of every supported game build, compiled into the program, and the
/// question they answer: which document decodes a replay of build N (the greatest embedded build
/// not above N).
///
///     const ProtocolData* newest = qirn_replay::protocol_for_build(UINT32_MAX);
///     const ProtocolData* own = qirn_replay::protocol_for_build(base_build);   // null: too old
///
/// The embedded documents are read once, on the first lookup (concurrent first callers wait for
/// it), and then kept, unchanged, for the rest of the program. A build's record is completed on
/// its first lookup; lookups after that take no lock and allocate nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qirn_replay/decoder.hpp"
#include "qirn_replay/protocol.hpp"

namespace qirn_replay {

/// A protocol document compiled into the program was rejected: a defect of the build, not of any
/// input. `what()` is "invalid protocol data for build {}: {}". The operation that made the
/// first lookup is abandoned; the next lookup tries the whole initialisation again.
class ProtocolDataError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

/// One document of a protocol table: the build it is filed under and its text.
struct ProtocolDocument {
    std::uint32_t build = 0;
    std::string text;
};

/// Protocol records by build, each made once and kept unchanged. Builds whose documents differ
/// only in their build number share one reading of the text and one decoding table; the record of
/// such a build is a copy made on its first lookup, so the process only holds records of the
/// builds it has met. The embedded registry is one of these; tests build others from their own
/// documents.
class ProtocolRegistry {
public:
    /// Reads every document, in order (builds strictly ascending). Throws `ProtocolDataError`
    /// naming the first rejected document.
    [[nodiscard]] static ProtocolRegistry from_documents(std::span<const ProtocolDocument> documents);
    /// Reads the documents compiled into the program.
    [[nodiscard]] static ProtocolRegistry from_embedded();

    ProtocolRegistry(const ProtocolRegistry&) = delete;
    ProtocolRegistry& operator=(const ProtocolRegistry&) = delete;
    ProtocolRegistry(ProtocolRegistry&&) noexcept = default;
    ProtocolRegistry& operator=(ProtocolRegistry&&) noexcept = default;
    ~ProtocolRegistry() = default;

    /// The record of the greatest build not above `build`; null when every build is above it.
    /// Safe to call from any number of threads at once.
    [[nodiscard]] const ProtocolData* for_build(std::uint32_t build) const;
    /// The shared decoding table of a record of this registry; null for any other record.
    [[nodiscard]] std::shared_ptr<const TypeTable> type_table(const ProtocolData& protocol) const;
    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    /// The number of distinct document readings the records are made from.
    [[nodiscard]] std::size_t distinct_documents() const noexcept { return sources_.size(); }

private:
    /// One reading of a document text, with its decoding table and the entry that read it (whose
    /// record it is, as read).
    struct Source {
        std::unique_ptr<const ProtocolData> data;
        std::shared_ptr<const TypeTable> types;
        std::size_t owner = 0;
    };
    /// One build: which reading it comes from, and its record once it has been asked for.
    struct Entry {
        std::uint32_t build = 0;
        std::uint32_t source = 0;
        mutable std::once_flag made;
        mutable std::unique_ptr<const ProtocolData> copy;
        mutable const ProtocolData* record = nullptr;
    };

    ProtocolRegistry() = default;
    [[nodiscard]] const Entry* find(std::uint32_t build) const noexcept;
    [[nodiscard]] const ProtocolData& record_of(const Entry& entry) const;

    std::vector<Source> sources_;
    std::unique_ptr<Entry[]> entries_;
    std::size_t count_ = 0;
};

/// The embedded document of the greatest build not above `build`, or null when `build` is below
/// the oldest one. The record stays valid for the rest of the program; every lookup of a build
/// returns the same record. The first call reads the embedded documents (it throws
/// `ProtocolDataError` if one is rejected).
[[nodiscard]] const ProtocolData* protocol_for_build(std::uint32_t build);

/// A deep copy of a record's type list.
[[nodiscard]] std::vector<TypeInfo> clone_type_infos(const ProtocolData& protocol);

/// The decoding table of a record: the shared one, built once, for an embedded record; a new one
/// for any other.
[[nodiscard]] std::shared_ptr<const TypeTable> type_table(const ProtocolData& protocol);

/// The builds compiled into the program, ascending.
[[nodiscard]] std::vector<std::uint32_t> embedded_builds();
/// The embedded document text of exactly `build`, as it was given to the build.
[[nodiscard]] std::optional<std::string> embedded_document(std::uint32_t build);

}  // namespace qirn_replay
