#pragma once
/// The names of this user's running processes, for the tests of whether the game is running.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix_uploader_lib::platform {

/// Lists this user's running processes by executable name.
class ProcessList {
public:
    virtual ~ProcessList() = default;

    /// The executable name of each running process of this user that has one; nullopt when the
    /// list cannot be read at all.
    [[nodiscard]] virtual std::optional<std::vector<std::string>> executable_names() const = 0;

    /// The process list of this machine.
    [[nodiscard]] static std::unique_ptr<ProcessList> create();
};

/// Reads /proc (or a folder laid out like it): for each numeric entry that belongs to this user
/// (the entry's owner is the effective user id of this process), argv[0] from its cmdline, cut
/// after the last "/" or "\" (a program run through a Windows compatibility layer reports a
/// Windows path). Another account's processes (a second login on a shared computer) are no
/// business of this user's uploader; processes without a command line (kernel threads) are left
/// out.
class ProcProcessList final : public ProcessList {
public:
    explicit ProcProcessList(std::filesystem::path proc_root = "/proc");
    [[nodiscard]] std::optional<std::vector<std::string>> executable_names() const override;

private:
    std::filesystem::path root_;
};

/// The file name of argv[0]: the text after its last "/" or "\".
[[nodiscard]] std::string_view executable_name_of(std::string_view argv0);

/// True when any running process's executable name equals one of `names`, ASCII letter case
/// ignored; false when the list cannot be read.
[[nodiscard]] bool any_process_named(const ProcessList& processes, std::span<const std::string_view> names);

}  // namespace tarvix_uploader_lib::platform
