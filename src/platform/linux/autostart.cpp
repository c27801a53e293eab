#include "platform/autostart.hpp"

#include "platform/known_folders.hpp"
#include "util/files.hpp"

#include <fmt/format.h>
#include <glib.h>

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDesktopEntryGroup = "Desktop Entry";
constexpr const char* kGnomeEnabledKey = "X-GNOME-Autostart-enabled";

fs::path running_executable() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec);
}

}  // namespace

std::unique_ptr<Autostart> Autostart::create(std::vector<std::string> args) {
    const auto folders = KnownFolders::create();
    // Without a configuration folder the entry lands nowhere useful; enable() then reports it.
    return std::make_unique<XdgAutostart>(folders->config().value_or(fs::path{}), running_executable(), std::move(args));
}

std::unique_ptr<Autostart> Autostart::create_in(const fs::path& folder, std::vector<std::string> args) {
    return std::make_unique<XdgAutostart>(folder, running_executable(), std::move(args));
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

AutostartState XdgAutostart::state() const {
    std::error_code ec;
    if (entry_.empty() || !fs::is_regular_file(entry_, ec)) return AutostartState::Absent;
    GKeyFile* entry = g_key_file_new();
    const bool readable = g_key_file_load_from_file(entry, entry_.c_str(), G_KEY_FILE_NONE, nullptr) != FALSE &&
                          g_key_file_has_group(entry, kDesktopEntryGroup) != FALSE;
    // Read as the session managers do: "Hidden" (the freedesktop autostart switch, used by
    // KDE and others) is off unless it says true; GNOME's own key is on unless it says otherwise.
    const bool hidden = readable && g_key_file_get_boolean(entry, kDesktopEntryGroup, "Hidden", nullptr) != FALSE;
    const bool gnome_off =
        readable && g_key_file_has_key(entry, kDesktopEntryGroup, kGnomeEnabledKey, nullptr) != FALSE &&
        g_key_file_get_boolean(entry, kDesktopEntryGroup, kGnomeEnabledKey, nullptr) == FALSE;
    g_key_file_free(entry);
    if (!readable) return AutostartState::Absent;
    return hidden || gnome_off ? AutostartState::TurnedOff : AutostartState::Enabled;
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
    if (const auto failed = util::write_file_atomically(entry_, content, 0644)) {
        return fmt::format("Could not write {}: {}", entry_.string(), *failed);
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
