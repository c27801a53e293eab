// Any input either fails with a located error or reads into a value that writes back to text
// reading into the same value, compact and indented alike.
#include <json/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::Value v;
    try {
        v = json::parse(text);
    } catch (const json::Error& e) {
        if (!e.has_position()) std::abort();
        return 0;
    }
    const std::string compact = json::write(v);
    if (!(json::parse(compact) == v)) std::abort();
    if (json::write(json::parse(json::write_pretty(v))) != compact) std::abort();
    return 0;
}
