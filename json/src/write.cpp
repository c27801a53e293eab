// The writers: compact and two-space indented, members in order, numbers as their stored text.

#include <json/json.hpp>

#include <array>

namespace json {
namespace {

/// What each byte becomes inside a quoted string: 0 verbatim, 'u' as \u00XX, else `\` + that char.
constexpr std::array<char, 256> make_escape_table() {
    // Zero-filled, so bytes not set below pass through as they are, among them DEL and all bytes
    // of multi-byte UTF-8.
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
    // These must follow the loop, which has already marked the same control characters with 'u'.
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The cast matters where char is signed: byte 0xC3 would otherwise be a negative index.
        const char e = kEscape[static_cast<unsigned char>(s[i])];
        if (e == 0) continue;
        // Copies the whole run of plain bytes since the last escape in one go.
        out.append(s.data() + start, i - start);
        out.push_back('\\');
        out.push_back(e);
        if (e == 'u') {
            const auto c = static_cast<unsigned char>(s[i]);
            out.append("00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

// Walks the value tree by recursion: value() hands containers to array() and object(), which call
// value() for their children. level_ counts the open containers and only shows in the pretty form.
class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

    void value(const Value& v) {
        switch (v.kind()) {
            case Value::Kind::Null: out_.append("null"); break;
            case Value::Kind::Bool: out_.append(v.as_bool() ? "true" : "false"); break;
            case Value::Kind::Number: out_.append(v.number()); break;
            case Value::Kind::String: append_quoted(out_, v.string()); break;
            case Value::Kind::Array: array(v.array()); break;
            case Value::Kind::Object: object(v.object()); break;
        }
    }

private:
    void array(const Array& items) {
        out_.push_back('[');
        // An empty array skips the line breaks, so it stays [] in the pretty form too.
        if (!items.empty()) {
            ++level_;
            bool first = true;
            for (const Value& item : items) {
                separator(first);
                value(item);
            }
            // Lowered before the closing line break, so the bracket lines up with the line that
            // opened it.
            --level_;
            close_line();
        }
        out_.push_back(']');
    }

    void object(const Object& obj) {
        out_.push_back('{');
        if (!obj.empty()) {
            ++level_;
            bool first = true;
            for (const Member& m : obj) {
                separator(first);
                append_quoted(out_, m.key);
                out_.append(pretty_ ? ": " : ":");
                value(m.value);
            }
            --level_;
            close_line();
        }
        out_.push_back('}');
    }

    // Runs before each item and not after it, so no comma can follow the last one.
    void separator(bool& first) {
        if (!first) out_.push_back(',');
        first = false;
        if (pretty_) newline();
    }

    void close_line() {
        if (pretty_) newline();
    }

    void newline() {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(level_) * 2, ' ');
    }

    // Only a reference: the string must outlive the writer.
    std::string& out_;
    bool pretty_;
    int level_ = 0;
};

}  // namespace

std::string write(const Value& value) {
    std::string out;
    Writer(out, false).value(value);
    return out;
}

std::string write_pretty(const Value& value) {
    std::string out;
    Writer(out, true).value(value);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    // Room for the two quotes; escapes may still make the string grow.
    out.reserve(s.size() + 2);
    append_quoted(out, s);
    return out;
}

}  // namespace json
