#include "scan/replay_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "ledger/path_key.hpp"
#include "logging.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::scan {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::scan";

std::uint64_t millis_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000U;
}

std::int64_t nanos_of(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool is_storm_replay(const fs::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    return util::equals_ignore_ascii_case(std::string_view(name).substr(dot + 1), "StormReplay");
}

ScanFile scan_file_of(const fs::path& path) {
    ScanFile file{path, 0, 0};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        file.size = static_cast<std::uint64_t>(st.st_size);
        file.modified_ms = millis_of(st);
    }
    return file;
}

bool is_filesystem_root(const fs::path& folder) {
    if (folder.empty()) return true;
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::absolute(folder, ec), ec);
    if (ec) resolved = folder;
    return !resolved.has_relative_path();
}

ReplayWalk::ReplayWalk(const fs::path& folder, std::uint64_t entry_limit) : remaining_(entry_limit) {
    std::error_code ec;
    it_ = fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) it_ = {};
}

std::optional<ReplayWalk::Entry> ReplayWalk::next_replay_entry() {
    if (!started_) {
        // The folder itself is the walk's first entry.
        started_ = true;
        if (remaining_ == 0) return std::nullopt;
        --remaining_;
    }
    const fs::recursive_directory_iterator end;
    while (remaining_ > 0 && it_ != end) {
        --remaining_;
        const fs::directory_entry& entry = *it_;
        std::error_code ec;
        const fs::file_status status = entry.symlink_status(ec);
        std::optional<Entry> found;
        if (!ec && fs::is_directory(status)) {
            // A folder at the deepest level is listed but not entered.
            if (it_.depth() + 1 >= kWalkMaxDepth) it_.disable_recursion_pending();
        } else if (!ec && fs::is_regular_file(status) && is_storm_replay(entry.path())) {
            Entry e{0, ScanFile{entry.path(), 0, 0}};
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0) {
                e.file.size = static_cast<std::uint64_t>(st.st_size);
                e.file.modified_ms = millis_of(st);
                e.sort_key = nanos_of(st);
            }
            found = std::move(e);
        }
        it_.increment(ec);
        if (ec) it_ = {};  // an unreadable listing ends the walk with what was found
        if (found) return found;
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
    KnownSplit split;
    split.remaining.reserve(files.size());
    for (ScanFile& file : files) {
        if (file.size != 0 && file.modified_ms != 0) {
            switch (ledger.known_file_state(ledger::path_key(file.path), file.size, file.modified_ms)) {
                case ledger::KnownFileState::Settled:
                    ++split.settled;
                    continue;
                case ledger::KnownFileState::Skipped:
                    ++split.skipped;
                    continue;
                case ledger::KnownFileState::Unknown:
                    break;
            }
        }
        split.remaining.push_back(std::move(file));
    }
    return split;
}

bool has_unhandled_replay_files(const fs::path& folder, const FileSelection& select, const ledger::Ledger& ledger,
                                std::chrono::sys_seconds now) {
    std::vector<ScanFile> files = collect_replay_files(folder);
    if (select) files = select(std::move(files));
    return std::any_of(files.begin(), files.end(), [&](const ScanFile& f) {
        if (f.size == 0 || f.modified_ms == 0) return true;
        return !ledger.has_pending_retry(ledger::path_key(f.path), f.size, f.modified_ms, now);
    });
}

std::vector<ScanFile> collect_selected_replay_files(const fs::path& folder, const FileSelection& select) {
    std::vector<ScanFile> files = collect_replay_files(folder);
    if (select) files = select(std::move(files));
    return files;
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
