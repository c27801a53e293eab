#include "desktop/launcher_repair.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "desktop/errno_text.hpp"
#include "desktop/product.hpp"
#include "logging.hpp"
#include "platform/known_folders.hpp"
#include "runtime/blocking.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::shortcut_repair";
constexpr const char* kGroup = "Desktop Entry";
constexpr std::string_view kTitleMarker = "tarvix replay uploader";
constexpr std::string_view kInstallerStem = "tarvix-replay-uploader";
/// A launcher is a small text file; anything larger is not read for markers.
constexpr std::uintmax_t kMaxLauncherBytes = 1024 * 1024;

struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct StrvDeleter {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvDeleter>;

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

/// The launcher's key file, comments and translations kept for a rewrite.
KeyFile load_key_file(const std::filesystem::path& launcher, GError** error) {
    KeyFile kf(g_key_file_new());
    if (!g_key_file_load_from_file(kf.get(), launcher.c_str(),
                                   static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS),
                                   error)) {
        return nullptr;
    }
    return kf;
}

/// The words of the launcher's Exec value, as GLib's launcher code splits them.
std::optional<std::vector<std::string>> exec_words(GKeyFile* kf) {
    GText exec(g_key_file_get_string(kf, kGroup, "Exec", nullptr));
    if (!exec) return std::nullopt;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return std::nullopt;
    Strv owned(argv);
    std::vector<std::string> words;
    for (gchar** p = argv; *p != nullptr; ++p) words.emplace_back(*p);
    if (words.empty() || words[0].empty()) return std::nullopt;
    return words;
}

/// The file's bytes up to the cap; nullopt when it cannot be read or is larger.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxLauncherBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

bool is_candidate(const std::filesystem::path& file, const std::string& lower_name) {
    if (lower_name.starts_with(kTitleMarker)) return true;
    const auto bytes = read_small_file(file);
    if (!bytes) return false;
    const std::string lower = util::ascii_lower(*bytes);
    return lower.find(kExecutableName) != std::string::npos || lower.find(kInstallerStem) != std::string::npos;
}

bool is_reserved(char c) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    return kReserved.find(c) != std::string_view::npos;
}

}  // namespace

std::optional<LauncherPaths> launcher_paths(const platform::KnownFolders& folders) {
    const auto home = folders.profile();
    const auto data = folders.roaming_app_data();
    if (!home || !data) return std::nullopt;
    LauncherPaths paths;
    paths.current_install = *home / ".local" / "bin" / kExecutableName;
    paths.legacy_folder = *data / kProductName;
    if (auto desktop = folders.desktop()) paths.launcher_folders.push_back(*desktop);
    if (auto menu = folders.applications_menu()) paths.launcher_folders.push_back(*menu);
    return paths;
}

std::string normalize_path_for_compare(const std::filesystem::path& path) {
    std::string s = util::utf8_lossy(path.lexically_normal().native());
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_current_install_path(const std::filesystem::path& path, const LauncherPaths& paths) {
    return normalize_path_for_compare(path) == normalize_path_for_compare(paths.current_install);
}

LauncherVerdict classify_launcher(std::string_view file_name, const std::filesystem::path& target,
                                  const std::filesystem::path& executable) {
    const std::string name = util::ascii_lower(file_name);
    if (!name.ends_with(".desktop")) return LauncherVerdict::Keep;
    const std::string key = normalize_path_for_compare(target);
    if (key.empty() || key == normalize_path_for_compare(executable)) return LauncherVerdict::Keep;
    const std::size_t slash = key.rfind('/');
    const std::string file = util::ascii_lower(slash == std::string::npos ? key : key.substr(slash + 1));
    const bool titled = name.starts_with(kTitleMarker);

    bool stale = false;
    bool old_executable = false;
    if (file == kExecutableName) {
        stale = true;
        old_executable = true;
    } else if (file.starts_with("tarvix-replay-uploader-setup")) {
        stale = true;
    } else if (file.starts_with("tarvix replay uploader_")) {
        stale = titled || file.ends_with("-setup");
    } else {
        stale = titled;
    }
    if (!stale) return LauncherVerdict::Keep;

    bool in_legacy_folder = false;
    if (slash != std::string::npos && slash > 0) {
        const std::size_t before = key.rfind('/', slash - 1);
        if (before != std::string::npos) {
            in_legacy_folder = util::ascii_lower(key.substr(before + 1, slash - before - 1)) == kTitleMarker;
        }
    }
    return old_executable && in_legacy_folder ? LauncherVerdict::RepointAndRemove : LauncherVerdict::Repoint;
}

std::optional<std::filesystem::path> launcher_target(const std::filesystem::path& launcher) {
    KeyFile kf = load_key_file(launcher, nullptr);
    if (!kf) return std::nullopt;
    auto words = exec_words(kf.get());
    if (!words) return std::nullopt;
    return std::filesystem::path((*words)[0]);
}

std::string quote_exec_argument(std::string_view argument) {
    const bool field_code = argument.size() == 2 && argument[0] == '%';
    bool needs_quotes = argument.empty();
    for (char c : argument) needs_quotes = needs_quotes || is_reserved(c);
    if (field_code || !needs_quotes) return std::string(argument);
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Result<Done> repoint_launcher(const std::filesystem::path& launcher, const std::filesystem::path& executable) {
    GError* error = nullptr;
    KeyFile kf = load_key_file(launcher, &error);
    if (!kf) {
        std::string message = error != nullptr ? error->message : "cannot read the launcher";
        g_clear_error(&error);
        return Failure{message};
    }
    auto words = exec_words(kf.get());
    if (!words) return Failure{"the launcher has no program"};
    (*words)[0] = executable.string();
    std::string exec;
    for (const std::string& w : *words) {
        if (!exec.empty()) exec.push_back(' ');
        exec += quote_exec_argument(w);
    }
    // The new value must read back as exactly the intended words, or the file stays as it was.
    g_key_file_set_string(kf.get(), kGroup, "Exec", exec.c_str());
    auto check = exec_words(kf.get());
    if (!check || *check != *words) return Failure{"the new Exec value does not read back"};
    g_key_file_set_string(kf.get(), kGroup, "Path", executable.parent_path().c_str());
    if (g_key_file_has_key(kf.get(), kGroup, "TryExec", nullptr)) {
        g_key_file_set_string(kf.get(), kGroup, "TryExec", executable.c_str());
    }
    gsize length = 0;
    GText data(g_key_file_to_data(kf.get(), &length, nullptr));
    if (!data) return Failure{"the launcher could not be written"};
    struct stat st {};
    const mode_t mode = ::stat(launcher.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (auto failed = util::write_file_atomically(launcher, std::string_view(data.get(), length), mode)) {
        return Failure{*failed};
    }
    return Done{};
}

void repair_launchers(const LauncherPaths& paths, const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> candidates;
    for (const auto& folder : paths.launcher_folders) {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            if (!it->is_regular_file(type_ec)) continue;
            const std::string name = it->path().filename().native();
            if (!util::is_valid_utf8(name)) continue;
            const std::string lower = util::ascii_lower(name);
            if (!lower.ends_with(".desktop")) continue;
            if (is_candidate(it->path(), lower)) candidates.push_back(it->path());
        }
    }
    if (candidates.empty() || !executable.has_parent_path()) return;

    std::error_code ec;
    const auto legacy = std::filesystem::weakly_canonical(paths.legacy_folder, ec);
    for (const auto& launcher : candidates) {
        const std::string name = launcher.filename().native();
        const auto target = launcher_target(launcher);
        if (!target) continue;
        const LauncherVerdict verdict = classify_launcher(name, *target, executable);
        if (verdict == LauncherVerdict::Keep) continue;
        logging::info(kTarget, "Repointing stale shortcut {} from {} to {}", launcher.string(), target->string(),
                      executable.string());
        if (!repoint_launcher(launcher, executable)) continue;
        if (verdict != LauncherVerdict::RepointAndRemove) continue;
        std::error_code fs_ec;
        if (!std::filesystem::is_regular_file(*target, fs_ec)) continue;
        const auto canonical = std::filesystem::canonical(*target, fs_ec);
        if (fs_ec) continue;
        if (classify_launcher(name, canonical, executable) != LauncherVerdict::RepointAndRemove) continue;
        // Only the legacy installation's own copy is ever deleted, wherever a launcher pointed.
        if (legacy.empty() || canonical.parent_path() != legacy) continue;
        if (::unlink(canonical.c_str()) != 0) {
            logging::debug(kTarget, "Could not remove stale binary {}: {}", canonical.string(), errno_text(errno));
        } else {
            logging::info(kTarget, "Removed stale uploader binary {}", canonical.string());
        }
    }
}

bool cleanup_legacy_install(const LauncherPaths& paths, const std::filesystem::path& executable) {
    if (!is_current_install_path(executable, paths)) return false;
    const std::filesystem::path& dir = paths.legacy_folder;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool removed = false;
    for (std::string_view name : kLegacyFiles) {
        const std::filesystem::path file = dir / name;
        struct stat fst {};
        if (::lstat(file.c_str(), &fst) != 0 || S_ISDIR(fst.st_mode) || S_ISLNK(fst.st_mode)) continue;
        if (::unlink(file.c_str()) != 0) {
            logging::debug(kTarget, "Could not remove legacy installer file {}: {}", file.string(), errno_text(errno));
        } else {
            logging::info(kTarget, "Removed legacy installer file {}", file.string());
            removed = true;
        }
    }
    if (::rmdir(dir.c_str()) == 0) {
        logging::info(kTarget, "Removed empty legacy install directory {}", dir.string());
        removed = true;
    }
    return removed;
}

runtime::TaskHandle start_launcher_repair(runtime::Runtime& runtime, const platform::KnownFolders& folders,
                                          const std::optional<std::filesystem::path>& executable) {
    if (!executable) return {};
    auto paths = launcher_paths(folders);
    if (!paths || !is_current_install_path(*executable, *paths)) return {};
    return runtime.spawn("launcher_repair", [&runtime, paths = std::move(*paths), exe = *executable](std::stop_token stop) {
        // A failed run is tried again at the next start.
        (void)runtime::run_blocking(
            runtime,
            [paths, exe] {
                repair_launchers(paths, exe);
                return cleanup_legacy_install(paths, exe);
            },
            stop);
    });
}

}  // namespace tarvix_uploader_lib::desktop
