#include "window/acl.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace tarvix_uploader_lib::window {

namespace {

/// The service commands the page calls, and no others: the event plug-in's subscription pair (also
/// behind the webview's drag-and-drop events), the application version, the URL opener, the file
/// dialog, desktop notifications and the tray lookup (whether closing the window can hide it to a
/// tray). Ordered by key.
constexpr std::array<CommandGrant, 9> kMainWindowGrants{{
    {"plugin:app|version", "main"},
    {"plugin:dialog|open", "main"},
    {"plugin:event|listen", "main"},
    {"plugin:event|unlisten", "main"},
    {"plugin:notification|is_permission_granted", "main"},
    {"plugin:notification|notify", "main"},
    {"plugin:notification|request_permission", "main"},
    {"plugin:opener|open_url", "main"},
    {"plugin:tray|get_by_id", "main"},
}};

/// The addresses the opener hands on.
constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:*", "tel:*", "http://*", "https://*"};

constexpr std::string_view kServicePrefix = "plugin:";

}  // namespace

CommandAccessTable CommandAccessTable::main_window() {
    static_assert([] {
        for (std::size_t i = 1; i < kMainWindowGrants.size(); ++i) {
            if (!(kMainWindowGrants[i - 1].key < kMainWindowGrants[i].key)) return false;
        }
        return true;
    }(), "grants are sorted by key");
    return CommandAccessTable(kMainWindowGrants, kOpenerScope);
}

const CommandGrant* CommandAccessTable::find(std::string_view key) const {
    auto it = std::lower_bound(grants_.begin(), grants_.end(), key,
                               [](const CommandGrant& g, std::string_view k) { return g.key < k; });
    return it != grants_.end() && it->key == key ? &*it : nullptr;
}

std::span<const std::string_view> CommandAccessTable::scope(std::string_view service) const {
    if (service == "opener") return opener_scope_;
    return {};
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtracking point: linear in practice, no recursion.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::optional<ServiceCommand> split_command_key(std::string_view key) {
    if (!key.starts_with(kServicePrefix)) return std::nullopt;
    std::string_view rest = key.substr(kServicePrefix.size());
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    std::string_view command = rest.substr(bar + 1);
    return ServiceCommand{rest.substr(0, bar), command.substr(0, command.find('|'))};
}

std::optional<std::string> check_command_access(const CommandAccessTable& table, std::string_view command,
                                                std::string_view window_label, PageOrigin origin) {
    bool allowed = false;
    if (origin == PageOrigin::Local) {
        if (command.starts_with(kServicePrefix)) {
            const CommandGrant* grant = table.find(command);
            allowed = grant != nullptr && glob_match(grant->window_pattern, window_label);
        } else {
            allowed = true;  // the program's own commands are its handler's to accept or not
        }
    }
    if (allowed) return std::nullopt;
    return fmt::format("Command {} not allowed by ACL", command);
}

std::string command_not_found(std::string_view command) { return fmt::format("Command {} not found", command); }

bool opener_scope_allows(const CommandAccessTable& table, std::string_view url) {
    auto patterns = table.scope("opener");
    return std::any_of(patterns.begin(), patterns.end(),
                       [url](std::string_view pattern) { return glob_match(pattern, url); });
}

}  // namespace tarvix_uploader_lib::window
