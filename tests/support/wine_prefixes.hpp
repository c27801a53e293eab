#pragma once
// A home folder laid out as a Linux player's with the game under Wine or Proton: a ~/.wine
// prefix, Steam (~/.local/share/Steam, linked from ~/.steam/steam) whose libraryfolders.vdf names
// a second library, one compatdata prefix in each library, a Lutris prefix in ~/Games, and a
// folder laid out like /proc in which a stand-in game process can be started with a WINEPREFIX
// of its choosing. On request it also gains the other common installs: Flatpak Steam with a
// library of its own, Snap Steam, and a bottle of Bottles in its native and its Flatpak form.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/game_folders.hpp"
#include "platform/known_folders.hpp"
#include "support/test_support.hpp"

namespace test_support {

class FakePrefixes {
public:
    /// Lays the prefixes out under `root` (the home folder is `root`/home unless given).
    explicit FakePrefixes(const std::filesystem::path& root, std::optional<std::filesystem::path> home_dir = {})
        : home(home_dir.value_or(root / "home")),
          wine(home / ".wine"),
          steam(home / ".local" / "share" / "Steam"),
          second_library(root / "SteamLibrary"),
          proton(steam / "steamapps" / "compatdata" / "2000" / "pfx"),
          second_proton(second_library / "steamapps" / "compatdata" / "1000" / "pfx"),
          lutris(home / "Games" / "battlenet"),
          proc(root / "proc"),
          flatpak_steam(home / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam"),
          flatpak_library(root / "FlatpakLibrary"),
          flatpak_proton(flatpak_steam / "steamapps" / "compatdata" / "2100" / "pfx"),
          flatpak_library_proton(flatpak_library / "steamapps" / "compatdata" / "1100" / "pfx"),
          snap_proton(home / "snap" / "steam" / "common" / ".local" / "share" / "Steam" / "steamapps" / "compatdata" /
                      "2200" / "pfx"),
          bottle(home / ".local" / "share" / "bottles" / "bottles" / "Battle-net"),
          flatpak_bottle(home / ".var" / "app" / "com.usebottles.bottles" / "data" / "bottles" / "bottles" / "Heroes") {
        make_prefix(wine, "player");
        make_prefix(proton, "steamuser");
        make_prefix(second_proton, "steamuser");
        make_prefix(lutris, "player");
        std::filesystem::create_directories(home / ".steam");
        std::filesystem::create_directory_symlink(steam, home / ".steam" / "steam");
        write_library_list(steam, second_library);
        // A compatdata folder of another game that never got a prefix, and a folder in ~/Games
        // that is none: neither counts.
        std::filesystem::create_directories(steam / "steamapps" / "compatdata" / "3000");
        std::filesystem::create_directories(home / "Games" / "notes");
        write_file(proc / "1" / "cmdline", std::string("/sbin/init\0splash", 17));
    }

    /// Lays out the other common installs: Flatpak Steam, whose libraryfolders.vdf names a second
    /// library, Snap Steam (without a library list), and one bottle each in Bottles' native and
    /// Flatpak folders, beside a bottle folder that holds no prefix.
    void add_flatpak_snap_and_bottles() const {
        make_prefix(flatpak_proton, "steamuser");
        make_prefix(flatpak_library_proton, "steamuser");
        make_prefix(snap_proton, "steamuser");
        make_prefix(bottle, "player");
        make_prefix(flatpak_bottle, "player");
        write_library_list(flatpak_steam, flatpak_library);
        std::filesystem::create_directories(bottle.parent_path() / "unfinished" / "dosdevices");
    }

    /// Steam's libraryfolders.vdf in `steam`, naming `steam` itself and `library`.
    static void write_library_list(const std::filesystem::path& steam, const std::filesystem::path& library) {
        write_file(steam / "steamapps" / "libraryfolders.vdf",
                   "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                       "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"2000\"\t\t\"1\"\n\t\t}\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                       library.string() + "\"\n\t}\n}\n");
    }

    /// A prefix with the users Wine and Proton make: the player's folder and Public.
    static void make_prefix(const std::filesystem::path& prefix, const std::string& user) {
        std::filesystem::create_directories(prefix / "drive_c" / "users" / user);
        std::filesystem::create_directories(prefix / "drive_c" / "users" / "Public");
        std::filesystem::create_directories(prefix / "drive_c" / "windows");
    }

    /// The game's temporary folder in `prefix` (AppData/Local/Temp of `user`).
    static std::filesystem::path lobby_folder(const std::filesystem::path& prefix, const std::string& user) {
        return prefix / "drive_c" / "users" / user / "AppData" / "Local" / "Temp" / "Heroes of the Storm";
    }
    /// The game's default replay folder in `prefix`.
    static std::filesystem::path accounts(const std::filesystem::path& prefix, const std::string& user) {
        return prefix / "drive_c" / "users" / user / "Documents" / "Heroes of the Storm" / "Accounts";
    }

    /// Starts (or, with no prefix, ends) the stand-in game process: its environment names
    /// `prefix` as WINEPREFIX, or names none when `prefix` is empty.
    void run_game(std::optional<std::filesystem::path> prefix) const {
        const std::filesystem::path game = proc / "4242";
        if (!prefix) {
            std::filesystem::remove_all(game);
            return;
        }
        const std::string argv0 = R"(C:\Program Files (x86)\Heroes of the Storm\Support64\HeroesOfTheStorm_x64.exe)";
        write_file(game / "cmdline", argv0 + std::string("\0", 1));
        std::string environ = std::string("PATH=/usr/bin", 13) + '\0';
        if (!prefix->empty()) environ += "WINEPREFIX=" + prefix->string() + '\0';
        environ += "HOME=" + home.string() + '\0';
        write_file(game / "environ", environ);
    }

    /// The prefix rules over this home and process folder, with `wineprefix` as $WINEPREFIX.
    [[nodiscard]] std::unique_ptr<tarvix_uploader_lib::platform::GameFolders> game_folders(
        std::shared_ptr<const tarvix_uploader_lib::platform::KnownFolders> folders,
        std::optional<std::string> wineprefix = {}) const {
        return std::make_unique<tarvix_uploader_lib::platform::WineGameFolders>(
            std::move(folders),
            [wineprefix](std::string_view name) {
                return name == "WINEPREFIX" ? wineprefix : std::optional<std::string>();
            },
            proc);
    }

    std::filesystem::path home;
    std::filesystem::path wine;
    std::filesystem::path steam;
    std::filesystem::path second_library;
    std::filesystem::path proton;
    std::filesystem::path second_proton;
    std::filesystem::path lutris;
    std::filesystem::path proc;
    // Laid out by add_flatpak_snap_and_bottles().
    std::filesystem::path flatpak_steam;
    std::filesystem::path flatpak_library;
    std::filesystem::path flatpak_proton;
    std::filesystem::path flatpak_library_proton;
    std::filesystem::path snap_proton;
    std::filesystem::path bottle;
    std::filesystem::path flatpak_bottle;
};

}  // namespace test_support
