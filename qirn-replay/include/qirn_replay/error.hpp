#pragma once
/// Errors of the replay archive library. Every failing call throws one of these two exception
/// types; callers that only need a message use `what()`, callers that branch use `kind()`.
///
///     try { auto archive = qirn_replay::open_archive(bytes); }
///     catch (const qirn_replay::MpqError& e) { log(e.what()); }

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace qirn_replay {

/// A failure to open an MPQ archive or to read a file out of it.
class MpqError : public std::exception {
public:
    enum class Kind : std::uint8_t { InvalidArchive, Unsupported, Decompress };

    MpqError(Kind kind, std::string text);

    [[nodiscard]] static MpqError invalid_archive(std::string text);
    [[nodiscard]] static MpqError unsupported(std::string text);
    [[nodiscard]] static MpqError decompress(std::string text);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The carried text, without the case's prefix.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    /// The display form, e.g. "invalid MPQ archive: bad magic".
    [[nodiscard]] const char* what() const noexcept override { return display_.c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return display_; }
    /// The debug form, e.g. `InvalidArchive("bad magic")`.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const MpqError& a, const MpqError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    Kind kind_;
    std::string text_;
    std::string display_;
};

/// A failure of any decoding step of the library: bit reading, typed decoding, attribute events
/// and replay access. An archive failure met on the way is carried whole (`Kind::Mpq`).
class ReplayError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        CorruptData,
        TruncatedData,
        UnsupportedBuild,
        Mpq,
        MissingSection,
        InvalidVersion,
    };

    [[nodiscard]] static ReplayError corrupt_data(std::string text);
    [[nodiscard]] static ReplayError truncated_data(std::string text);
    [[nodiscard]] static ReplayError unsupported_build(std::uint32_t build);
    [[nodiscard]] static ReplayError mpq(MpqError error);
    [[nodiscard]] static ReplayError missing_section(std::string section);
    [[nodiscard]] static ReplayError invalid_version(std::string text);

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    /// The carried text of CorruptData, TruncatedData, MissingSection and InvalidVersion; for
    /// UnsupportedBuild the build in decimal; for Mpq the archive error's display form.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    /// The build of an UnsupportedBuild error.
    [[nodiscard]] std::optional<std::uint32_t> build() const noexcept { return build_; }
    /// The archive error of an Mpq error.
    [[nodiscard]] const std::optional<MpqError>& mpq_error() const noexcept { return mpq_; }

    /// The same error with `prefix` put before the carried text (CorruptData and TruncatedData
    /// only; other kinds come back unchanged). Used to name the typeids that led to a failure.
    [[nodiscard]] ReplayError with_prefix(std::string_view prefix) const;

    [[nodiscard]] const char* what() const noexcept override { return display_.c_str(); }
    [[nodiscard]] const std::string& message() const noexcept { return display_; }
    /// The debug form, e.g. `TruncatedData("read_bits(8) at used=3")`, `UnsupportedBuild(12)`,
    /// `Mpq(InvalidArchive("bad magic"))`.
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const ReplayError& a, const ReplayError& b) {
        return a.kind_ == b.kind_ && a.display_ == b.display_;
    }

private:
    ReplayError(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string display_;
    std::optional<std::uint32_t> build_;
    std::optional<MpqError> mpq_;
};

}  // namespace qirn_replay
