#pragma once
/// Starting the program at login, with a fixed argument list ("--autostart").

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix_uploader_lib::platform {

/// The login entry as the desktop reads it.
enum class AutostartState {
    /// There is no entry (or none the desktop can read): writing one anew repairs nothing lost.
    Absent,
    /// The desktop starts the program at login.
    Enabled,
    /// The entry is there but the desktop will not start it: the user turned it off in the
    /// desktop's own settings ("Hidden=true", or "X-GNOME-Autostart-enabled=false"). That choice
    /// is the user's, so nothing rewrites it on unless asked to.
    TurnedOff,
};

/// The login entry of this program. Errors are display texts.
class Autostart {
public:
    virtual ~Autostart() = default;

    [[nodiscard]] virtual AutostartState state() const = 0;
    /// True only when the desktop will start the program at login.
    [[nodiscard]] bool is_enabled() const { return state() == AutostartState::Enabled; }
    /// Registers (or rewrites) the entry; empty on success, else the error text.
    [[nodiscard]] virtual std::string enable() = 0;
    /// Removes the entry; empty on success (also when there was none), else the error text.
    [[nodiscard]] virtual std::string disable() = 0;
    /// Where the entry is kept, for the log; empty when it has no place.
    [[nodiscard]] virtual std::filesystem::path location() const { return {}; }

    /// The entry for the running executable with `args` (an XDG autostart .desktop file on Linux).
    [[nodiscard]] static std::unique_ptr<Autostart> create(std::vector<std::string> args);
    /// The same entry kept below `folder` in place of the desktop's configuration folder, where no
    /// session ever starts it: a dry run keeps its own there and leaves the installation's alone.
    [[nodiscard]] static std::unique_ptr<Autostart> create_in(const std::filesystem::path& folder,
                                                              std::vector<std::string> args);
};

/// The XDG autostart entry: "{config}/autostart/com.tarvix.uploader.desktop", whose Exec line
/// runs `exe` with `args`, each quoted as desktop entries require (never through a shell).
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path config_dir, std::filesystem::path exe, std::vector<std::string> args);

    [[nodiscard]] AutostartState state() const override;
    [[nodiscard]] std::string enable() override;
    [[nodiscard]] std::string disable() override;
    [[nodiscard]] std::filesystem::path location() const override { return entry_; }

    [[nodiscard]] const std::filesystem::path& entry_path() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path exe_;
    std::vector<std::string> args_;
};

/// One argument of a desktop entry's Exec key: quoted, with the characters the format reserves
/// escaped, then escaped again as the value of a desktop-entry string.
[[nodiscard]] std::string quote_exec_argument(std::string_view arg);

}  // namespace tarvix_uploader_lib::platform
