#include "lobby/lobby_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "util/fd.hpp"
#include "util/file_time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::lobby {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

/// An open directory stream; closes its own descriptor.
class DirStream {
public:
    explicit DirStream(DIR* dir) : dir_(dir) {}
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;
    ~DirStream() {
        if (dir_ != nullptr) ::closedir(dir_);
    }
    [[nodiscard]] DIR* get() const { return dir_; }

private:
    DIR* dir_;
};

enum class Kind { Directory, File };

/// How opening one entry below the watch folder went.
enum class Opened { Ok, Missing, Refused };

struct OwnedEntry {
    Opened outcome = Opened::Missing;
    util::UniqueFd fd;
    struct stat st {};
};

/// Opens `name` inside the folder `parent` without following a link in its place, and keeps it
/// only when it is of the wanted kind and belongs to this user. A link, or an entry of another
/// user, is Refused; anything else that fails is Missing. The test runs on the opened descriptor,
/// so the entry cannot be swapped between the test and its use.
OwnedEntry open_owned(int parent, const char* name, Kind kind) {
    OwnedEntry entry;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                      (kind == Kind::Directory ? O_DIRECTORY : O_NONBLOCK);
    util::UniqueFd fd(::openat(parent, name, flags));
    if (!fd.valid()) {
        // ELOOP: the name is a symbolic link. ENOTDIR with O_DIRECTORY may be a link too.
        struct stat link {};
        if (errno == ELOOP ||
            (::fstatat(parent, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))) {
            entry.outcome = Opened::Refused;
        }
        return entry;
    }
    if (::fstat(fd.get(), &entry.st) != 0) return entry;
    if (entry.st.st_uid != ::geteuid()) {
        entry.outcome = Opened::Refused;
        return entry;
    }
    const bool right_kind = kind == Kind::Directory ? S_ISDIR(entry.st.st_mode) : S_ISREG(entry.st.st_mode);
    if (!right_kind) return entry;
    entry.outcome = Opened::Ok;
    entry.fd = std::move(fd);
    return entry;
}

void note_refusal(LobbySearchRefusals* refusals, fs::path path) {
    if (refusals != nullptr) refusals->paths.push_back(std::move(path));
}

/// The watch folder itself: the base opened by its path (links followed; a prefix must be ours),
/// then every folder below it the safe way.
OwnedEntry open_watch_dir(const LobbyFolder& folder) {
    std::vector<fs::path> parts;
    for (const fs::path& part : folder.below) {
        if (part.empty() || part == "." || part == ".." || part == "/") return {};
        parts.push_back(part);
    }
    if (parts.empty()) return {};
    OwnedEntry current;
    current.fd = util::UniqueFd(::open(folder.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current.fd.valid() || ::fstat(current.fd.get(), &current.st) != 0) return {};
    if (folder.base_owned && current.st.st_uid != ::geteuid()) {
        current.outcome = Opened::Refused;
        current.fd.reset();
        return current;
    }
    current.outcome = Opened::Ok;
    for (std::size_t i = 0; i < parts.size() && current.outcome == Opened::Ok; ++i) {
        current = open_owned(current.fd.get(), parts[i].c_str(), Kind::Directory);
    }
    return current;
}

/// Opens `file`, which must lie below `watch_dir`, folder by folder from the watch folder down.
OwnedEntry open_below(const LobbyFolder& watch_dir, const fs::path& file) {
    const fs::path relative = file.lexically_relative(watch_dir.path());
    std::vector<fs::path> parts(relative.begin(), relative.end());
    if (parts.empty() || parts.size() > static_cast<std::size_t>(kLobbySearchDepth)) return {};
    for (const fs::path& part : parts) {
        if (part.empty() || part == "." || part == "..") return {};
    }
    OwnedEntry current = open_watch_dir(watch_dir);
    for (std::size_t i = 0; i < parts.size() && current.outcome == Opened::Ok; ++i) {
        const Kind kind = i + 1 == parts.size() ? Kind::File : Kind::Directory;
        current = open_owned(current.fd.get(), parts[i].c_str(), kind);
    }
    return current;
}

bool is_lobby_file_name(std::string_view name) {
    return name.size() == kLobbyFileName.size() && util::equals_ignore_ascii_case(name, kLobbyFileName);
}

/// One search of the watch folder tree.
class Search {
public:
    Search(std::chrono::seconds max_age, system_clock::time_point now, LobbySearchRefusals* refusals)
        : max_age_(max_age), now_(now), refusals_(refusals) {}

    /// Visits the entries of the folder open as `dir_fd` (found at `dir_path`, `depth` levels
    /// below the watch folder) in the order the file system lists them, depth first.
    void walk(const util::UniqueFd& dir_fd, const fs::path& dir_path, int depth) {
        const int stream_fd = ::dup(dir_fd.get());
        if (stream_fd < 0) return;
        DirStream dir(::fdopendir(stream_fd));
        if (dir.get() == nullptr) {
            ::close(stream_fd);
            return;
        }
        while (const dirent* entry = ::readdir(dir.get())) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            visit(dir_fd, dir_path, depth + 1, entry);
        }
    }

    [[nodiscard]] std::optional<BattlelobbyFile> found() && { return std::move(best_); }

private:
    void visit(const util::UniqueFd& dir_fd, const fs::path& dir_path, int depth, const dirent* entry) {
        const char* name = entry->d_name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_LNK) {
            // Links are never followed; one named like the lobby file is worth a word.
            if (is_lobby_file_name(name)) note_refusal(refusals_, dir_path / name);
            return;
        }
        if (type == DT_DIR) {
            if (depth >= kLobbySearchDepth) return;  // its entries would lie too deep
            OwnedEntry sub = open_owned(dir_fd.get(), name, Kind::Directory);
            if (sub.outcome == Opened::Refused) note_refusal(refusals_, dir_path / name);
            if (sub.outcome == Opened::Ok) walk(sub.fd, dir_path / name, depth);
            return;
        }
        if (!is_lobby_file_name(name)) return;
        OwnedEntry file = open_owned(dir_fd.get(), name, Kind::File);
        if (file.outcome == Opened::Refused) note_refusal(refusals_, dir_path / name);
        if (file.outcome != Opened::Ok) return;
        const auto size = static_cast<std::uint64_t>(file.st.st_size);
        if (size < kMinLobbyFileBytes) return;
        const system_clock::time_point modified = util::modified_time(file.st);
        if (now_ > modified && now_ - modified > max_age_) return;
        if (best_ && modified <= best_->modified) return;
        best_ = BattlelobbyFile{dir_path / name, modified, size};
    }

    std::chrono::seconds max_age_;
    system_clock::time_point now_;
    LobbySearchRefusals* refusals_;
    std::optional<BattlelobbyFile> best_;
};

}  // namespace

fs::path lobby_watch_dir(const fs::path& temp_dir) { return temp_dir / kLobbyFolderName; }

LobbyFolder::LobbyFolder(const fs::path& watch_dir)
    : base(watch_dir.has_parent_path() ? watch_dir.parent_path() : fs::path(".")), below(watch_dir.filename()) {}

LobbyFolder::LobbyFolder(fs::path prefix, fs::path below_prefix)
    : base(std::move(prefix)), below(std::move(below_prefix)), base_owned(true) {}

std::optional<BattlelobbyFile> find_live_battlelobby(const LobbyFolder& watch_dir, std::chrono::seconds max_age,
                                                     system_clock::time_point now, LobbySearchRefusals* refusals) {
    OwnedEntry root = open_watch_dir(watch_dir);
    // A refusal on the way down names the folder asked for: which step refused is not kept.
    if (root.outcome == Opened::Refused) note_refusal(refusals, watch_dir.path());
    if (root.outcome != Opened::Ok) return std::nullopt;
    Search search(max_age, now, refusals);
    search.walk(root.fd, watch_dir.path(), 0);
    return std::move(search).found();
}

bool lobby_folder_exists(const LobbyFolder& folder) { return open_watch_dir(folder).outcome == Opened::Ok; }

std::vector<std::string> owned_subfolders(const LobbyFolder& folder, std::size_t limit) {
    std::vector<std::string> names;
    OwnedEntry dir_entry = open_watch_dir(folder);
    if (dir_entry.outcome != Opened::Ok) return names;
    const int stream_fd = ::dup(dir_entry.fd.get());
    if (stream_fd < 0) return names;
    DirStream dir(::fdopendir(stream_fd));
    if (dir.get() == nullptr) {
        ::close(stream_fd);
        return names;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (names.size() >= limit) break;
        if (open_owned(dir_entry.fd.get(), entry->d_name, Kind::Directory).outcome == Opened::Ok) names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<BattlelobbyFile> read_lobby_file_metadata(const LobbyFolder& watch_dir, const fs::path& file) {
    OwnedEntry opened = open_below(watch_dir, file);
    if (opened.outcome != Opened::Ok) return std::nullopt;
    return BattlelobbyFile{file, util::modified_time(opened.st), static_cast<std::uint64_t>(opened.st.st_size)};
}

std::optional<replay_parser::BattlelobbySnapshot> read_battlelobby_file(const LobbyFolder& watch_dir,
                                                                        const fs::path& file) {
    OwnedEntry opened = open_below(watch_dir, file);
    if (opened.outcome != Opened::Ok) return std::nullopt;
    if (static_cast<std::uint64_t>(opened.st.st_size) > kMaxLobbyFileBytes) return std::nullopt;

    // The file may still grow while it is read: read one byte past the limit to notice.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(opened.st.st_size) + 1);
    std::size_t total = 0;
    for (;;) {
        if (total == bytes.size()) {
            if (bytes.size() > kMaxLobbyFileBytes) return std::nullopt;
            bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxLobbyFileBytes + 1));
        }
        const ssize_t n = ::read(opened.fd.get(), bytes.data() + total, bytes.size() - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    if (total > kMaxLobbyFileBytes) return std::nullopt;
    bytes.resize(total);
    replay_parser::BattlelobbySnapshot snapshot = replay_parser::parse_battlelobby(bytes);
    if (snapshot.players.size() < kMinLobbyPlayers) return std::nullopt;
    return snapshot;
}

}  // namespace tarvix_uploader_lib::lobby
