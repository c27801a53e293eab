#pragma once
/// Which commands the page of a window may invoke. Service commands of the desktop shell are named
/// by a command key ("plugin:event|listen") and run only when the grant table lists the key for the
/// calling window; the program's own commands (bare names) pass without a lookup, but only from the
/// program's own page. The table is built once at start and never changes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::window {

/// Where the calling page came from: the program's embedded assets, or anywhere else.
enum class PageOrigin : std::uint8_t { Local, Remote };

/// One granted service command: its key and the glob pattern of the window labels it holds for.
struct CommandGrant {
    std::string_view key;
    std::string_view window_pattern;
};

/// The service and command names of a command key.
struct ServiceCommand {
    std::string_view service;
    std::string_view command;
};

/// The grant table of the window "main" and the service scopes. Grants hold for local content
/// only. Lookups are exact, case-sensitive byte comparisons.
class CommandAccessTable {
public:
    /// The table of the program's main window: exactly the service commands its page uses.
    [[nodiscard]] static CommandAccessTable main_window();

    /// The grant of `key`, or null when the key is granted to no window.
    [[nodiscard]] const CommandGrant* find(std::string_view key) const;
    /// Every grant, ordered by key.
    [[nodiscard]] std::span<const CommandGrant> grants() const { return grants_; }
    /// The allowed scope values of a service (URL glob patterns for "opener"); empty when none.
    [[nodiscard]] std::span<const std::string_view> scope(std::string_view service) const;

private:
    CommandAccessTable(std::span<const CommandGrant> grants, std::span<const std::string_view> opener_scope)
        : grants_(grants), opener_scope_(opener_scope) {}
    std::span<const CommandGrant> grants_;
    std::span<const std::string_view> opener_scope_;
};

/// nullopt when `command` may run for a page of `origin` in the window `window_label`; otherwise
/// the refusal text "Command {command} not allowed by ACL".
[[nodiscard]] std::optional<std::string> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                              std::string_view window_label, PageOrigin origin);

/// "Command {command} not found": the answer to a passed command that no handler knows.
[[nodiscard]] std::string command_not_found(std::string_view command);

/// The service ("event") and command ("listen") of a key "plugin:event|listen"; the command ends at
/// a further "|". nullopt for a name that is no command key.
[[nodiscard]] std::optional<ServiceCommand> split_command_key(std::string_view key);

/// Glob match where "*" stands for any text (also empty) and every other character for itself.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

/// True when `url` matches one of the opener's scope patterns; the opener refuses any other
/// address with "Not allowed to open url {url}".
[[nodiscard]] bool opener_scope_allows(const CommandAccessTable& table, std::string_view url);

}  // namespace tarvix_uploader_lib::window
