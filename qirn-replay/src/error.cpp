/*
 * Builds the two error types of the library, each holding a kind, its bare text and a display
 * sentence composed at construction. The named factories choose the kind, and an MPQ error can be
 * wrapped in a replay error that keeps the original. with_prefix lets the decoder add context as
 * an error passes outwards, while debug writes the kind's name with its payload in parentheses.
 */
#include "qirn_replay/error.hpp"

#include <utility>

#include "json/debug_text.hpp"

namespace qirn_replay {
namespace {

std::string_view mpq_prefix(MpqError::Kind kind) {
    switch (kind) {
    case MpqError::Kind::InvalidArchive: return "invalid MPQ archive: ";
    case MpqError::Kind::Unsupported: return "unsupported MPQ feature: ";
    case MpqError::Kind::Decompress: return "MPQ decompression failed: ";
    }
    // Reached only if `kind` holds a value outside the enumeration.
    return "";
}

std::string_view mpq_name(MpqError::Kind kind) {
    switch (kind) {
    case MpqError::Kind::InvalidArchive: return "InvalidArchive";
    case MpqError::Kind::Unsupported: return "Unsupported";
    case MpqError::Kind::Decompress: return "Decompress";
    }
    return "";
}

std::string_view replay_name(ReplayError::Kind kind) {
    switch (kind) {
    case ReplayError::Kind::CorruptData: return "CorruptData";
    case ReplayError::Kind::TruncatedData: return "TruncatedData";
    case ReplayError::Kind::UnsupportedBuild: return "UnsupportedBuild";
    case ReplayError::Kind::Mpq: return "Mpq";
    case ReplayError::Kind::MissingSection: return "MissingSection";
    case ReplayError::Kind::InvalidVersion: return "InvalidVersion";
    }
    return "";
}

std::string replay_display(ReplayError::Kind kind, const std::string& text) {
    switch (kind) {
    case ReplayError::Kind::CorruptData: return "corrupted protocol data: " + text;
    case ReplayError::Kind::TruncatedData: return "truncated protocol data: " + text;
    case ReplayError::Kind::UnsupportedBuild:
        // Here `text` is the build number in decimal digits, as set by unsupported_build.
        return "unsupported base build " + text + ": no embedded protocol covers it";
    case ReplayError::Kind::Mpq: return "MPQ: " + text;
    case ReplayError::Kind::MissingSection: return "replay section " + text + " is missing";
    case ReplayError::Kind::InvalidVersion: return "invalid version data: " + text;
    }
    return text;
}

}  // namespace

// The display is made from the member text_, because the parameter has already been moved from.
// This needs text_ to be declared before display_ in the class, since members are initialized in
// declaration order.
MpqError::MpqError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(std::string(mpq_prefix(kind)) + text_) {}

MpqError MpqError::invalid_archive(std::string text) { return {Kind::InvalidArchive, std::move(text)}; }
MpqError MpqError::unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }
MpqError MpqError::decompress(std::string text) { return {Kind::Decompress, std::move(text)}; }

std::string MpqError::debug() const {
    std::string out(mpq_name(kind_));
    out.push_back('(');
    json::append_debug_quoted(out, text_);
    out.push_back(')');
    return out;
}

ReplayError::ReplayError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(replay_display(kind_, text_)) {}

ReplayError ReplayError::corrupt_data(std::string text) { return {Kind::CorruptData, std::move(text)}; }
ReplayError ReplayError::truncated_data(std::string text) { return {Kind::TruncatedData, std::move(text)}; }
ReplayError ReplayError::missing_section(std::string section) {
    return {Kind::MissingSection, std::move(section)};
}
ReplayError ReplayError::invalid_version(std::string text) { return {Kind::InvalidVersion, std::move(text)}; }

ReplayError ReplayError::unsupported_build(std::uint32_t build) {
    ReplayError e{Kind::UnsupportedBuild, std::to_string(build)};
    // Kept as a number beside its decimal text, so it need not be parsed back.
    e.build_ = build;
    return e;
}

ReplayError ReplayError::mpq(MpqError error) {
    // The message has to be taken before `error` is moved into mpq_ on the next line.
    ReplayError e{Kind::Mpq, error.message()};
    e.mpq_ = std::move(error);
    return e;
}

ReplayError ReplayError::with_prefix(std::string_view prefix) const {
    // The other kinds return unchanged: their text is a build number, a section name or the like,
    // and an error rebuilt from kind and text alone would lose build_ and mpq_.
    if (kind_ != Kind::CorruptData && kind_ != Kind::TruncatedData) {
        return *this;
    }
    std::string text;
    text.reserve(prefix.size() + text_.size());
    text.append(prefix).append(text_);
    // Goes through the constructor so that the display is composed again around the longer text:
    // "(typeid 5) " before "unknown choice tag" shows as "corrupted protocol data: (typeid 5)
    // unknown choice tag".
    return {kind_, std::move(text)};
}

std::string ReplayError::debug() const {
    std::string out(replay_name(kind_));
    out.push_back('(');
    switch (kind_) {
    // The build is a number, so it appears without quotes, as in UnsupportedBuild(123).
    case Kind::UnsupportedBuild: out += text_; break;
    // Nests the wrapped error's own debug form, giving Mpq(Unsupported("...")). It depends on mpq_
    // being set for every error of this kind, which the mpq factory does.
    case Kind::Mpq: out += mpq_->debug(); break;
    default: json::append_debug_quoted(out, text_); break;
    }
    out.push_back(')');
    return out;
}

}  // namespace qirn_replay
