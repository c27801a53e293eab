#pragma once
/// The user's standard folders (Documents, profile, roaming application data, desktop,
/// application menu, configuration, temporary folder, runtime folder) and the rule that picks the application
/// data folder. Read afresh on every call, so a changed environment is seen at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// The identifier the application data folder is named after.
inline constexpr std::string_view kAppIdentifier = "com.tarvix.uploader";
/// The fallback data folder's name in the temporary folder (the user id is appended on Linux).
inline constexpr std::string_view kFallbackDataDirName = "tarvix-uploader";

/// Where the user's standard folders are. nullopt means the folder cannot be resolved.
class KnownFolders {
public:
    virtual ~KnownFolders() = default;

    /// The user's Documents folder.
    [[nodiscard]] virtual std::optional<std::filesystem::path> documents() const = 0;
    /// The user's profile (home) folder.
    [[nodiscard]] virtual std::optional<std::filesystem::path> profile() const = 0;
    /// Per-user application data that travels with the user.
    [[nodiscard]] virtual std::optional<std::filesystem::path> roaming_app_data() const = 0;
    /// The desktop folder (launchers of older installations live here).
    [[nodiscard]] virtual std::optional<std::filesystem::path> desktop() const = 0;
    /// The per-user application menu folder (the start menu's programs).
    [[nodiscard]] virtual std::optional<std::filesystem::path> applications_menu() const = 0;
    /// The per-user configuration folder (autostart entries live below it).
    [[nodiscard]] virtual std::optional<std::filesystem::path> config() const = 0;
    /// The system temporary folder; always resolvable.
    [[nodiscard]] virtual std::filesystem::path temp() const = 0;
    /// The user's runtime folder (for sockets), only when it is this user's alone; nullopt
    /// otherwise and where there is none.
    [[nodiscard]] virtual std::optional<std::filesystem::path> runtime() const { return std::nullopt; }

    /// The folders of the logged-in user, from the process environment.
    [[nodiscard]] static std::unique_ptr<KnownFolders> create();
};

/// Reads one environment variable; nullopt when unset. Lets tests give an environment of their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

/// The XDG rules on Linux:
/// - profile: $HOME when absolute, else the home folder of the user's account entry;
/// - config: $XDG_CONFIG_HOME when absolute, else profile/.config;
/// - roaming app data: $XDG_DATA_HOME when absolute, else profile/.local/share;
/// - applications menu: roaming app data/applications;
/// - documents / desktop: XDG_DOCUMENTS_DIR / XDG_DESKTOP_DIR of config/user-dirs.dirs, else
///   profile/Documents / profile/Desktop;
/// - temp: $TMPDIR when absolute, else /tmp;
/// - runtime: $XDG_RUNTIME_DIR when absolute and a folder of this user, not a link, that nobody
///   else may enter.
class XdgKnownFolders final : public KnownFolders {
public:
    /// `account_home` answers the home folder of the account entry (used when $HOME is unusable).
    XdgKnownFolders(EnvLookup env, std::function<std::optional<std::filesystem::path>()> account_home);

    [[nodiscard]] std::optional<std::filesystem::path> documents() const override;
    [[nodiscard]] std::optional<std::filesystem::path> profile() const override;
    [[nodiscard]] std::optional<std::filesystem::path> roaming_app_data() const override;
    [[nodiscard]] std::optional<std::filesystem::path> desktop() const override;
    [[nodiscard]] std::optional<std::filesystem::path> applications_menu() const override;
    [[nodiscard]] std::optional<std::filesystem::path> config() const override;
    [[nodiscard]] std::filesystem::path temp() const override;
    [[nodiscard]] std::optional<std::filesystem::path> runtime() const override;

private:
    [[nodiscard]] std::optional<std::filesystem::path> absolute_var(std::string_view name) const;
    [[nodiscard]] std::optional<std::filesystem::path> user_dir(std::string_view key, std::string_view fallback) const;

    EnvLookup env_;
    std::function<std::optional<std::filesystem::path>()> account_home_;
};

/// Value of `key` (e.g. "XDG_DOCUMENTS_DIR") in the text of a user-dirs.dirs file, with "$HOME"
/// expanded; nullopt when the key is missing or its value is not a quoted absolute or
/// $HOME-relative path.
[[nodiscard]] std::optional<std::filesystem::path> parse_user_dirs(std::string_view file_text, std::string_view key,
                                                                   const std::filesystem::path& home);

/// The application data folder: roaming app data joined with "com.tarvix.uploader"; when that
/// cannot be resolved, the private folder of private_temp_dir. Never fails.
[[nodiscard]] std::filesystem::path resolve_app_data_dir(const KnownFolders& folders);

/// The per-user private folder "tarvix-uploader-{uid}" in the temporary folder: made with mode
/// 0700 when missing, tightened to 0700 when it is ours. When the name is taken by anything else
/// (a link, a file, another user's folder), "tarvix-uploader-{uid}-1", "-2", ... are tried the
/// same way in this order, so every call of the user ends in the same folder; a link is never
/// followed. Only when all of them are taken is a fresh private folder made beside them.
[[nodiscard]] std::filesystem::path private_temp_dir(const KnownFolders& folders);

/// The roaming rule alone, without the temporary-folder fallback.
[[nodiscard]] std::optional<std::filesystem::path> app_data_dir_without_fallback(const KnownFolders& folders);

}  // namespace tarvix_uploader_lib::platform
