// Game-mode labels, map keys and canonical battleground names.
#include "replay_parser/maps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rp = tarvix_uploader_lib::replay_parser;

namespace {

// Init data whose game options hold the given JSON members.
json::Value init_with_options(json::Object options) {
    // Nests the options under the three keys that lead to the game options in real init data. The
    // tests below vary nothing but the innermost object, so a wrong mode can come only from the
    // options or the candidate maps, not from the path to them.
    return json::Object{{"m_syncLobbyState",
                         json::Object{{"m_gameDescription", json::Object{{"m_gameOptions", std::move(options)}}}}}};
}

// A title as the decoders hand it over: every UTF-8 byte as one Latin-1 character.
std::string as_latin1_chars(std::string_view utf8) {
    std::string out;
    // The bytes are read as unsigned because a plain char may be signed; bytes from 0x80 up would
    // then compare as negative, pass the ASCII test and be copied unchanged.
    for (unsigned char b : utf8) {
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            // Every code point from 0x80 to 0xFF takes two UTF-8 bytes, the top two bits in the
            // first and the low six in the second. The two bytes C3 A9 of "é" become the four
            // bytes C3 83 C2 A9.
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

}  // namespace

TEST(CanonicalMapName, TitlesInEveryLanguageFoldToOneName) {
    struct Case {
        std::string title;
        std::string expected;
    };
    // A title found in a table gives the English name whatever its language, case, accents or
    // leading article. One that is not found comes back as itself, with a garbled encoding still
    // repaired. The three spellings of the Russian Lost Cavern, with й, with a bare и and with и
    // plus a combining mark, must all meet in one entry.
    const std::vector<Case> cases = {
        {"Braxis Outpost", "Braxis Outpost"},
        {"Braxis Holdout", "Braxis Holdout"},
        {"Le Temple céleste", "Sky Temple"},
        {"The Lost Cavern", "Lost Cavern"},            // article cut in the ARAM step
        {"Blackheart\u2019s Bay", "Blackheart's Bay"},  // typographic apostrophe
        {"Оскверненные святилища", "Infernal Shrines"},
        {"Ханамура", "Hanamura Temple"},
        {"Затерянный грот", "Lost Cavern"},
        {"Затерянныи грот", "Lost Cavern"},
        {"Затерянный грот", "Lost Cavern"},  // и with a combining breve
        {"Seelenfänger", "Seelenfänger"},
        {"Garten der Ängste", "Garden of Terror"},
        {"Die Drachengärten", "Dragon Shire"},  // article "die " cut in the standard step
        {"L'Avant-poste de Braxis", "Braxis Outpost"},
        {"Tombe de la Reine Araignée", "Tomb of the Spider Queen"},
        {"  Cursed Hollow  ", "Cursed Hollow"},
        {"Sky Temple (Practice)", "Sky Temple (Practice)"},  // extra words: no table holds the key
        {"Escape From Braxis", "Escape From Braxis"},        // Brawl maps keep their title
        {"Контрольная точка: Ханамура", "Контрольная точка: Ханамура"},
        {"", ""},
        {"   ", ""},
        {as_latin1_chars("Le Temple céleste"), "Sky Temple"},  // repaired before the lookup
        {as_latin1_chars("Brawl Türme"), "Brawl Türme"},       // unknown: the repaired title
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rp::canonical_map_name(c.title), c.expected) << c.title;
    }
}

// Unlike canonical_map_name, the lookup does not fall back to the title it was given: a title
// without an entry yields nullopt, so callers can tell a known battleground from an echoed one.
TEST(CanonicalMapName, LookupKnowsNoBrawlOrEmptyTitle) {
    EXPECT_EQ(rp::lookup_canonical_map("Silver City"), "Silver City");
    EXPECT_EQ(rp::lookup_canonical_map("Pull Party"), std::nullopt);
    EXPECT_EQ(rp::lookup_canonical_map("Контрольная точка: Ханамура"), std::nullopt);
    EXPECT_EQ(rp::lookup_canonical_map("   "), std::nullopt);
    EXPECT_EQ(rp::lookup_canonical_map("Atlantis"), std::nullopt);
}

TEST(MapTitleKey, FoldsCaseAccentsAndDropsPunctuation) {
    struct Case {
        std::string title;
        std::string key;
    };
    // Removing combining marks is not enough for every letter: Ł has no Unicode decomposition, and
    // ß and Œ each become two letters, so these need replacements of their own. Scripts without
    // case, such as Chinese, pass through with only the space removed.
    const std::vector<Case> cases = {
        {"Blackheart's Bay", "blackheartsbay"},
        {"Garten der Ängste", "gartenderangste"},
        {"Œuvre Æther Straße", "oeuvreaetherstrasse"},
        {"Łódź", "lodz"},
        {"Ёлка", "елка"},
        {"Cafe\u0301 - 2", "cafe2"},  // combining accent and hyphen dropped
        {"花村 寺", "花村寺"},
        {"İ", "i"},  // lower-case mapping of several characters: i and a dropped combining dot
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rp::normalize_map_title(c.title), c.key) << c.title;
}

TEST(MapTitleKey, ArticleCutNeedsACharacterBoundary) {
    struct Case {
        std::string text;
        std::string rest;
    };
    // The article goes together with its space or apostrophe, then the rest is trimmed again, so
    // the double space after "Les" leaves no gap. The rest keeps its case and accents, as folding
    // is left to normalize_map_title.
    const std::vector<Case> cases = {
        {"  The Lost Cavern ", "Lost Cavern"},
        {"Les  Jardins de terreur", "Jardins de terreur"},
        {"L\u2019Avant-poste", "Avant-poste"},
        {"l'x", "x"},
        {"La", "La"},        // "la " needs its space
        {"the", "the"},
        {"Theater", "Theater"},
        {"Il ", "Il"},       // trimmed first, so the article has no space to match
        {"a b", "b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rp::strip_map_article(c.text), c.rest) << c.text;
}

TEST(MapKinds, AramAndBrawlTests) {
    struct Case {
        std::string text;
        bool aram;
        bool brawl;
    };
    // No title may count as both kinds. "Silver City Brawl" contains the word that makes "Some
    // Brawl Arena" a Brawl map, yet the ARAM name wins. "Pull Party" is recognised by name,
    // without that word.
    const std::vector<Case> cases = {
        {"Braxis Outpost", true, false},
        {"La Caverne perdue", true, false},
        {"Silver City Brawl", true, false},  // an ARAM map is never a Brawl map
        {"Pull Party", false, true},
        {"Some Brawl Arena", false, true},
        {"Escape From Braxis (Heroic)", false, true},
        {"Braxis Holdout", false, false},
        {"  ", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rp::is_aram_map(c.text), c.aram) << c.text;
        EXPECT_EQ(rp::is_brawl_map(c.text), c.brawl) << c.text;
    }
}

TEST(GameMode, QueueIdsCandidatesAndCustomGames) {
    struct Case {
        json::Value init;
        std::vector<std::string> candidates;
        std::string expected;
    };
    // A numeric queue id decides first. For 50031 one ARAM map among the candidates gives ARAM,
    // and anything else, even no candidate, gives Brawl. An id written as text or below zero
    // counts as absent; then m_amm false means Custom, and otherwise only a Brawl candidate gives
    // a mode. The last case puts an array where an object belongs and must still yield Unknown.
    const std::vector<Case> cases = {
        {init_with_options({{"m_ammId", 50001}}), {}, "Quick Match"},
        {init_with_options({{"m_ammId", 50021}}), {}, "Versus AI"},
        {init_with_options({{"m_ammId", 50051}}), {}, "Unranked Draft"},
        {init_with_options({{"m_ammId", 50061}}), {}, "Hero League"},
        {init_with_options({{"m_ammId", 50071}}), {}, "Team League"},
        {init_with_options({{"m_ammId", 50091}}), {}, "Storm League"},
        {init_with_options({{"m_ammId", 50101}}), {}, "ARAM"},
        {init_with_options({{"m_ammId", 50031}}), {"Silver City"}, "ARAM"},
        {init_with_options({{"m_ammId", 50031}}), {"Pull Party"}, "Brawl"},
        {init_with_options({{"m_ammId", 50031}}), {}, "Brawl"},
        {init_with_options({{"m_ammId", 50031}}), {"Unknown", "Industrial District"}, "ARAM"},
        {init_with_options({{"m_ammId", 50041}}), {"Pull Party"}, "Unknown"},  // no fall-through
        {init_with_options({{"m_ammId", "50001"}, {"m_amm", false}}), {}, "Custom"},
        {init_with_options({{"m_ammId", -1}, {"m_amm", false}}), {}, "Custom"},
        {init_with_options({{"m_amm", false}}), {"Pull Party"}, "Custom"},
        {init_with_options({{"m_amm", true}}), {"Pull Party"}, "Brawl"},
        {init_with_options({}), {"Pull Party"}, "Brawl"},
        {init_with_options({{"m_amm", true}}), {"Cursed Hollow"}, "Unknown"},
        {json::Value(), {"Pull Party"}, "Brawl"},
        {json::Value(), {"Cursed Hollow"}, "Unknown"},
        {json::Object{{"m_syncLobbyState", json::Array{}}}, {}, "Unknown"},
    };
    for (const auto& c : cases) {
        // Titles are absent from these cases, so a failure prints the init data to show which row
        // it was.
        EXPECT_EQ(rp::game_mode_from_amm_id(c.init, c.candidates), c.expected) << json::write(c.init);
    }
}
