#include "platform/autostart.hpp"

#include "platform/known_folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

/// Writes `content` to a new file at `path` (a link or file already there is replaced, never
/// followed) and flushes it to disk; empty on success, else the system's error text.
std::string write_durably(const fs::path& path, std::string_view content) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::strerror(errno);
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            return std::strerror(err);
        }
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    const int sync_error = ::fsync(fd) == 0 ? 0 : errno;
    const int close_error = ::close(fd) == 0 ? 0 : errno;
    if (sync_error != 0 || close_error != 0) return std::strerror(sync_error != 0 ? sync_error : close_error);
    return {};
}

}  // namespace

std::unique_ptr<Autostart> Autostart::create(std::vector<std::string> args) {
    const auto folders = KnownFolders::create();
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // Without a configuration folder the entry lands nowhere useful; enable() then reports it.
    return std::make_unique<XdgAutostart>(folders->config().value_or(fs::path{}), std::move(exe), std::move(args));
}

std::string quote_exec_argument(std::string_view arg) {
    std::string quoted = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
        if (c == '%') {
            quoted += "%%";  // field codes start with "%"
            continue;
        }
        quoted.push_back(c);
    }
    quoted.push_back('"');
    // The Exec value is itself a desktop-entry string, in which "\" is written "\\".
    std::string escaped;
    for (const char c : quoted) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else if (c == '\r') {
            escaped += "\\r";
        } else {
            escaped.push_back(c);
        }
    }
    return escaped;
}

XdgAutostart::XdgAutostart(fs::path config_dir, fs::path exe, std::vector<std::string> args)
    : entry_(config_dir.empty() ? fs::path{} : config_dir / "autostart" / (std::string(kAppIdentifier) + ".desktop")),
      exe_(std::move(exe)),
      args_(std::move(args)) {}

bool XdgAutostart::is_enabled() const {
    std::error_code ec;
    return !entry_.empty() && fs::is_regular_file(entry_, ec);
}

std::string XdgAutostart::enable() {
    if (entry_.empty()) return "The configuration folder could not be resolved";
    if (exe_.empty()) return "The program's own path could not be determined";
    std::string exec = quote_exec_argument(exe_.string());
    for (const auto& a : args_) exec += " " + quote_exec_argument(a);
    const std::string content = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name=Tarvix Replay Uploader\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        exec);
    std::error_code ec;
    fs::create_directories(entry_.parent_path(), ec);
    if (ec) return fmt::format("Could not create {}: {}", entry_.parent_path().string(), ec.message());
    // Written beside the entry, flushed to disk and renamed over it, so neither a reader nor a
    // crash ever leaves half a file.
    const fs::path tmp = entry_.string() + fmt::format(".tmp{}", ::getpid());
    if (const std::string failed = write_durably(tmp, content); !failed.empty()) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fmt::format("Could not write {}: {}", tmp.string(), failed);
    }
    fs::rename(tmp, entry_, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return fmt::format("Could not write {}: {}", entry_.string(), ec.message());
    }
    return {};
}

std::string XdgAutostart::disable() {
    if (entry_.empty()) return {};
    std::error_code ec;
    fs::remove(entry_, ec);
    if (ec) return fmt::format("Could not remove {}: {}", entry_.string(), ec.message());
    return {};
}

}  // namespace tarvix_uploader_lib::platform
