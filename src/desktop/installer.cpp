#include "desktop/installer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "desktop/errno_text.hpp"
#include "desktop/product.hpp"
#include "logging.hpp"
#include "util/fd.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::updater";

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Result<std::string> read_all(const std::filesystem::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Failure{errno_text(errno)};
    std::string out;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure{errno_text(errno)};
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

void fsync_dir(const std::filesystem::path& dir) {
    util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() >= 0) ::fsync(fd.get());
}

/// Removes the staging folder and what the installer put in it; nothing else.
void remove_staging(const std::filesystem::path& dir) {
    ::unlink((dir / kStagedReleaseName).c_str());
    ::rmdir(dir.c_str());
}

}  // namespace

std::optional<std::string> ExecutableInstaller::blocked_reason() const {
    const std::filesystem::path dir = executable_.parent_path();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        return fmt::format(
            "Updates cannot be installed here: the folder {} is not writable by this user (a system-wide "
            "installation). Update through the system's package manager.",
            dir.string());
    }
    return std::nullopt;
}

Result<Done> ExecutableInstaller::install(std::string_view version, std::string_view bytes,
                                          const WrittenFileCheck& check) const {
    if (auto blocked = blocked_reason()) return Failure{*blocked};
    for (char c : version) {
        // The version names the folder; a semantic version never holds a separator, but a name
        // is never built from anything else.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '+';
        if (!ok) return Failure{fmt::format("Invalid update version {}", version)};
    }
    struct stat current {};
    const mode_t mode = ::stat(executable_.c_str(), &current) == 0 ? (current.st_mode & 0777) | 0700 : 0755;

    const std::filesystem::path dir = executable_.parent_path();
    std::string pattern = (dir / fmt::format("{}-{}-updater-XXXXXX", kProductName, version)).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return Failure{fmt::format("Could not create the update folder in {}: {}", dir.string(), errno_text(errno))};
    }
    const std::filesystem::path staging(pattern);
    const std::filesystem::path staged = staging / kStagedReleaseName;

    auto fail = [&](std::string message) -> Result<Done> {
        remove_staging(staging);
        return Failure{std::move(message)};
    };

    {
        util::UniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (fd.get() < 0) return fail(fmt::format("Could not write the update: {}", errno_text(errno)));
        if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
            return fail(fmt::format("Could not write the update: {}", errno_text(errno)));
        }
        if (const int err = fd.close(); err != 0) return fail(fmt::format("Could not write the update: {}", errno_text(err)));
    }
    // What lies on disk is what gets executed: check it, not the bytes in memory.
    auto written = read_all(staged);
    if (!written) return fail(fmt::format("Could not read back the update: {}", written.error()));
    if (auto checked = check(written.value()); !checked) return fail(checked.error());
    if (::chmod(staged.c_str(), mode) != 0) {
        return fail(fmt::format("Could not make the update executable: {}", errno_text(errno)));
    }
    if (::rename(staged.c_str(), executable_.c_str()) != 0) {
        return fail(fmt::format("Could not replace {}: {}", executable_.string(), errno_text(errno)));
    }
    fsync_dir(dir);
    ::rmdir(staging.c_str());
    logging::info(kTarget, "Replaced {} with v{}", executable_.string(), version);
    return Done{};
}

std::filesystem::path executable_from_proc_link(const std::filesystem::path& link) {
    constexpr std::string_view kDeleted = " (deleted)";
    const std::string& text = link.native();
    if (!text.ends_with(kDeleted)) return link;
    std::error_code ec;
    const std::filesystem::path stripped = text.substr(0, text.size() - kDeleted.size());
    if (std::filesystem::exists(link, ec) || !std::filesystem::is_regular_file(stripped, ec)) return link;
    return stripped;
}

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    return executable_from_proc_link(path);
}

std::vector<std::string> current_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

std::string exec_executable(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Kernels before 5.11: mark each open descriptor by hand.
        if (DIR* d = ::opendir("/proc/self/fd")) {
            const int own = ::dirfd(d);
            while (dirent* e = ::readdir(d)) {
                const int fd = std::atoi(e->d_name);
                if (fd > 2 && fd != own) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            ::closedir(d);
        }
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(executable.c_str()));
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    return errno_text(errno);
}

Result<Done> restart_in_place(const std::filesystem::path& executable) {
    auto args = current_arguments();
    if (args.empty()) args.push_back(executable.string());
    logging::info(kTarget, "Restarting {}", executable.string());
    return Failure{exec_executable(executable, args)};
}

}  // namespace tarvix_uploader_lib::desktop
