// Any input either fails with a located error or reads into a value that writes back to text
// reading into the same value, compact and indented alike; typed reads of that value either
// succeed or fail with an error.
#include <json/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Probe {
    std::uint32_t id = 0;
    std::optional<std::string> name;
    std::vector<std::int64_t> list;
};

void read_json(const json::Value& v, Probe& p) {
    json::read_object(v, "struct Probe",
                      {json::field("id", p.id), json::field("name", p.name),
                       json::field("list", p.list, json::kDefault)},
                      json::ObjectForm{.allow_array = true, .sequence_defaults = true});
}

template <class T>
void try_read(const json::Value& v, std::string_view text) {
    try {
        (void)json::from_value<T>(v);
    } catch (json::Error& e) {
        e.locate(text);
        if (e.message().empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Reading straight from the text fails, if at all, with the library's own error.
    try {
        (void)json::from_str<Probe>(text);
    } catch (const json::Error&) {
    }

    json::Value v;
    try {
        v = json::parse(text);
    } catch (const json::Error& e) {
        if (!e.has_position() || e.offset() > size) std::abort();
        return 0;
    }
    const std::string compact = json::write(v);
    if (!(json::parse(compact) == v)) std::abort();
    if (json::write(json::parse(json::write_pretty(v))) != compact) std::abort();

    try_read<Probe>(v, text);
    try_read<std::vector<Probe>>(v, text);
    try_read<std::map<std::string, std::optional<double>>>(v, text);
    try_read<std::vector<json::uint128>>(v, text);
    try_read<std::vector<std::int8_t>>(v, text);
    return 0;
}
