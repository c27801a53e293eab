#include "platform/process_list.hpp"

#include "util/unicode.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

std::unique_ptr<ProcessList> ProcessList::create() { return std::make_unique<ProcProcessList>(); }

ProcProcessList::ProcProcessList(fs::path proc_root) : root_(std::move(proc_root)) {}

std::string_view executable_name_of(std::string_view argv0) {
    const auto cut = argv0.find_last_of("/\\");
    return cut == std::string_view::npos ? argv0 : argv0.substr(cut + 1);
}

std::optional<std::vector<std::string>> ProcProcessList::executable_names() const {
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    // Stepped with an error code: processes ending while the folder is read must not throw.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc names a process's owner as the owner of its folder.
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        // Processes come and go while we read: an entry that vanished is simply skipped.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        if (!in) continue;
        std::string argv0;
        std::getline(in, argv0, '\0');
        const std::string_view name = executable_name_of(argv0);
        if (!name.empty()) names.emplace_back(name);
    }
    return names;
}

bool any_process_named(const ProcessList& processes, std::span<const std::string_view> names) {
    const auto running = processes.executable_names();
    if (!running) return false;
    for (const auto& name : *running) {
        for (const auto wanted : names) {
            if (util::equals_ignore_ascii_case(name, wanted)) return true;
        }
    }
    return false;
}

}  // namespace tarvix_uploader_lib::platform
