#pragma once
/// Native file and folder pickers.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix_uploader_lib::platform {

/// One file-type filter of a picker: a label and the extensions it admits (without the dot).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
};

/// Modal pickers over the main window. nullopt / empty means the user cancelled.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    [[nodiscard]] virtual std::optional<std::filesystem::path> pick_folder(
        const std::optional<std::filesystem::path>& start) = 0;
    [[nodiscard]] virtual std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>& filters) = 0;

    /// The desktop's pickers; without a display, pickers that always answer "cancelled".
    [[nodiscard]] static std::unique_ptr<Dialogs> create();
};

/// Pickers of the headless shell: there is nobody to ask, so every picker is cancelled.
class CancelledDialogs final : public Dialogs {
public:
    [[nodiscard]] std::optional<std::filesystem::path> pick_folder(const std::optional<std::filesystem::path>&) override {
        return std::nullopt;
    }
    [[nodiscard]] std::vector<std::filesystem::path> pick_files(const std::vector<FileFilter>&) override { return {}; }
};

}  // namespace tarvix_uploader_lib::platform
