/*
 * Turns a map title in one of many languages into one canonical English name, and picks a match's
 * mode label from the replay's init data and its candidate titles. A title goes through text
 * repair and then normalize_map_title, which reduces it to a bare key of letters and digits. That
 * key is compared as a whole with the key tables to find a name, and searched for fragments to
 * tell ARAM and Brawl maps apart. lookup_canonical_map turns away blank and Brawl titles, then
 * tries the battlegrounds and after them the ARAM maps, with the whole title first and without its
 * leading article second. The functions share just the constant tables, whose entries must be in
 * the form normalize_map_title produces, or they can never match.
 */
#include "replay_parser/maps.hpp"

#include <algorithm>
#include <cstdint>

#include "replay_parser/text_repair.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::replay_parser {

namespace {

/// One row of a map key table: a key and the canonical name it stands for.
struct KeyName {
    // Compared byte for byte with a normalized key, so it holds no spaces, punctuation, capitals
    // or foldable accents. A German umlaut folds to the plain vowel, so "drachengarten" is what a
    // title written with the umlaut yields, while "drachengaerten" catches the spelling with "ae".
    std::string_view key;
    // Views a string literal, so a name handed out by a lookup stays valid for the whole run,
    // whatever happens to the title it was found for.
    std::string_view name;
};

// Standard battleground keys.
constexpr KeyName kBattlegroundKeys[] = {
    {"alteracpass", "Alterac Pass"},
    {"canondealterac", "Alterac Pass"},
    {"desfiladeirodealterac", "Alterac Pass"},
    {"gargantadealterac", "Alterac Pass"},
    {"lapassedalterac", "Alterac Pass"},
    {"pasodealterac", "Alterac Pass"},
    {"passedalterac", "Alterac Pass"},
    {"passodalterac", "Alterac Pass"},
    {"passodealterac", "Alterac Pass"},
    {"passodialterac", "Alterac Pass"},
    {"przeleczalterac", "Alterac Pass"},
    {"przeleczalterak", "Alterac Pass"},
    {"альтеракскииперевал", "Alterac Pass"},
    {"альтеракскийперевал", "Alterac Pass"},
    {"奥特兰克战道", "Alterac Pass"},
    {"奧特蘭克隘口", "Alterac Pass"},
    {"알터랙고개", "Alterac Pass"},
    {"battlefieldofeternity", "Battlefield of Eternity"},
    {"campidelleternita", "Battlefield of Eternity"},
    {"campidibattagliaeterni", "Battlefield of Eternity"},
    {"campodebatalhadaeternidade", "Battlefield of Eternity"},
    {"campodebatalladelaeternidad", "Battlefield of Eternity"},
    {"camposdebatalhadaeternidade", "Battlefield of Eternity"},
    {"camposdebatalladelaeternidad", "Battlefield of Eternity"},
    {"camposdelaeternidad", "Battlefield of Eternity"},
    {"champsdeleternite", "Battlefield of Eternity"},
    {"leschampsdeleternite", "Battlefield of Eternity"},
    {"polebitewnewiecznosci", "Battlefield of Eternity"},
    {"schlachtfeldderewigkeit", "Battlefield of Eternity"},
    {"вечнаябитва", "Battlefield of Eternity"},
    {"永恆戰場", "Battlefield of Eternity"},
    {"永恒战场", "Battlefield of Eternity"},
    {"영원의전쟁터", "Battlefield of Eternity"},
    {"bahiadealmanegra", "Blackheart's Bay"},
    {"bahiadelcorazonnegro", "Blackheart's Bay"},
    {"baiadicuornero", "Blackheart's Bay"},
    {"baiadocoracaonegro", "Blackheart's Bay"},
    {"baiedecoeurnoir", "Blackheart's Bay"},
    {"blackheartsbay", "Blackheart's Bay"},
    {"ghostship", "Blackheart's Bay"},
    {"labaiedecoeurnoir", "Blackheart's Bay"},
    {"schwarzherzbucht", "Blackheart's Bay"},
    {"zatokaczarnosercego", "Blackheart's Bay"},
    {"бухтачерносерда", "Blackheart's Bay"},
    {"黑心湾", "Blackheart's Bay"},
    {"黑心灣", "Blackheart's Bay"},
    {"블랙하트항만", "Blackheart's Bay"},
    {"bastiondebraxis", "Braxis Holdout"},
    {"braxisholdout", "Braxis Holdout"},
    {"distaccamentodibraxis", "Braxis Holdout"},
    {"endstationbraxis", "Braxis Holdout"},
    {"fortalezadebraxis", "Braxis Holdout"},
    {"laboratoiredebraxis", "Braxis Holdout"},
    {"laboratoriodibraxis", "Braxis Holdout"},
    {"lelaboratoiredebraxis", "Braxis Holdout"},
    {"placowkanabraxis", "Braxis Holdout"},
    {"resistenciadebraxis", "Braxis Holdout"},
    {"resistenciaembraxis", "Braxis Holdout"},
    {"resistenciaenbraxis", "Braxis Holdout"},
    {"warownianabraxis", "Braxis Holdout"},
    {"боинянабраксисе", "Braxis Holdout"},
    {"бойнянабраксисе", "Braxis Holdout"},
    {"布莱克西斯禁区", "Braxis Holdout"},
    {"布萊克西斯實驗所", "Braxis Holdout"},
    {"布萊西斯實驗所", "Braxis Holdout"},
    {"브락시스항전", "Braxis Holdout"},
    {"clareiramaldita", "Cursed Hollow"},
    {"concamaledetta", "Cursed Hollow"},
    {"cuencamaldita", "Cursed Hollow"},
    {"cursedhollow", "Cursed Hollow"},
    {"hondonadamaldita", "Cursed Hollow"},
    {"levalmaudit", "Cursed Hollow"},
    {"przekletakotlina", "Cursed Hollow"},
    {"vallemaldito", "Cursed Hollow"},
    {"vallemaledetta", "Cursed Hollow"},
    {"valmaudit", "Cursed Hollow"},
    {"verfluchtestal", "Cursed Hollow"},
    {"проклятаялощина", "Cursed Hollow"},
    {"詛咒谷地", "Cursed Hollow"},
    {"诅咒谷", "Cursed Hollow"},
    {"저주받은골짜기", "Cursed Hollow"},
    {"comarcadeldragon", "Dragon Shire"},
    {"comtedudragon", "Dragon Shire"},
    {"condadodeldragon", "Dragon Shire"},
    {"condadododragao", "Dragon Shire"},
    {"conteadeldrago", "Dragon Shire"},
    {"drachengaerten", "Dragon Shire"},
    {"drachengarten", "Dragon Shire"},
    {"dragonshire", "Dragon Shire"},
    {"lecomtedudragon", "Dragon Shire"},
    {"smoczewlosci", "Dragon Shire"},
    {"дракониикраи", "Dragon Shire"},
    {"драконийкрай", "Dragon Shire"},
    {"巨龍郡", "Dragon Shire"},
    {"巨龙镇", "Dragon Shire"},
    {"용의둥지", "Dragon Shire"},
    {"gardenofterror", "Garden of Terror"},
    {"gartenderaengste", "Garden of Terror"},
    {"gartenderangste", "Garden of Terror"},
    {"giardinodelterrore", "Garden of Terror"},
    {"jardimdoterror", "Garden of Terror"},
    {"jardindelterror", "Garden of Terror"},
    {"jardindeterreur", "Garden of Terror"},
    {"jardinsdeterreur", "Garden of Terror"},
    {"lejardindeterreur", "Garden of Terror"},
    {"lesjardinsdeterreur", "Garden of Terror"},
    {"ogrodgrozy", "Garden of Terror"},
    {"садужасов", "Garden of Terror"},
    {"恐怖花園", "Garden of Terror"},
    {"恐魔园", "Garden of Terror"},
    {"공포의정원", "Garden of Terror"},
    {"hanamura", "Hanamura Temple"},
    {"hanamuratemple", "Hanamura Temple"},
    {"letempledehanamura", "Hanamura Temple"},
    {"letempledhanamura", "Hanamura Temple"},
    {"overwatchdata", "Hanamura Temple"},
    {"swiatyniahanamura", "Hanamura Temple"},
    {"swiatyniahanamury", "Hanamura Temple"},
    {"swiatyniawhanamurze", "Hanamura Temple"},
    {"tempelvonhanamura", "Hanamura Temple"},
    {"tempiodihanamura", "Hanamura Temple"},
    {"templedehanamura", "Hanamura Temple"},
    {"templedhanamura", "Hanamura Temple"},
    {"templodehanamura", "Hanamura Temple"},
    {"ханамура", "Hanamura Temple"},
    {"храмханамуры", "Hanamura Temple"},
    {"花村", "Hanamura Temple"},
    {"花村寺", "Hanamura Temple"},
    {"花村神殿", "Hanamura Temple"},
    {"하나무라", "Hanamura Temple"},
    {"하나무라사원", "Hanamura Temple"},
    {"geisterminen", "Haunted Mines"},
    {"goldmine", "Haunted Mines"},
    {"hauntedmines", "Haunted Mines"},
    {"laminehantee", "Haunted Mines"},
    {"lesmineshantees", "Haunted Mines"},
    {"minaassombrada", "Haunted Mines"},
    {"minasassombradas", "Haunted Mines"},
    {"minasembrujadas", "Haunted Mines"},
    {"minasencantadas", "Haunted Mines"},
    {"minehantee", "Haunted Mines"},
    {"mineshantees", "Haunted Mines"},
    {"miniereinfestate", "Haunted Mines"},
    {"nawiedzonekopalnie", "Haunted Mines"},
    {"призрачныекопи", "Haunted Mines"},
    {"亡骸礦坑", "Haunted Mines"},
    {"鬼灵矿", "Haunted Mines"},
    {"죽음의광산", "Haunted Mines"},
    {"altariinfernali", "Infernal Shrines"},
    {"hoellenschreine", "Infernal Shrines"},
    {"hollenschreine", "Infernal Shrines"},
    {"infernalshrines", "Infernal Shrines"},
    {"lessanctuairesinfernaux", "Infernal Shrines"},
    {"piekielnekapliczki", "Infernal Shrines"},
    {"sagrariosinfernales", "Infernal Shrines"},
    {"sanctuairesinfernaux", "Infernal Shrines"},
    {"santuariosinfernais", "Infernal Shrines"},
    {"santuariosinfernales", "Infernal Shrines"},
    {"shrines", "Infernal Shrines"},
    {"оскверненныесвятилища", "Infernal Shrines"},
    {"炼狱圣坛", "Infernal Shrines"},
    {"煉獄聖壇", "Infernal Shrines"},
    {"불지옥신단", "Infernal Shrines"},
    {"controlpoint", "Sky Temple"},
    {"letempleceleste", "Sky Temple"},
    {"podniebnaswiatynia", "Sky Temple"},
    {"skytemple", "Sky Temple"},
    {"tempeldeshimmels", "Sky Temple"},
    {"tempioceleste", "Sky Temple"},
    {"templeceleste", "Sky Temple"},
    {"temploceleste", "Sky Temple"},
    {"небесныихрам", "Sky Temple"},
    {"небесныйхрам", "Sky Temple"},
    {"天空殿", "Sky Temple"},
    {"天空神殿", "Sky Temple"},
    {"하늘사원", "Sky Temple"},
    {"crypts", "Tomb of the Spider Queen"},
    {"grabkammerderspinnenkoenigin", "Tomb of the Spider Queen"},
    {"grabkammerderspinnenkonigin", "Tomb of the Spider Queen"},
    {"grobowiecpajeczejkrolowej", "Tomb of the Spider Queen"},
    {"latombedelareinearaignee", "Tomb of the Spider Queen"},
    {"tombadellareginaragno", "Tomb of the Spider Queen"},
    {"tombedelareinearaignee", "Tomb of the Spider Queen"},
    {"tombofthespiderqueen", "Tomb of the Spider Queen"},
    {"tumbadaaranharainha", "Tomb of the Spider Queen"},
    {"tumbadarainhaaranha", "Tomb of the Spider Queen"},
    {"tumbadelareinaarana", "Tomb of the Spider Queen"},
    {"гробницакоролевыпауков", "Tomb of the Spider Queen"},
    {"蛛后之墓", "Tomb of the Spider Queen"},
    {"蛛后墓", "Tomb of the Spider Queen"},
    {"거미여왕의무덤", "Tomb of the Spider Queen"},
    {"lestoursdudestin", "Towers of Doom"},
    {"torresdaperdicao", "Towers of Doom"},
    {"torresdefatalidad", "Towers of Doom"},
    {"torresdelaperdicion", "Towers of Doom"},
    {"torridellarovina", "Towers of Doom"},
    {"toursdudestin", "Towers of Doom"},
    {"towersofdoom", "Towers of Doom"},
    {"tuermedesunheils", "Towers of Doom"},
    {"turmedesunheils", "Towers of Doom"},
    {"wiezezaglady", "Towers of Doom"},
    {"башнирока", "Towers of Doom"},
    {"厄運之塔", "Towers of Doom"},
    {"末日塔", "Towers of Doom"},
    {"파멸의탑", "Towers of Doom"},
    {"fonderiavolskaya", "Volskaya Foundry"},
    {"fonderiavolskayaindustries", "Volskaya Foundry"},
    {"fonderievolskaya", "Volskaya Foundry"},
    {"fonderievolskayaindustries", "Volskaya Foundry"},
    {"fundicaovolskaya", "Volskaya Foundry"},
    {"fundicaovolskayaindustries", "Volskaya Foundry"},
    {"fundiciondeindustriasvolskaya", "Volskaya Foundry"},
    {"fundiciondevolskaya", "Volskaya Foundry"},
    {"industriasvolskaya", "Volskaya Foundry"},
    {"lafonderievolskaya", "Volskaya Foundry"},
    {"lafonderievolskayaindustries", "Volskaya Foundry"},
    {"lusinedevolskayaindustries", "Volskaya Foundry"},
    {"odlewniavolskaya", "Volskaya Foundry"},
    {"odlewniavolskayaindustries", "Volskaya Foundry"},
    {"poligonvolskiej", "Volskaya Foundry"},
    {"usinedevolskayaindustries", "Volskaya Foundry"},
    {"volskaya", "Volskaya Foundry"},
    {"volskayafertigung", "Volskaya Foundry"},
    {"volskayafoundry", "Volskaya Foundry"},
    {"volskayaindustries", "Volskaya Foundry"},
    {"zakladyvolskayaindustries", "Volskaya Foundry"},
    {"заводвольскои", "Volskaya Foundry"},
    {"заводвольской", "Volskaya Foundry"},
    {"伏斯凱亞鑄造廠", "Volskaya Foundry"},
    {"沃斯卡亞鑄造廠", "Volskaya Foundry"},
    {"沃斯卡娅铸造厂", "Volskaya Foundry"},
    {"볼스카야공장", "Volskaya Foundry"},
    {"crocevianucleare", "Warhead Junction"},
    {"crucenuclear", "Warhead Junction"},
    {"estacionnuclear", "Warhead Junction"},
    {"juncaodaogiva", "Warhead Junction"},
    {"juncaodeogivas", "Warhead Junction"},
    {"lamenacenucleaire", "Warhead Junction"},
    {"menacenucleaire", "Warhead Junction"},
    {"poligonnuklearny", "Warhead Junction"},
    {"sprengkopfmanufaktur", "Warhead Junction"},
    {"stazioneatomica", "Warhead Junction"},
    {"warheadjunction", "Warhead Junction"},
    {"ядерныиполигон", "Warhead Junction"},
    {"ядерныйполигон", "Warhead Junction"},
    {"弹头枢纽站", "Warhead Junction"},
    {"核武戰地", "Warhead Junction"},
    {"핵탄두격전지", "Warhead Junction"},
};

// ARAM map keys.
constexpr KeyName kAramKeys[] = {
    {"aussenpostenbraxis", "Braxis Outpost"},
    {"avampostodibraxis", "Braxis Outpost"},
    {"avantpostedebraxis", "Braxis Outpost"},
    {"avanzadadebraxis", "Braxis Outpost"},
    {"braxisaussenposten", "Braxis Outpost"},
    {"braxisoutpost", "Braxis Outpost"},
    {"lavantpostedebraxis", "Braxis Outpost"},
    {"posterunekbraxis", "Braxis Outpost"},
    {"posteruneknabraxis", "Braxis Outpost"},
    {"postoavancadodebraxis", "Braxis Outpost"},
    {"puestoavanzadodebraxis", "Braxis Outpost"},
    {"puestodeavanzadadebraxis", "Braxis Outpost"},
    {"аванпостнабраксисе", "Braxis Outpost"},
    {"форпостнабраксисе", "Braxis Outpost"},
    {"布拉克西斯前哨站", "Braxis Outpost"},
    {"布莱克西斯前哨", "Braxis Outpost"},
    {"布莱克西斯前哨站", "Braxis Outpost"},
    {"布萊克西斯前哨", "Braxis Outpost"},
    {"布萊克西斯前哨站", "Braxis Outpost"},
    {"布萊西斯前哨", "Braxis Outpost"},
    {"布萊西斯前哨站", "Braxis Outpost"},
    {"브락시스전초기지", "Braxis Outpost"},
    {"distrettoindustriale", "Industrial District"},
    {"districtindustriel", "Industrial District"},
    {"distritoindustrial", "Industrial District"},
    {"dzielnicaprzemyslowa", "Industrial District"},
    {"industrialdistrict", "Industrial District"},
    {"industriebezirk", "Industrial District"},
    {"industriegebiet", "Industrial District"},
    {"ledistrictindustriel", "Industrial District"},
    {"lequartierindustriel", "Industrial District"},
    {"quartierindustriel", "Industrial District"},
    {"промзона", "Industrial District"},
    {"промышленныираион", "Industrial District"},
    {"промышленныйрайон", "Industrial District"},
    {"工业区", "Industrial District"},
    {"工业园区", "Industrial District"},
    {"工業區", "Industrial District"},
    {"工業園區", "Industrial District"},
    {"산업지구", "Industrial District"},
    {"caveauperdu", "Lost Cavern"},
    {"cavernaperdida", "Lost Cavern"},
    {"cavernaperduta", "Lost Cavern"},
    {"caverneperdue", "Lost Cavern"},
    {"grotteperdue", "Lost Cavern"},
    {"lacaverneperdue", "Lost Cavern"},
    {"lagrotteperdue", "Lost Cavern"},
    {"lecaveauperdu", "Lost Cavern"},
    {"lostcavern", "Lost Cavern"},
    {"vergessenehoehle", "Lost Cavern"},
    {"vergessenehohle", "Lost Cavern"},
    {"verlorenehoehle", "Lost Cavern"},
    {"verlorenehohle", "Lost Cavern"},
    {"zaginionajaskinia", "Lost Cavern"},
    {"zaginionapieczara", "Lost Cavern"},
    {"zagubionajaskinia", "Lost Cavern"},
    {"zagubionapieczara", "Lost Cavern"},
    {"затеряннаяпещера", "Lost Cavern"},
    {"затерянныигрот", "Lost Cavern"},
    {"затерянныйгрот", "Lost Cavern"},
    {"失落洞穴", "Lost Cavern"},
    {"失落洞窟", "Lost Cavern"},
    {"길잃은동굴", "Lost Cavern"},
    {"cidadeprateada", "Silver City"},
    {"citedargent", "Silver City"},
    {"cittadargento", "Silver City"},
    {"ciudadargenta", "Silver City"},
    {"ciudaddeplata", "Silver City"},
    {"ciudadplateada", "Silver City"},
    {"lacitedargent", "Silver City"},
    {"silbernestadt", "Silver City"},
    {"silberstadt", "Silver City"},
    {"silvercity", "Silver City"},
    {"srebrnemiasto", "Silver City"},
    {"серебряныигород", "Silver City"},
    {"серебряныйгород", "Silver City"},
    {"白銀城", "Silver City"},
    {"白银城", "Silver City"},
    {"銀城", "Silver City"},
    {"银城", "Silver City"},
    {"실버시티", "Silver City"},
    {"은빛도시", "Silver City"},
};

// ARAM fragments, tested as substrings in this order.
constexpr std::string_view kAramFragments[] = {
    "caveauperdu",
    "cavernaperdida",
    "cavernaperduta",
    "caverneperdue",
    "grotteperdue",
    "lostcavern",
    "vergessenehoehle",
    "vergessenehohle",
    "verlorenehoehle",
    "verlorenehohle",
    "zaginionajaskinia",
    "zaginionapieczara",
    "zagubionajaskinia",
    "zagubionapieczara",
    "затеряннаяпещера",
    "затерянныигрот",
    "затерянныйгрот",
    "失落洞穴",
    "失落洞窟",
    "길잃은동굴",
    "distrettoindustriale",
    "districtindustriel",
    "distritoindustrial",
    "dzielnicaprzemyslowa",
    "industrialdistrict",
    "industriebezirk",
    "industriegebiet",
    "quartierindustriel",
    "промзона",
    "промышленныираион",
    "промышленныйрайон",
    "工业区",
    "工业园区",
    "工業區",
    "工業園區",
    "산업지구",
    "cidadeprateada",
    "citedargent",
    "cittadargento",
    "ciudadargenta",
    "ciudaddeplata",
    "ciudadplateada",
    "silbernestadt",
    "silberstadt",
    "silvercity",
    "srebrnemiasto",
    "серебряныигород",
    "серебряныйгород",
    "白銀城",
    "白银城",
    "銀城",
    "银城",
    "실버시티",
    "은빛도시",
    "aussenpostenbraxis",
    "avampostodibraxis",
    "avantpostedebraxis",
    "avanzadadebraxis",
    "braxisaussenposten",
    "braxisoutpost",
    "posterunekbraxis",
    "posteruneknabraxis",
    "postoavancadodebraxis",
    "puestoavanzadodebraxis",
    "puestodeavanzadadebraxis",
    "аванпостнабраксисе",
    "форпостнабраксисе",
    "布拉克西斯前哨站",
    "布莱克西斯前哨",
    "布萊克西斯前哨",
    "布萊西斯前哨",
    "브락시스전초기지",
};

// Brawl fragments, tested as substrings in this order.
constexpr std::string_view kBrawlFragments[] = {
    "brawl",
    "escapefrombraxis",
    "deadmansstand",
    "trialgrounds",
    "pullparty",
    "blackheartsrevenge",
    "ghostprotocol",
    "checkpointhanamura",
    "payloadpush",
    "bashemsmashem",
    "mineralmadness",
    "magewars",
    "azmodunk",
    "rocketracing",
    "bootycoffers",
    "dodgeball",
    "punisherarena",
    "потасовка",
    "притягательныеличности",
    "побегсбраксиса",
    "рубежмертвеца",
    "испытательныйполигон",
    "испытательныиполигон",
    "местьчерносерда",
    "протоколпризрак",
    "контрольнаяточкаханамура",
    "puntodecontrolhanamura",
    "empujedecarga",
    "empujondecarga",
    "fiestaenlapiscina",
    "fiestadeganchos",
    "escapedebraxis",
    "huidadebraxis",
    "resistenciadelmuerto",
    "lavenganzadealmanegra",
    "protocolofantasma",
};

// Leading articles, tested in this order; each with its trailing space where it has one.
constexpr std::string_view kArticles[] = {
    "les ", "las ", "los ", "gli ", "der ", "die ", "das ", "the ", "le ", "la ",
    "el ",  "il ",  "lo ",  "os ",  "as ",  "l'",   "l\u2019", "o ", "a ",
};

/// One accent folding: a lower-case letter and its plain replacement.
struct Fold {
    // The search key of the table. Rows must stay in ascending order of this value, as find_fold
    // halves the range and would miss letters placed out of order. Capitals have no rows, because
    // the caller lower-cases first.
    char32_t from;
    // UTF-8 text rather than a single character, since some letters fold to two, such as U+00DF to
    // "ss" and U+0153 to "oe". The last row stays within Cyrillic: U+0451 becomes U+0435.
    std::string_view to;
};

// Accent folding of lower-case letters, sorted by code point for binary search.
constexpr Fold kFolds[] = {
    {U'\u00DF', "ss"}, {U'\u00E0', "a"}, {U'\u00E1', "a"}, {U'\u00E2', "a"}, {U'\u00E3', "a"},
    {U'\u00E4', "a"},  {U'\u00E5', "a"}, {U'\u00E6', "ae"}, {U'\u00E7', "c"}, {U'\u00E8', "e"},
    {U'\u00E9', "e"},  {U'\u00EA', "e"}, {U'\u00EB', "e"}, {U'\u00EC', "i"}, {U'\u00ED', "i"},
    {U'\u00EE', "i"},  {U'\u00EF', "i"}, {U'\u00F1', "n"}, {U'\u00F2', "o"}, {U'\u00F3', "o"},
    {U'\u00F4', "o"},  {U'\u00F5', "o"}, {U'\u00F6', "o"}, {U'\u00F8', "o"}, {U'\u00F9', "u"},
    {U'\u00FA', "u"},  {U'\u00FB', "u"}, {U'\u00FC', "u"}, {U'\u00FD', "y"}, {U'\u00FF', "y"},
    {U'\u0101', "a"},  {U'\u0103', "a"}, {U'\u0105', "a"}, {U'\u0107', "c"}, {U'\u010D', "c"},
    {U'\u010F', "d"},  {U'\u0111', "d"}, {U'\u0113', "e"}, {U'\u0115', "e"}, {U'\u0117', "e"},
    {U'\u0119', "e"},  {U'\u011B', "e"}, {U'\u012B', "i"}, {U'\u012D', "i"}, {U'\u012F', "i"},
    {U'\u0142', "l"},  {U'\u0144', "n"}, {U'\u0148', "n"}, {U'\u014D', "o"}, {U'\u014F', "o"},
    {U'\u0151', "o"},  {U'\u0153', "oe"}, {U'\u0155', "r"}, {U'\u0159', "r"}, {U'\u015B', "s"},
    {U'\u015F', "s"},  {U'\u0161', "s"}, {U'\u0165', "t"}, {U'\u0169', "u"}, {U'\u016B', "u"},
    {U'\u016D', "u"},  {U'\u016F', "u"}, {U'\u0171', "u"}, {U'\u0173', "u"}, {U'\u017A', "z"},
    {U'\u017C', "z"},  {U'\u017E', "z"}, {U'\u0451', "\u0435"},
};

// The text without leading Unicode white space.
std::string_view trim_start(std::string_view text) {
    // Both ends are trimmed just to find where the first visible character stands; the result is
    // then cut from the original text at that offset, so white space at the end is kept.
    const std::string_view trimmed = util::trim_white_space(text);
    // With nothing left there is no first character to measure from, so the pointer subtraction
    // below is skipped.
    if (trimmed.empty()) return trimmed;
    return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Looks up the plain replacement of one lower-case letter. The result points into kFolds and needs
// no release; a null pointer means the letter has no folding, and the caller then decides whether
// to keep or drop it.
const std::string_view* find_fold(char32_t c) {
    // Gives the first row whose letter is not below c, which need not be c itself. U+00F0, for
    // instance, has no row and lands on U+00F1.
    const auto* it = std::lower_bound(std::begin(kFolds), std::end(kFolds), c,
                                      [](const Fold& f, char32_t x) { return f.from < x; });
    // The end test must come before the read: a letter above U+0451, such as a Chinese character,
    // lands past the last row. The equality test then rejects a neighbouring row.
    if (it != std::end(kFolds) && it->from == c) return &it->to;
    return nullptr;
}

// Scans a key table from the top for an exact match and gives the name of the first row that has
// it, so a repeated key further down would have no effect. Taking the array by reference lets the
// compiler deduce N, so both tables share this code without passing a length. A partial match
// counts as no match; fragments are the business of contains_any.
template <std::size_t N>
std::optional<std::string_view> find_key(const KeyName (&table)[N], std::string_view key) {
    for (const auto& row : table) {
        if (row.key == key) return row.name;
    }
    return std::nullopt;
}

// Tells whether a fragment occurs anywhere in the key, at the start, in the middle or at the end.
// The order of the fragments affects the time taken but not the answer. Fragments must not be
// empty, because an empty one is found in every key and would make every title match.
bool contains_any(std::string_view key, std::span<const std::string_view> fragments) {
    return std::any_of(fragments.begin(), fragments.end(),
                       [key](std::string_view f) { return key.find(f) != std::string_view::npos; });
}

// The canonical name of a text already repaired and trimmed (steps 2 and 3 of the lookup).
std::optional<std::string_view> lookup_repaired(std::string_view t) {
    // Standard step: the text is repaired once more, as a title can carry two layers of mis-decoding.
    const std::string t2_owned = normalize_replay_text(t);
    // A view into t2_owned, which therefore has to live as long as t2 and the article-free rest
    // cut from it.
    const std::string_view t2 = t2_owned;
    // A title that is empty or a Brawl name after this second repair skips the battleground
    // tables, but still goes on to the ARAM step, which works from t.
    if (!t2.empty() && !is_brawl_map(t2)) {
        const std::string key = normalize_map_title(t2);
        if (!key.empty()) {
            // The whole title is tried before its article is removed, since some keys include the
            // article: "lestoursdudestin" is a row of its own and matches here directly.
            if (auto hit = battleground_for_key(key)) return hit;
            const std::string_view rest = strip_map_article(t2);
            // strip_map_article returns a part of its argument, so an equal length means nothing
            // was removed and a second lookup would only repeat the same key.
            if (rest.size() != t2.size()) {
                const std::string rest_key = normalize_map_title(rest);
                // A title can consist of an article alone: "l'" leaves an empty rest, and with it
                // an empty key that names no map.
                if (!rest_key.empty()) {
                    // Catches articles the table does not list. "The Cursed Hollow" gives
                    // "thecursedhollow", which has no row; without the article it gives
                    // "cursedhollow", which does. A miss here is not final, as the ARAM step
                    // follows.
                    if (auto hit = battleground_for_key(rest_key)) return hit;
                }
            }
        }
    }
    // ARAM step.
    const std::string key = normalize_map_title(t);
    // Nothing but punctuation or symbols, or text that cannot be decoded, leaves no key to search
    // for.
    if (key.empty()) return std::nullopt;
    // The match is exact here, unlike in is_aram_map. A title with key "silvercity2" counts as an
    // ARAM map there, yet gets no canonical name from this table.
    if (auto hit = aram_map_for_key(key)) return hit;
    const std::string_view rest = strip_map_article(t);
    if (rest.size() != t.size()) {
        const std::string rest_key = normalize_map_title(rest);
        // This is the last attempt, so its result is returned as it is, hit or miss.
        if (!rest_key.empty()) return aram_map_for_key(rest_key);
    }
    return std::nullopt;
}

// Translates a matchmaking id into a mode label. The aram flag matters for one id alone; the other
// ids have a fixed label whatever the map is.
std::string_view label_for_amm_id(std::uint64_t id, bool aram) {
    switch (id) {
        case 50001: return kModeQuickMatch;
        case 50021: return kModeVersusAi;
        // This id covers two modes, so the map titles decide. Without an ARAM title the answer is
        // kModeBrawl, even if no candidate is a known Brawl name.
        case 50031: return aram ? kModeAram : kModeBrawl;
        case 50051: return kModeUnrankedDraft;
        case 50061: return kModeHeroLeague;
        case 50071: return kModeTeamLeague;
        case 50091: return kModeStormLeague;
        case 50101: return kModeAram;
        // An id without a case is still an answer for the caller: game_mode_from_amm_id returns
        // this label at once and does not go on to its later tests.
        default: return kModeUnknown;
    }
}

}  // namespace

// Builds the key used by the tables and fragment lists: the text is repaired, decoded, lower-cased
// and folded, and whatever is neither a letter nor a digit is dropped. "Blackheart's Bay" becomes
// "blackheartsbay", and "Garten der Ängste" becomes "gartenderangste". Changing a step here
// changes the keys, so the tables would have to change with it. The result can be empty, which
// callers treat as no match.
std::string normalize_map_title(std::string_view text) {
    const std::string repaired = normalize_replay_text(text);
    std::string key;
    // The repaired length is a good estimate, as most characters keep their size or are dropped.
    // It is no limit; the string can still grow.
    key.reserve(repaired.size());
    const auto chars = util::decode_utf8(repaired);
    // Text that is not valid UTF-8 gives an empty key instead of an error, so such a title simply
    // matches nothing.
    if (!chars) return key;
    for (char32_t c : *chars) {
        // ASCII needs no table or Unicode lookups: letters and digits stay, the rest is dropped.
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                // ASCII capitals lie 32 below their small letters: 'A' is 65 and 'a' is 97.
                key.push_back(static_cast<char>(c + 32));
            } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
                key.push_back(static_cast<char>(c));
            }
            // Spaces and punctuation reach this point without having been appended, which is how
            // they disappear from the key.
            continue;
        }
        // One capital can lower-case to several code points; in Unicode's full mapping U+0130
        // becomes "i" and a combining dot. Each resulting code point is therefore folded and
        // tested by itself.
        for (char32_t lc : util::lower_mapping(c)) {
            // Folding comes before the alphanumeric test because an accented letter would pass
            // that test too and be kept with its accent, missing the plain keys.
            if (const auto* fold = find_fold(lc)) {
                key.append(*fold);
            } else if (util::is_alphanumeric(lc)) {
                // Letters without a folding, such as Chinese, Korean and most Cyrillic ones, are
                // kept as they are, which is why the tables hold keys in those scripts.
                util::append_utf8(key, lc);
            }
        }
    }
    return key;
}

// Recognises an ARAM map by a fragment inside its key, so extra words around the name do no harm:
// "Silver City (ARAM)" gives "silvercityaram", which contains "silvercity". Being true here does
// not guarantee that aram_map_for_key finds a name.
bool is_aram_map(std::string_view text) {
    // A blank title is answered before the costlier repair and key building.
    if (util::trim_white_space(text).empty()) return false;
    const std::string key = normalize_map_title(text);
    return !key.empty() && contains_any(key, kAramFragments);
}

// Recognises a Brawl map by a fragment inside its key, such as "checkpointhanamura" from
// "Checkpoint: Hanamura". lookup_canonical_map relies on it to leave such titles without a
// canonical name.
bool is_brawl_map(std::string_view text) {
    if (util::trim_white_space(text).empty()) return false;
    // One key serves both tests: an ARAM map is never a Brawl map.
    const std::string key = normalize_map_title(text);
    // The ARAM fragments take precedence over the Brawl ones. "Brawl: Silver City" gives
    // "brawlsilvercity", which holds a fragment of both lists and so does not count as a Brawl
    // map.
    return !key.empty() && !contains_any(key, kAramFragments) && contains_any(key, kBrawlFragments);
}

// Removes at most one leading article, whatever its case, along with the white space around the
// text. The result is a view into the caller's text, which must outlive it. Callers compare
// lengths to see whether something was removed.
std::string_view strip_map_article(std::string_view text) {
    const std::string_view t = util::trim_white_space(text);
    const std::string lower = util::to_lower(t);
    for (std::string_view article : kArticles) {
        // The space stored with most articles makes sure a whole word is matched: "Lost Cavern"
        // does not begin with "los " and stays intact. The elided forms have no space, as the next
        // word follows their apostrophe directly.
        if (lower.size() < article.size() || lower.compare(0, article.size(), article) != 0) continue;
        // A count of bytes, not characters: "l" with the curly apostrophe U+2019 takes four. It is
        // measured on the lower-case copy but applied to the original, whose letters may have
        // another length in bytes, hence the checks that follow.
        const std::size_t n = article.size();
        // The cut must fall on a character boundary of the original text.
        if (n > t.size()) continue;
        // In UTF-8 a byte of the form 10xxxxxx continues a character, so cutting in front of one
        // would split it. The size test comes first because an article that fills the whole text,
        // such as "l'", leaves no byte at n to look at.
        if (n < t.size() && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) continue;
        // Further spaces after the article go too, so "The  Cursed Hollow" with two spaces yields
        // the bare name.
        return trim_start(t.substr(n));
    }
    // Without an article the text still comes back trimmed, so it can be shorter than the
    // argument.
    return t;
}

// Expects a key from normalize_map_title and does no cleaning itself: "cursedhollow" is found,
// "Cursed Hollow" is not.
std::optional<std::string_view> battleground_for_key(std::string_view key) {
    return find_key(kBattlegroundKeys, key);
}

// The same exact search in the ARAM table, kept apart so that lookup_repaired can try the
// battlegrounds first.
std::optional<std::string_view> aram_map_for_key(std::string_view key) { return find_key(kAramKeys, key); }

// Gives the canonical English name of a title, or nothing when the title is blank, a Brawl map or
// unknown. The name views a table entry and not the local repaired text, so it remains valid after
// the return.
std::optional<std::string_view> lookup_canonical_map(std::string_view text) {
    const std::string repaired = normalize_replay_text(text);
    const std::string_view t = util::trim_white_space(repaired);
    // This test uses the repaired text, as a mis-decoded Brawl title would not show its fragments
    // before the repair.
    if (t.empty() || is_brawl_map(t)) return std::nullopt;
    return lookup_repaired(t);
}

// Always gives a text to show: the canonical name if there is one, otherwise the repaired title.
// Brawl and unknown titles thus keep their own wording and language, including white space at the
// ends, and a blank title stays blank.
std::string canonical_map_name(std::string_view text) {
    std::string repaired = normalize_replay_text(text);
    if (!util::trim_white_space(repaired).empty()) {
        if (auto name = lookup_canonical_map(repaired)) return std::string(*name);
    }
    return repaired;
}

// Decides the mode from the strongest evidence down: a numeric m_ammId, then an m_amm of false,
// then a Brawl name among the candidates, and at last kModeUnknown. An ARAM title alone does not
// lead to kModeAram; it only settles the id that two modes share.
std::string game_mode_from_amm_id(const json::Value& init_data, std::span<const std::string> candidates) {
    const json::Value* options = nullptr;
    // Each level is used only if it exists and is an object. A gap at one of them leaves options
    // null, and the mode then rests on the candidate titles. The pointers refer into init_data, so
    // nothing is copied.
    if (const json::Value* lobby = init_data.find("m_syncLobbyState"); lobby && lobby->is_object()) {
        if (const json::Value* desc = lobby->find("m_gameDescription"); desc && desc->is_object()) {
            if (const json::Value* opts = desc->find("m_gameOptions"); opts && opts->is_object()) {
                options = opts;
            }
        }
    }
    // One ARAM title among the candidates is enough, wherever it stands in the list.
    const bool aram = std::any_of(candidates.begin(), candidates.end(),
                                  [](const std::string& c) { return is_aram_map(c); });
    if (options) {
        if (const json::Value* id = options->find("m_ammId"); id && id->is_number()) {
            // A number that as_u64 cannot give as a value is treated like a missing id, and the
            // search goes on with m_amm.
            if (auto value = id->as_u64()) return std::string(label_for_amm_id(*value, aram));
        }
        // Only an explicit false means a custom game. A true, absent or non-boolean m_amm says
        // nothing about which mode was played, so the titles are tried next.
        if (const json::Value* amm = options->find("m_amm"); amm && amm->is_bool() && !amm->as_bool()) {
            return std::string(kModeCustom);
        }
    }
    // Reached when the options gave no answer. is_brawl_map excludes ARAM titles, so a list of
    // nothing but those ends in kModeUnknown, as does an empty list.
    if (std::any_of(candidates.begin(), candidates.end(), [](const std::string& c) { return is_brawl_map(c); })) {
        return std::string(kModeBrawl);
    }
    return std::string(kModeUnknown);
}

}  // namespace tarvix_uploader_lib::replay_parser
