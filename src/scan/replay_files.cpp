#include "scan/replay_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <system_error>
#include <utility>

#include "ledger/path_key.hpp"
#include "logging.hpp"
#include "pipeline/replay_file.hpp"
#include "util/file_time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::scan";

std::int64_t nanos_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool is_storm_replay_name(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    return util::equals_ignore_ascii_case(name.substr(dot + 1), "StormReplay");
}

bool is_storm_replay(const fs::path& path) { return is_storm_replay_name(path.filename().native()); }

ScanFile scan_file_of(const fs::path& path) {
    const std::optional<pipeline::FileMeta> meta = pipeline::file_meta(path);
    return meta ? ScanFile{path, meta->size, meta->modified_ms} : ScanFile{path, 0, 0};
}

bool is_filesystem_root(const fs::path& folder) {
    if (folder.empty()) return true;
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::absolute(folder, ec), ec);
    if (ec) resolved = folder;
    return !resolved.has_relative_path();
}

/// One folder being listed, with the level of its entries (the root's entries are level 1).
struct ReplayWalk::OpenFolder {
    DIR* dir = nullptr;
    std::string path;
    int level = 1;
};

ReplayWalk::ReplayWalk(const fs::path& folder, std::uint64_t entry_limit, int max_depth)
    : remaining_(entry_limit), max_depth_(max_depth) {
    // The folder itself is the walk's first entry.
    if (remaining_ == 0) return;
    --remaining_;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode)) {
        if (is_storm_replay(folder)) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            root_file_ = Entry{nanos_of(st), ScanFile{folder, size, util::modified_ms(st)}};
        }
        return;
    }
    (void)enter(-1, folder.native(), folder.native(), 1);
}

ReplayWalk::~ReplayWalk() {
    for (OpenFolder& f : open_) ::closedir(f.dir);
}

bool ReplayWalk::enter(int parent_fd, const std::string& name, std::string path, int level) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (parent_fd < 0 ? 0 : O_NOFOLLOW);
    const int fd = parent_fd < 0 ? ::open(name.c_str(), flags) : ::openat(parent_fd, name.c_str(), flags);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    open_.push_back(OpenFolder{dir, std::move(path), level});
    return true;
}

std::optional<ReplayWalk::Entry> ReplayWalk::next_replay_entry() {
    if (root_file_) return std::exchange(root_file_, std::nullopt);
    while (remaining_ > 0 && !open_.empty()) {
        OpenFolder& folder = open_.back();
        errno = 0;
        const dirent* entry = ::readdir(folder.dir);
        if (entry == nullptr) {
            // The end of this folder's listing, or an error reading it: either way it is done.
            ::closedir(folder.dir);
            open_.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        --remaining_;
        const int dir_fd = ::dirfd(folder.dir);
        unsigned char type = entry->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type == DT_DIR) {
            // A folder at the deepest level is listed but not entered; one that cannot be opened is
            // passed over.
            const bool deeper = folder.level < max_depth_;
            if (deeper || observer_) {
                std::string path = folder.path + "/" + std::string(name);
                if (observer_) observer_(path, false);
                if (deeper) (void)enter(dir_fd, entry->d_name, std::move(path), folder.level + 1);
            }
            continue;
        }
        if (type == DT_LNK && observer_) observer_(folder.path + "/" + std::string(name), true);
        if (type != DT_REG) continue;  // links, devices, FIFOs and sockets are never replays
        if (!is_storm_replay_name(name)) continue;
        std::string path = folder.path;
        path += '/';
        path += name;
        Entry e{0, ScanFile{fs::path(std::move(path)), 0, 0}, folder.level};
        if (have_stat || ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            e.file.size = static_cast<std::uint64_t>(st.st_size);
            e.file.modified_ms = util::modified_ms(st);
            e.sort_key = nanos_of(st);
        }
        return e;
    }
    return std::nullopt;
}

bool ReplayWalk::cut_short() {
    if (root_file_) return false;
    // Anything still unlisted in a folder the walk had opened: one more entry is enough to know.
    while (!open_.empty()) {
        const dirent* entry = ::readdir(open_.back().dir);
        if (entry == nullptr) {
            ::closedir(open_.back().dir);
            open_.pop_back();
            continue;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") return true;
    }
    return false;
}

namespace {

/// The real path of the folder `path` reaches (links followed); none when it reaches no folder.
std::optional<fs::path> real_folder(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) return std::nullopt;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

/// The game's "Accounts" folder behind `link` by its name, as its real path; none when there is
/// none (or the link leads nowhere).
std::optional<fs::path> accounts_behind_link(const fs::path& link) {
    const fs::path name = link.filename();
    return real_folder(name == "Accounts"             ? link
                       : name == "Heroes of the Storm" ? link / "Accounts"
                                                       : link / "Heroes of the Storm" / "Accounts");
}

/// The folder behind `link` when it is a Wine user's Documents link (drive_c/users/<user>/Documents
/// or "My Documents" leading to the home folder's Documents): the game makes its folder behind
/// it on its first run, out of reach of a walk of the prefix. A link that leads nowhere yet (the
/// home folder has no Documents so far) names the folder it will lead to, made absolute, which
/// the game or Wine makes later: a walk of the prefix would not see that either. None for any
/// other link, or one that leads to something that is no folder.
std::optional<NearerReplayFolder> wine_documents_behind_link(const fs::path& link) {
    const fs::path name = link.filename();
    if (name != "Documents" && name != "My Documents") return std::nullopt;
    if (link.parent_path().parent_path().filename() != "users") return std::nullopt;
    if (auto real = real_folder(link)) return NearerReplayFolder{std::move(*real), true, false};
    std::error_code ec;
    // Something is there (a file), or the link cannot be resolved at all (a loop): no folder.
    if (fs::exists(link, ec) || ec) return std::nullopt;
    const fs::path target = fs::read_symlink(link, ec);
    if (ec || target.empty()) return std::nullopt;
    fs::path named = fs::weakly_canonical(target.is_absolute() ? target : link.parent_path() / target, ec);
    if (ec) return std::nullopt;
    return NearerReplayFolder{std::move(named), true, true};
}

}  // namespace

std::optional<NearerReplayFolder> nearer_replay_folder(const fs::path& folder) {
    if (is_filesystem_root(folder)) return std::nullopt;
    ReplayWalk walk(folder, kWalkEntryLimit, kReachProbeDepth);
    // Only noted here; a link is looked behind once the walk has found nothing nearer.
    bool accounts_seen = false;
    std::vector<fs::path> links;
    walk.observe_folders([&](const std::string& path, bool link) {
        if (link) {
            if (links.size() < kMaxLinksLookedBehind) links.emplace_back(path);
        } else if (!accounts_seen && fs::path(path).filename() == "Accounts") {
            accounts_seen = true;
        }
    });
    std::optional<fs::path> beyond;
    while (auto entry = walk.next_replay_entry()) {
        if (entry->level <= kWalkMaxDepth) return std::nullopt;  // the walks and the watcher find this one
        if (!beyond) beyond = std::move(entry->file.path);
    }
    if (walk.cut_short()) return std::nullopt;
    if (beyond) {
        // The game keeps each account's replays under "Accounts"; that folder takes them all in.
        for (fs::path up = beyond->parent_path(); up.has_relative_path() && up != folder; up = up.parent_path()) {
            if (up.filename() == "Accounts") return NearerReplayFolder{up, false};
        }
        return NearerReplayFolder{beyond->parent_path(), false};
    }
    // A folder the game made here, even an empty one, is where its replays will come.
    if (accounts_seen) return std::nullopt;
    for (const fs::path& link : links) {
        if (auto real = accounts_behind_link(link)) return NearerReplayFolder{std::move(*real), true};
    }
    for (const fs::path& link : links) {
        if (auto documents = wine_documents_behind_link(link)) return documents;
    }
    return std::nullopt;
}

std::vector<ScanFile> collect_replay_files(const fs::path& folder) {
    if (is_filesystem_root(folder)) {
        logging::warn(kLogTarget, "Refusing to walk filesystem root {}", folder.string());
        return {};
    }
    ReplayWalk walk(folder);
    std::vector<ReplayWalk::Entry> entries;
    while (auto entry = walk.next_replay_entry()) entries.push_back(std::move(*entry));
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ReplayWalk::Entry& a, const ReplayWalk::Entry& b) { return a.sort_key < b.sort_key; });
    std::vector<ScanFile> files;
    files.reserve(entries.size());
    for (auto& e : entries) files.push_back(std::move(e.file));
    return files;
}

KnownSplit count_known_files_on_disk(const ledger::Ledger& ledger, std::vector<ScanFile> files) {
    // Asked in slices of one read transaction each, so that a huge folder does not hold up an
    // upload's record for long.
    constexpr std::size_t kSlice = 16384;
    KnownSplit split;
    split.remaining.reserve(files.size());
    std::vector<ledger::KnownFileEntry> entries;
    for (std::size_t start = 0; start < files.size(); start += kSlice) {
        const std::size_t end = std::min(files.size(), start + kSlice);
        entries.clear();
        for (std::size_t i = start; i < end; ++i) {
            entries.push_back({ledger::path_key(files[i].path), files[i].size, files[i].modified_ms});
        }
        // A file with a size or time of 0 is always Unknown: it stays.
        const auto states = ledger.known_file_states(entries);
        for (std::size_t i = start; i < end; ++i) {
            switch (states[i - start]) {
                case ledger::KnownFileState::Settled: ++split.settled; break;
                case ledger::KnownFileState::Skipped: ++split.skipped; break;
                case ledger::KnownFileState::Unknown: split.remaining.push_back(std::move(files[i])); break;
            }
        }
    }
    return split;
}

bool has_unhandled_replay_files(const fs::path& folder, const state::AccountFolderSelection& selection,
                                const ledger::Ledger& ledger, std::chrono::sys_seconds now) {
    const std::vector<ScanFile> files = state::retain_selected_toon_files(collect_replay_files(folder), selection);
    return std::any_of(files.begin(), files.end(), [&](const ScanFile& f) {
        if (f.size == 0 || f.modified_ms == 0) return true;
        return !ledger.has_pending_retry(ledger::path_key(f.path), f.size, f.modified_ms, now);
    });
}

std::vector<ScanFile> collect_selected_replay_files(const fs::path& folder,
                                                    const state::AccountFolderSelection& selection) {
    return state::retain_selected_toon_files(collect_replay_files(folder), selection);
}

std::optional<ScanFile> newest_replay_file(const fs::path& folder) {
    std::vector<ScanFile> files = collect_replay_files(folder);
    std::optional<ScanFile> newest;
    for (ScanFile& f : files) {
        if (!newest || f.modified_ms >= newest->modified_ms) newest = std::move(f);
    }
    return newest;
}

}  // namespace tarvix_uploader_lib::scan
