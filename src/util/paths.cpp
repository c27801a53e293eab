/*
 * Rebuilds paths component by component into one lexical form and compares paths in that form.
 */
#include "util/paths.hpp"

#include <utility>

namespace tarvix_uploader_lib::util {

std::filesystem::path normal_path(const std::filesystem::path& path) {
    std::filesystem::path out;
    bool leading = true;
    for (const std::filesystem::path& part : path) {
        // Only the first component may be ".", so "./a" stays "./a" and differs from "a".
        const bool first = std::exchange(leading, false);
        // The empty element stands for a trailing separator.
        if (part.empty() || (!first && part == ".")) continue;
        out /= part;
    }
    return out;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return normal_path(a) == normal_path(b);
}

}  // namespace tarvix_uploader_lib::util
