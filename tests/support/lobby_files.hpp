#pragma once
// Lobby files built byte by byte for the lobby reader's tests, benchmark and fuzz seeds: marker
// records, and large crafted files that give its searches as much work as their size allows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using LobbyBytes = std::vector<std::uint8_t>;

inline void append(LobbyBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

/// A plain marker record (kind 0x20) naming `tag`, with `length` as its name length.
inline LobbyBytes plain_record(std::string_view tag, std::optional<std::uint8_t> length = std::nullopt) {
    LobbyBytes b = {0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0xAA, 0xBB, 0xCC, 0x20};
    b.push_back(length.value_or(static_cast<std::uint8_t>(tag.size())));
    append(b, tag);
    return b;
}

/// A party marker record whose 9-byte party key begins with the kind 0x10 and ends with `key`.
inline LobbyBytes party_record(std::string_view tag, std::uint32_t key) {
    LobbyBytes b = {0, 0, 0, 0, 0, 0, 0, 0x40, 0, 1, 2, 3, 0x10, 9, 9, 9, 9};
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(key >> shift));
    b.push_back(static_cast<std::uint8_t>(tag.size()));
    append(b, tag);
    return b;
}

/// A lobby file of the records, each followed by a byte no search stops at.
inline LobbyBytes lobby_of(const std::vector<LobbyBytes>& records) {
    LobbyBytes out = {'h', 'e', 'a', 'd'};
    for (const LobbyBytes& r : records) {
        out.insert(out.end(), r.begin(), r.end());
        out.push_back(0x11);
    }
    out.insert(out.end(), 8, 0x55);  // keeps the last record away from the end of the file
    return out;
}

/// The BattleTag of crafted player `n`: "P" and letters for the name, four digits; all distinct.
inline std::string crafted_tag(std::size_t n) {
    std::string name = "P";
    std::size_t rest = n;
    do {
        name += static_cast<char>('a' + rest % 26);
        rest /= 26;
    } while (rest != 0);
    return name + "#" + std::to_string(1000 + n % 9000);
}

/// A lobby file of about `size` bytes on which the loose scan finds a new tag every 12 bytes or
/// so: one marker player ("Marker#1111"), then crafted tags between control bytes.
inline LobbyBytes loose_tag_lobby(std::size_t size) {
    LobbyBytes out = lobby_of({plain_record("Marker#1111")});
    for (std::size_t n = 0; out.size() < size; ++n) {
        out.push_back(1);
        append(out, crafted_tag(n));
    }
    out.push_back(1);
    return out;
}

/// A lobby file of about `size` bytes of party records of crafted tags, each party key shared by
/// two records in a row.
inline LobbyBytes party_lobby(std::size_t size) {
    LobbyBytes out = {'h', 'e', 'a', 'd'};
    for (std::size_t n = 0; out.size() < size; ++n) {
        const LobbyBytes r = party_record(crafted_tag(n), static_cast<std::uint32_t>(n / 2));
        out.insert(out.end(), r.begin(), r.end());
        out.push_back(0x11);
    }
    out.insert(out.end(), 8, 0x55);
    return out;
}

}  // namespace test_support
