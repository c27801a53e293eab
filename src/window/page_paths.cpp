#include "window/page_paths.hpp"

#include "util/unicode.hpp"

namespace tarvix_uploader_lib::window {

PagePaths split_page_paths(std::vector<std::string> paths) {
    PagePaths out;
    for (std::string& path : paths) {
        if (util::is_valid_utf8(path)) out.usable.push_back(std::move(path));
        else out.unusable_names.push_back(util::utf8_lossy(path));
    }
    return out;
}

json::Value unusable_paths_payload(const std::vector<std::string>& names) {
    json::Array list;
    for (const std::string& name : names) list.emplace_back(name);
    return json::Object{{"names", std::move(list)}};
}

}  // namespace tarvix_uploader_lib::window
