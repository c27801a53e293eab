#include "platform/game_folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "env.hpp"
#include "platform/process_list.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

/// Steam's library lists and the /proc files are small; anything larger is not read.
constexpr std::streamsize kMaxSmallFileBytes = 1024 * 1024;
/// Folders listed per Steam library (compatdata) and in ~/Games; more are left out.
constexpr std::size_t kMaxListedFolders = 4096;
constexpr std::size_t kMaxLibraryPaths = 64;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(static_cast<std::size_t>(kMaxSmallFileBytes) + 1, '\0');
    in.read(text.data(), kMaxSmallFileBytes + 1);
    const std::streamsize got = in.gcount();
    if (got > kMaxSmallFileBytes) return std::nullopt;
    text.resize(static_cast<std::size_t>(got));
    return text;
}

/// A folder this user owns that holds a real drive_c folder of this user: a prefix to look in.
bool is_own_prefix(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    struct stat drive {};
    return ::lstat((path / "drive_c").c_str(), &drive) == 0 && S_ISDIR(drive.st_mode) && drive.st_uid == ::geteuid();
}

/// The sub-folders of `dir` (links followed), sorted by name so the order does not depend on the
/// file system; at most kMaxListedFolders.
std::vector<fs::path> sorted_subfolders(const fs::path& dir) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator() && found.size() < kMaxListedFolders; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

/// What a folder path resolves to (links followed), to tell two names of one folder apart.
fs::path resolved_key(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : key;
}

/// Keeps `candidate` when it is an own prefix not listed yet (compared by its resolved form, so
/// ~/.steam/steam and the ~/.local/share/Steam it links to count once).
class PrefixList {
public:
    void add(const std::optional<fs::path>& candidate) {
        if (!candidate || candidate->empty() || !candidate->is_absolute()) return;
        fs::path key = resolved_key(*candidate);
        if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
        if (!is_own_prefix(*candidate)) return;
        keys_.push_back(std::move(key));
        prefixes_.push_back(candidate->lexically_normal());
    }
    [[nodiscard]] std::vector<fs::path> take() && { return std::move(prefixes_); }

private:
    std::vector<fs::path> keys_;
    std::vector<fs::path> prefixes_;
};

/// The folder of each Steam install and every library folder it lists, each once, in that order.
std::vector<fs::path> steam_libraries(const fs::path& home) {
    std::vector<fs::path> libraries;
    std::vector<fs::path> keys;
    const auto add = [&](const fs::path& library) {
        fs::path key = resolved_key(library);
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
        keys.push_back(std::move(key));
        libraries.push_back(library);
    };
    // The native install (~/.steam/steam links to ~/.local/share/Steam), then Flatpak's and
    // Snap's, which keep Steam's folder inside their own data folder of the home.
    const fs::path roots[] = {home / ".steam" / "steam", home / ".local" / "share" / "Steam",
                              home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam",
                              home / "snap" / "steam" / "common" / ".local" / "share" / "Steam"};
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        // The list names Steam's own folder too, by its real path: taken first, so a prefix is
        // reported where it lies, not through ~/.steam/steam's link.
        if (const auto vdf = read_small_file(root / "steamapps" / "libraryfolders.vdf")) {
            for (const std::string& path : parse_steam_library_paths(*vdf)) add(fs::path(path));
        }
        add(root);
    }
    return libraries;
}

}  // namespace

std::unique_ptr<GameFolders> GameFolders::create(std::shared_ptr<const KnownFolders> folders) {
    return std::make_unique<WineGameFolders>(std::move(folders),
                                             [](std::string_view name) { return env::read_var(name); });
}

WineGameFolders::WineGameFolders(std::shared_ptr<const KnownFolders> folders, EnvLookup env, fs::path proc_root)
    : folders_(std::move(folders)), env_(std::move(env)), proc_root_(std::move(proc_root)) {}

std::optional<fs::path> WineGameFolders::running_game_prefix() const {
    std::error_code ec;
    fs::directory_iterator it(proc_root_, ec);
    // Stepped with an error code: processes ending while the folder is read must not throw.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path dir = it->path();
        const std::string pid = dir.filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Another user's game runs in that user's prefix, which is never read.
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        const auto cmdline = read_small_file(dir / "cmdline");
        if (!cmdline) continue;
        const std::string_view argv0(cmdline->c_str());
        const std::string_view name = executable_name_of(argv0);
        const bool game = std::any_of(kGameExecutables.begin(), kGameExecutables.end(),
                                      [&](std::string_view exe) { return util::equals_ignore_ascii_case(name, exe); });
        if (!game) continue;
        const auto environ = read_small_file(dir / "environ");
        if (!environ) continue;  // ended meanwhile
        if (auto named = environ_value(*environ, "WINEPREFIX"); named && !named->empty() && (*named)[0] == '/') {
            return fs::path(*named);
        }
        const auto home = folders_->profile();
        if (!home) return std::nullopt;
        return *home / ".wine";
    }
    return std::nullopt;
}

std::vector<fs::path> WineGameFolders::prefixes(const std::optional<fs::path>& replay_folder) const {
    PrefixList list;
    list.add(running_game_prefix());
    if (replay_folder) list.add(prefix_containing(*replay_folder));
    if (const auto named = env_("WINEPREFIX")) list.add(fs::path(*named));
    const auto home = folders_->profile();
    if (!home) return std::move(list).take();
    list.add(*home / ".wine");
    for (const fs::path& library : steam_libraries(*home)) {
        for (const fs::path& app : sorted_subfolders(library / "steamapps" / "compatdata")) list.add(app / "pfx");
    }
    for (const fs::path& game : sorted_subfolders(*home / "Games")) list.add(game);
    // Each bottle of Bottles is a prefix of its own, in the native and in the Flatpak install.
    for (const fs::path& bottles : {*home / ".local" / "share" / "bottles" / "bottles",
                                    *home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles"}) {
        for (const fs::path& bottle : sorted_subfolders(bottles)) list.add(bottle);
    }
    return std::move(list).take();
}

std::optional<fs::path> prefix_containing(const fs::path& path) {
    std::optional<fs::path> prefix;
    fs::path before;
    for (const fs::path& part : path) {
        if (util::equals_ignore_ascii_case(part.string(), "drive_c") && !before.empty() && before != before.root_path()) {
            prefix = before;
        }
        before /= part;
    }
    return prefix;
}

std::vector<std::string> parse_steam_library_paths(std::string_view text) {
    std::vector<std::string> paths;
    std::vector<std::string> keys;  // the key of each open block, outermost first
    std::optional<std::string> key;  // a key read, waiting for its value or block
    std::size_t i = 0;
    while (i < text.size() && paths.size() < kMaxLibraryPaths) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const auto end = text.find('\n', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else if (c == '{') {
            if (!key || keys.size() >= 16) break;
            keys.push_back(std::move(*key));
            key.reset();
            ++i;
        } else if (c == '}') {
            if (keys.empty() || key) break;
            keys.pop_back();
            ++i;
        } else if (c == '"') {
            std::string token;
            bool closed = false;
            for (++i; i < text.size(); ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) {
                    const char e = text[++i];
                    token.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
                } else if (text[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    token.push_back(text[i]);
                }
            }
            if (!closed) break;
            if (!key) {
                key = std::move(token);
                continue;
            }
            // A value: the "path" of a library block, inside the outer "libraryfolders" block.
            const bool path_entry = util::equals_ignore_ascii_case(*key, "path") && keys.size() == 2;
            key.reset();
            if (!path_entry || token.empty() || token[0] != '/' || token.find('\0') != std::string::npos) continue;
            if (std::find(paths.begin(), paths.end(), token) == paths.end()) paths.push_back(std::move(token));
        } else {
            break;  // unquoted tokens do not occur in the files Steam writes
        }
    }
    return paths;
}

std::optional<std::string> environ_value(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const auto end = text.find('\0');
        const std::string_view entry = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
            return std::string(entry.substr(name.size() + 1));
        }
    }
    return std::nullopt;
}

}  // namespace tarvix_uploader_lib::platform
