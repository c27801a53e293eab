/*
 * Sorts desktop paths by whether they are valid UTF-8, then turns the result into what the page
 * gets: dialog_answer shapes the reply to the file dialog, and unusable_paths_payload the event
 * that names the rest.
 */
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

DialogAnswer dialog_answer(std::vector<std::string> chosen, bool multiple) {
    PagePaths split = split_page_paths(std::move(chosen));
    DialogAnswer out;
    out.unusable_names = std::move(split.unusable_names);
    if (multiple) {
        // The array is stored even when it stays empty, so a dialog for several files answers []
        // and not null.
        json::Array paths;
        for (std::string& path : split.usable) paths.emplace_back(std::move(path));
        out.answer = std::move(paths);
    } else if (!split.usable.empty()) {
        out.answer = json::Value(std::move(split.usable.front()));
    }
    return out;
}

}  // namespace tarvix_uploader_lib::window
