/*
 * Finds leftover staging folders by name, inspects each completely and deletes it only if
 * everything in it passes. Each matching directory goes through two passes: the first lists and
 * tests the files without touching them, the second unlinks them and removes the folder. One
 * problem ends the work on that folder but not the run, which goes on with the next entry. The
 * counters are the only result handed back.
 */
#include "desktop/update_cleanup.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/errno_text.hpp"
#include "logging.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";
// Kept in lower case because it is searched for in a lower-cased copy of the name; the suffixes
// below are compared in the same way.
constexpr std::string_view kMarker = "-updater-";
constexpr std::string_view kAllowedSuffixes[] = {".bin", ".sig"};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::chrono::system_clock::time_point modified(const struct stat& st) {
    using namespace std::chrono;
    return system_clock::time_point{duration_cast<system_clock::duration>(seconds{st.st_mtim.tv_sec} +
                                                                          nanoseconds{st.st_mtim.tv_nsec})};
}

/// Younger than `min_age` at `now`, or modified in the future.
bool too_young(const struct stat& st, std::chrono::milliseconds min_age, std::chrono::system_clock::time_point now) {
    // Comes first so that a zero age also accepts files with a modification time in the future.
    if (min_age.count() == 0) return false;
    const auto t = modified(st);
    // An age of exactly `min_age` is old enough: with one hour, 59 minutes is too young and 60
    // minutes is not.
    return t > now || now - t < min_age;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

/// The next entry other than "." and ".."; nullptr at the end or on an error (errno set then).
dirent* next_entry(DIR* dir) {
    while (true) {
        // readdir returns null both at the end and on an error and leaves errno alone at the end,
        // so only a cleared errno tells the two apart.
        errno = 0;
        dirent* e = ::readdir(dir);
        if (e == nullptr) return nullptr;
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") return e;
    }
}

// Only Clean leads to deletion. TooYoung and Failed each raise their counter; Unexpected leaves
// the folder alone and is not counted.
enum class Outcome { Clean, Unexpected, TooYoung, Failed };

}  // namespace

bool is_updater_folder_name(std::string_view name, std::string_view product) {
    // The length test also guards the read of the character after the product name.
    if (product.empty() || name.size() <= product.size() ||
        !util::equals_ignore_ascii_case(name.substr(0, product.size()), product) || name[product.size()] != '-') {
        return false;
    }
    const std::string rest = util::ascii_lower(name.substr(product.size() + 1));
    // Lower-casing ASCII keeps the length, so this offset is valid in the original text too. For
    // product "app" and name "app-1.2.0-updater-ab12" the rest is "1.2.0-updater-ab12", the marker
    // is at 5, the version is "1.2.0" and the suffix "ab12".
    const std::size_t marker = rest.find(kMarker);
    if (marker == std::string::npos) return false;
    const std::string_view original = name.substr(product.size() + 1);
    const std::string_view version = original.substr(0, marker);
    const std::string_view suffix = original.substr(marker + kMarker.size());
    if (version.empty() || version[0] < '0' || version[0] > '9' || version.find('.') == std::string_view::npos) {
        return false;
    }
    for (char c : version) {
        if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '+') return false;
    }
    if (suffix.empty() || suffix.size() > 16) return false;
    for (char c : suffix) {
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

UpdaterCleanupCounts cleanup_updater_temp_dirs(const std::filesystem::path& folder, std::string_view product,
                                               std::chrono::milliseconds min_age,
                                               std::chrono::system_clock::time_point now) {
    UpdaterCleanupCounts counts;
    DirHandle top(::opendir(folder.c_str()));
    // A folder that is missing or cannot be opened gives all zeros; `failed` counts staging
    // folders only.
    if (!top) return counts;
    while (dirent* entry = next_entry(top.get())) {
        const std::string name = entry->d_name;
        if (!util::is_valid_utf8(name) || !is_updater_folder_name(name, product)) continue;
        const std::filesystem::path dir = folder / name;
        struct stat st {};
        // Not following links: a link named like a staging folder is never entered.
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Adding or removing an entry renews a folder's modification time, so this also holds back
        // a folder that is just being filled.
        if (too_young(st, min_age, now)) {
            ++counts.too_young;
            continue;
        }
        DirHandle inner(::opendir(dir.c_str()));
        if (!inner) {
            ++counts.failed;
            continue;
        }
        // An empty folder stays Clean and is removed with zero bytes.
        Outcome outcome = Outcome::Clean;
        std::vector<std::pair<std::filesystem::path, std::uint64_t>> files;
        while (true) {
            dirent* e = next_entry(inner.get());
            if (e == nullptr) {
                if (errno != 0) outcome = Outcome::Failed;
                break;
            }
            const std::string file_name = e->d_name;
            if (!util::is_valid_utf8(file_name)) {
                outcome = Outcome::Unexpected;
                break;
            }
            const std::filesystem::path file = dir / file_name;
            struct stat fst {};
            if (::lstat(file.c_str(), &fst) != 0) {
                outcome = Outcome::Failed;
                break;
            }
            // lstat does not follow links, so a symbolic link is refused here just like a
            // subfolder.
            if (!S_ISREG(fst.st_mode)) {
                outcome = Outcome::Unexpected;
                break;
            }
            const std::string lower = util::ascii_lower(file_name);
            bool allowed = false;
            for (std::string_view suffix : kAllowedSuffixes) allowed = allowed || lower.ends_with(suffix);
            if (!allowed) {
                outcome = Outcome::Unexpected;
                break;
            }
            // The first file that fails a test decides the outcome, so a folder with both a young
            // and an unexpected file is counted or not depending on the order of the listing.
            if (too_young(fst, min_age, now)) {
                outcome = Outcome::TooYoung;
                break;
            }
            files.emplace_back(file, static_cast<std::uint64_t>(fst.st_size));
        }
        // The listing is closed before anything is deleted.
        inner.reset();
        if (outcome == Outcome::Unexpected) continue;
        if (outcome == Outcome::TooYoung) {
            ++counts.too_young;
            continue;
        }
        if (outcome == Outcome::Failed) {
            ++counts.failed;
            continue;
        }
        std::uint64_t bytes = 0;
        bool removed_all = true;
        for (const auto& [file, size] : files) {
            // Files removed before a failure stay removed. The folder then counts as failed and
            // its bytes are left out.
            if (::unlink(file.c_str()) != 0) {
                logging::debug(kTarget, "Could not remove leftover updater file {}: {}", file.string(), errno_text(errno));
                removed_all = false;
                break;
            }
            // Stops at the maximum instead of wrapping around to a small number.
            bytes = bytes > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                                : bytes + size;
        }
        if (!removed_all) {
            ++counts.failed;
            continue;
        }
        // rmdir removes only an empty directory, so a file that arrived after the listing makes
        // this fail and is kept.
        if (::rmdir(dir.c_str()) != 0) {
            logging::debug(kTarget, "Could not remove leftover updater dir {}: {}", dir.string(), errno_text(errno));
            ++counts.failed;
            continue;
        }
        // Counted only once the folder itself is gone, so `bytes` covers completely removed
        // folders alone.
        ++counts.removed;
        counts.bytes = counts.bytes > std::numeric_limits<std::uint64_t>::max() - bytes
                           ? std::numeric_limits<std::uint64_t>::max()
                           : counts.bytes + bytes;
    }
    return counts;
}

}  // namespace tarvix_uploader_lib::desktop
