// The reader: one pass over the text, strict RFC 8259, with the error texts and positions users
// of the program already know from its earlier versions.
//
// Position rule: an error found on a character that was only looked at reports that character's
// 1-based column (offset = its index + 1, at most the text's length); an error found after
// consuming input reports the offset just past what was consumed.

#include <json/json.hpp>
#include <json/utf8.hpp>

#include <bit>
#include <cstring>
#include <iterator>
#include <new>

namespace json {
namespace {

// Containers may nest 127 deep; opening the 128th fails.
constexpr int kDepthBudget = 128;

static_assert(std::endian::native == std::endian::little, "the string scan loads words little-endian");

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

/// Marks (high bit of the byte) the bytes among eight, loaded little-endian, that stop the fast
/// scan of string content: `"`, `\`, control characters and non-ASCII bytes. Borrows can mark a
/// byte above a marked one, never below, so the lowest mark is always exact.
inline std::uint64_t string_special_mask(std::uint64_t w) {
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t found = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                ((w - kOnes * 0x20) & ~w) | w;
    return found & kHighs;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace detail {

/// One document's reader. Every failure throws a located Error.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text), s_(text.data()), n_(text.size()) {}

    Value document() {
        int c = skip_whitespace();
        if (c < 0) fail_peeked("EOF while parsing a value");
        Value v = value(c);
        if (skip_whitespace() >= 0) fail_peeked("trailing characters");
        return v;
    }

private:
    [[noreturn]] void fail_at(const char* message, std::size_t offset) const {
        Error e(message, offset);
        e.locate(text_);
        throw e;
    }
    /// Failure on the character at i_, which was looked at but not consumed.
    [[noreturn]] void fail_peeked(const char* message) const {
        fail_at(message, i_ < n_ ? i_ + 1 : n_);
    }
    /// Failure after consuming input up to i_.
    [[noreturn]] void fail_consumed(const char* message) const { fail_at(message, i_); }

    int skip_whitespace() {
        while (i_ < n_) {
            const char c = s_[i_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++i_;
        }
        return -1;
    }

    /// Reads the value starting with the character c at i_.
    Value value(int c) {
        if (c == '[') return array();
        if (c == '{') return object();
        Value v;
        scalar(c, v);
        return v;
    }

    /// Reads the scalar starting with the character c at i_ into `out`, a null value.
    void scalar(int c, Value& out) {
        const std::size_t begin = i_;
        switch (c) {
            case 'n': literal("null"); break;
            case 't':
                literal("true");
                out.kind_ = Value::Kind::Bool;
                out.bool_ = true;
                break;
            case 'f':
                literal("false");
                out.kind_ = Value::Kind::Bool;
                break;
            case '"':
                ++i_;
                new (&out.text_) std::string();
                out.kind_ = Value::Kind::String;
                string(out.text_);
                break;
            default:
                if (c != '-' && !is_digit(static_cast<char>(c))) fail_peeked("expected value");
                number();
                new (&out.text_) std::string(s_ + begin, i_ - begin);
                out.kind_ = Value::Kind::Number;
        }
        out.begin_ = begin;
        out.end_ = i_;
    }

    void literal(const char* word) {
        ++i_;
        for (const char* p = word + 1; *p != '\0'; ++p) {
            if (i_ >= n_) fail_consumed("EOF while parsing a value");
            if (s_[i_++] != *p) fail_consumed("expected ident");
        }
    }

    /// Moves i_ past the number starting at i_.
    void number() {
        if (s_[i_] == '-') ++i_;
        if (i_ >= n_) fail_consumed("invalid number");
        const char first = s_[i_++];
        if (first == '0') {
            if (i_ < n_ && is_digit(s_[i_])) fail_peeked("invalid number");
        } else if (is_digit(first)) {
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
        } else {
            fail_consumed("invalid number");
        }
        if (i_ < n_ && s_[i_] == '.') {
            ++i_;
            const std::size_t digits = i_;
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
            if (i_ == digits) {
                if (i_ < n_) fail_peeked("invalid number");
                fail_peeked("EOF while parsing a value");
            }
        }
        if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (i_ >= n_) fail_consumed("invalid number");
            if (!is_digit(s_[i_++])) fail_consumed("invalid number");
            while (i_ < n_ && is_digit(s_[i_])) ++i_;
        }
    }

    /// Advances i_ to the next byte that is not plain ASCII string content, or to the end.
    void scan_plain_bytes() {
        while (n_ - i_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s_ + i_, 8);
            if (const std::uint64_t mask = string_special_mask(w); mask != 0) {
                i_ += static_cast<std::size_t>(std::countr_zero(mask)) / 8;
                return;
            }
            i_ += 8;
        }
        while (i_ < n_) {
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
            ++i_;
        }
    }

    /// Reads string content into `out` (empty); i_ is just past the opening quote and ends just
    /// past the closing one.
    void string(std::string& out) {
        std::size_t start = i_;
        bool malformed_utf8 = false;
        for (;;) {
            scan_plain_bytes();
            if (i_ >= n_) fail_at("EOF while parsing a string", n_);
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                if (out.empty()) {
                    out.assign(s_ + start, i_ - start);
                } else {
                    out.append(s_ + start, i_ - start);
                }
                ++i_;
                // Malformed UTF-8 is reported once the whole string has been read.
                if (malformed_utf8) fail_consumed("invalid unicode code point");
                return;
            }
            if (c == '\\') {
                out.append(s_ + start, i_ - start);
                ++i_;
                escape(out);
                start = i_;
            } else if (c < 0x20) {
                ++i_;
                fail_consumed("control character (\\u0000-\\u001F) found while parsing a string");
            } else {
                const std::size_t len =
                    utf8_sequence(reinterpret_cast<const unsigned char*>(s_ + i_), n_ - i_);
                if (len == 0) {
                    malformed_utf8 = true;
                    ++i_;
                } else {
                    i_ += len;
                }
            }
        }
    }

    void escape(std::string& out) {
        if (i_ >= n_) fail_at("EOF while parsing a string", n_);
        switch (s_[i_++]) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': unicode_escape(out); break;
            default: fail_consumed("invalid escape");
        }
    }

    std::uint32_t hex4() {
        if (n_ - i_ < 4) {
            i_ = n_;
            fail_consumed("EOF while parsing a string");
        }
        std::uint32_t n = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
            ok = ok && h >= 0;
            n = (n << 4) | static_cast<std::uint32_t>(h & 0xF);
        }
        i_ += 4;
        if (!ok) fail_consumed("invalid escape");
        return n;
    }

    void unicode_escape(std::string& out) {
        const std::uint32_t n = hex4();
        if (n >= 0xDC00 && n <= 0xDFFF) fail_consumed("lone leading surrogate in hex escape");
        if (n < 0xD800 || n > 0xDBFF) {
            append_utf8(out, n);
            return;
        }
        // A leading surrogate must be followed by an escaped trailing one.
        for (const char expected : {'\\', 'u'}) {
            if (i_ >= n_) fail_at("EOF while parsing a string", n_);
            if (s_[i_++] != expected) fail_consumed("unexpected end of hex escape");
        }
        const std::uint32_t n2 = hex4();
        if (n2 < 0xDC00 || n2 > 0xDFFF) fail_consumed("lone leading surrogate in hex escape");
        append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    }

    void enter() {
        if (--depth_budget_ == 0) fail_peeked("recursion limit exceeded");
    }

    Value array() {
        const std::size_t begin = i_;
        enter();
        ++i_;
        const std::size_t mark = value_stack_.size();
        for (bool first = true;; first = false) {
            int c = skip_whitespace();
            if (c == ']') break;
            if (c == ',' && !first) {
                ++i_;
                c = skip_whitespace();
            } else if (c < 0) {
                fail_peeked("EOF while parsing a list");
            } else if (!first) {
                fail_peeked("expected `,` or `]`");
            }
            if (c == ']') fail_peeked("trailing comma");
            if (c < 0) fail_peeked("EOF while parsing a value");
            if (c == '[' || c == '{') {
                value_stack_.push_back(c == '[' ? array() : object());
            } else {
                scalar(c, value_stack_.emplace_back());
            }
        }
        ++i_;
        ++depth_budget_;
        const auto first_item = value_stack_.begin() + static_cast<std::ptrdiff_t>(mark);
        Array items(std::make_move_iterator(first_item), std::make_move_iterator(value_stack_.end()));
        value_stack_.erase(first_item, value_stack_.end());
        Value v(std::move(items));
        v.set_source(begin, i_);
        return v;
    }

    Value object() {
        const std::size_t begin = i_;
        enter();
        ++i_;
        const std::size_t mark = member_stack_.size();
        for (bool first = true;; first = false) {
            int c = skip_whitespace();
            if (c == '}') break;
            if (c == ',' && !first) {
                ++i_;
                c = skip_whitespace();
            } else if (c < 0) {
                fail_peeked("EOF while parsing an object");
            } else if (!first) {
                fail_peeked("expected `,` or `}`");
            }
            if (c != '"') {
                if (c == '}') fail_peeked("trailing comma");
                if (c < 0) fail_peeked("EOF while parsing a value");
                fail_peeked("key must be a string");
            }
            ++i_;
            // The member is built in its slot; a nested container may grow the stack, so the
            // slot is found again by index after reading one.
            const std::size_t slot = member_stack_.size();
            string(member_stack_.emplace_back(std::string(), Value()).key);
            c = skip_whitespace();
            member_stack_[slot].key_end = i_;
            if (c != ':') {
                if (c < 0) fail_peeked("EOF while parsing an object");
                fail_peeked("expected `:`");
            }
            ++i_;
            c = skip_whitespace();
            if (c < 0) fail_peeked("EOF while parsing a value");
            if (c == '[' || c == '{') {
                Value nested = c == '[' ? array() : object();
                member_stack_[slot].value = std::move(nested);
            } else {
                scalar(c, member_stack_[slot].value);
            }
        }
        ++i_;
        ++depth_budget_;
        Object obj;
        const auto first_member = member_stack_.begin() + static_cast<std::ptrdiff_t>(mark);
        obj.members().assign(std::make_move_iterator(first_member),
                             std::make_move_iterator(member_stack_.end()));
        member_stack_.erase(first_member, member_stack_.end());
        Value v(std::move(obj));
        v.set_source(begin, i_);
        return v;
    }

    std::string_view text_;
    const char* s_;
    std::size_t n_;
    std::size_t i_ = 0;
    int depth_budget_ = kDepthBudget;
    // Elements and members of the containers being read, collected here so each container is
    // allocated once at its exact size.
    std::vector<Value> value_stack_;
    std::vector<Member> member_stack_;
};

}  // namespace detail

Value parse(std::string_view text) { return detail::Parser(text).document(); }

}  // namespace json
