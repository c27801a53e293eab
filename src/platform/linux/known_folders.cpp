#include "platform/known_folders.hpp"

#include "env.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_from_account() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || result->pw_dir[0] != '/')
        return std::nullopt;
    return fs::path(result->pw_dir);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// True when `path` is a directory we own, not a link, that only we can enter. With `tighten`, a
/// folder of ours that is more open is tightened to 0700 (checked and changed through one
/// descriptor, so a name swapped in between cannot redirect the change of mode); without it, such
/// a folder is refused.
bool is_private_dir(const fs::path& path, bool tighten) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                      ((st.st_mode & 077) == 0 || (tighten && ::fchmod(fd, 0700) == 0));
    ::close(fd);
    return ours;
}

/// How many numbered names beside the first one the fallback folder may take when others hold them.
constexpr int kFallbackAlternatives = 100;

}  // namespace

std::unique_ptr<KnownFolders> KnownFolders::create() {
    return std::make_unique<XdgKnownFolders>([](std::string_view name) { return env::read_var(name); },
                                             &home_from_account);
}

XdgKnownFolders::XdgKnownFolders(EnvLookup env, std::function<std::optional<fs::path>()> account_home)
    : env_(std::move(env)), account_home_(std::move(account_home)) {}

std::optional<fs::path> XdgKnownFolders::absolute_var(std::string_view name) const {
    const auto value = env_(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;  // relative values are invalid
    return fs::path(*value);
}

std::optional<fs::path> XdgKnownFolders::profile() const {
    if (auto home = absolute_var("HOME")) return home;
    return account_home_ ? account_home_() : std::nullopt;
}

std::optional<fs::path> XdgKnownFolders::config() const {
    if (auto dir = absolute_var("XDG_CONFIG_HOME")) return dir;
    if (auto home = profile()) return *home / ".config";
    return std::nullopt;
}

std::optional<fs::path> XdgKnownFolders::roaming_app_data() const {
    if (auto dir = absolute_var("XDG_DATA_HOME")) return dir;
    if (auto home = profile()) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<fs::path> XdgKnownFolders::applications_menu() const {
    if (auto data = roaming_app_data()) return *data / "applications";
    return std::nullopt;
}

std::optional<fs::path> XdgKnownFolders::runtime() const {
    auto dir = absolute_var("XDG_RUNTIME_DIR");
    if (!dir || !is_private_dir(*dir, false)) return std::nullopt;
    return dir;
}

std::optional<fs::path> XdgKnownFolders::user_dir(std::string_view key, std::string_view fallback) const {
    const auto home = profile();
    if (!home) return std::nullopt;
    if (const auto cfg = config()) {
        if (auto dir = parse_user_dirs(read_text(*cfg / "user-dirs.dirs"), key, *home)) return dir;
    }
    return *home / fallback;
}

std::optional<fs::path> XdgKnownFolders::documents() const { return user_dir("XDG_DOCUMENTS_DIR", "Documents"); }
std::optional<fs::path> XdgKnownFolders::desktop() const { return user_dir("XDG_DESKTOP_DIR", "Desktop"); }

fs::path XdgKnownFolders::temp() const {
    if (auto dir = absolute_var("TMPDIR")) return *dir;
    return "/tmp";
}

std::optional<fs::path> parse_user_dirs(std::string_view text, std::string_view key, const fs::path& home) {
    std::optional<fs::path> found;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = line.substr(0, eq);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name != key) continue;
        std::string_view rest = line.substr(eq + 1);
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != '"') continue;
        rest.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == '\\' && i + 1 < rest.size()) {
                value.push_back(rest[++i]);
            } else if (rest[i] == '"') {
                closed = true;
                break;
            } else {
                value.push_back(rest[i]);
            }
        }
        if (!closed) continue;
        // The last valid line for the key wins, as the file's own tools read it.
        if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
            std::string tail = value.substr(5);
            while (!tail.empty() && tail.front() == '/') tail.erase(0, 1);
            found = tail.empty() ? home : home / tail;
        } else if (!value.empty() && value.front() == '/') {
            found = fs::path(value);
        }
    }
    return found;
}

std::optional<fs::path> app_data_dir_without_fallback(const KnownFolders& folders) {
    if (auto data = folders.roaming_app_data()) return *data / kAppIdentifier;
    return std::nullopt;
}

fs::path private_temp_dir(const KnownFolders& folders) {
    // The temporary folder is shared by every user: the folder is named after our user id and
    // made private. A name that someone else took first (another user's folder, a link, a file)
    // is passed over for the next numbered one, in a fixed order, so that every start of this
    // user settles in the same folder and its starts still meet there.
    const fs::path tmp = folders.temp();
    const std::string base = fmt::format("{}-{}", kFallbackDataDirName, ::geteuid());
    bool taken = false;
    for (int n = 0; n <= kFallbackAlternatives; ++n) {
        const fs::path dir = tmp / (n == 0 ? base : fmt::format("{}-{}", base, n));
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        if (errno != EEXIST) {
            if (taken) break;  // a later name cannot be made either
            // Nothing can be made here (the temporary folder is missing or not writable): the
            // first name, which no one else holds, so that every later write fails clearly.
            return dir;
        }
        taken = true;
        if (is_private_dir(dir, true)) return dir;
    }
    // Every name is held by someone else: a fresh private folder still lets this start run.
    std::string pattern = (tmp / fmt::format("{}-XXXXXX", base)).string();
    if (::mkdtemp(pattern.data()) != nullptr) return fs::path(pattern);
    // Never hand out a folder that someone else owns: the unfilled pattern names no existing
    // folder, so every later write fails with a clear error instead.
    return fs::path(pattern);
}

fs::path resolve_app_data_dir(const KnownFolders& folders) {
    if (auto dir = app_data_dir_without_fallback(folders)) return *dir;
    return private_temp_dir(folders);
}

}  // namespace tarvix_uploader_lib::platform
