// Settings files of any content: reading the keys never fails, whatever is read writes back and
// reads again as the same value, and a window-bounds record is either refused or within range.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "settings/settings.hpp"
#include "state/window_bounds.hpp"

namespace settings = tarvix_uploader_lib::settings;
namespace state = tarvix_uploader_lib::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    json::Value value;
    try {
        value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::Error&) {
        return 0;
    }
    // The lenient reading of the file's keys, and the file written back.
    const json::Object& entries = std::as_const(value).object();  // empty for anything else
    const settings::StoredSettings stored = settings::settings_from_store(entries);
    json::Object rewritten = entries;
    settings::write_settings_keys(rewritten, stored.settings);
    if (settings::settings_from_store(rewritten).settings != stored.settings) std::abort();
    // The strict reader of set_config, and its round trip through the JSON form.
    try {
        const auto strict = json::from_value<settings::Settings>(value);
        settings::Settings again;
        settings::read_json(settings::to_json(strict), again);
        if (again != strict) std::abort();
    } catch (const json::Error&) {
    }
    if (const json::Value* bounds = value.find("window_bounds")) {
        try {
            const auto b = json::from_value<state::SavedWindowBounds>(*bounds);
            if (json::from_value<state::SavedWindowBounds>(state::to_json(b)) != b) std::abort();
        } catch (const json::Error&) {
        }
    }
    return 0;
}
