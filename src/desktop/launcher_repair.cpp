/*
 * Finds desktop launchers that still run an older installation of the program, rewrites their
 * command to the given executable and clears away what that installation left behind. The
 * background task calls repair_launchers, which collects likely files, splits each Exec value into
 * words, lets plan_launcher pick the word to replace and hands that choice to repoint_launcher.
 * The rewrite reads the file again and goes ahead only if the chosen word is still in place. A
 * stale binary is deleted only after its launcher was rewritten, and cleanup_legacy_install then
 * removes the known leftovers. Path comparisons all go through normalize_path_for_compare.
 */
#include "desktop/launcher_repair.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <system_error>

#include "desktop/errno_text.hpp"
#include "desktop/product.hpp"
#include "logging.hpp"
#include "platform/known_folders.hpp"
#include "runtime/blocking.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::desktop {
namespace {

constexpr std::string_view kTarget = "tarvix_uploader_lib::shortcut_repair";
constexpr const char* kGroup = "Desktop Entry";
// Kept in lower case because it is compared with lowered text: as a prefix of launcher file names
// and, in classify_launcher, as the whole name of the old install folder.
constexpr std::string_view kTitleMarker = "tarvix replay uploader";
constexpr std::string_view kInstallerStem = "tarvix-replay-uploader";
/// A launcher is a small text file; anything larger is not read for markers.
constexpr std::uintmax_t kMaxLauncherBytes = 1024 * 1024;

// These deleters let the early returns below release what GLib allocated with GLib's own
// functions; plain delete would be wrong for this memory.
struct KeyFileDeleter {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileDeleter>;

struct StrvDeleter {
    void operator()(gchar** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<gchar*, StrvDeleter>;

struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

// Without both flags, g_key_file_to_data would write back a launcher stripped of its comments and
// of the translated entries for other locales.
constexpr GKeyFileFlags kKeepAll = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);

/// The launcher's key file, comments and translations kept for a rewrite.
KeyFile load_key_file(const std::filesystem::path& launcher, GError** error) {
    KeyFile kf(g_key_file_new());
    if (!g_key_file_load_from_file(kf.get(), launcher.c_str(), kKeepAll, error)) return nullptr;
    return kf;
}

/// The bytes of the launcher itself, never through a link, only when it is a small regular file.
Result<std::string> read_launcher_itself(const std::filesystem::path& launcher) {
    const util::OwnFile file = util::open_own_file(launcher, O_RDONLY);
    if (file.kind == util::OwnFileKind::Link) return Failure{"the launcher is a link"};
    // Missing is let through here so that the next check reports it with the system's error text
    // instead of calling it irregular.
    if (file.kind != util::OwnFileKind::Regular && file.kind != util::OwnFileKind::Missing) {
        return Failure{"the launcher is not a regular file"};
    }
    if (!file.fd.valid()) return Failure{errno_text(file.error)};
    auto bytes = util::read_up_to(file.fd.get(), kMaxLauncherBytes);
    if (!bytes) return Failure{bytes.error()};
    if (bytes.value().size() > kMaxLauncherBytes) return Failure{"the launcher is too large"};
    return std::move(bytes).value();
}

/// The words of the launcher's Exec value, as GLib's launcher code splits them.
std::optional<std::vector<std::string>> exec_words(GKeyFile* kf) {
    // GLib undoes the key file's own escapes here; the shell-like quoting inside the value is a
    // second layer that g_shell_parse_argv undoes next. A null means there is no group or no Exec
    // key.
    GText exec(g_key_file_get_string(kf, kGroup, "Exec", nullptr));
    if (!exec) return std::nullopt;
    gchar** argv = nullptr;
    if (!g_shell_parse_argv(exec.get(), nullptr, &argv, nullptr)) return std::nullopt;
    Strv owned(argv);
    std::vector<std::string> words;
    for (gchar** p = argv; *p != nullptr; ++p) words.emplace_back(*p);
    // A value that starts with "" parses well but has no program in its first word, so it counts
    // as unusable. Callers may therefore rely on words[0] being present and not empty.
    if (words.empty() || words[0].empty()) return std::nullopt;
    return words;
}

/// The file's bytes up to the cap; nullopt when it cannot be read or is larger.
std::optional<std::string> read_small_file(const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec || size > kMaxLauncherBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The file may have shrunk since its size was taken, so the string is cut to what was really
    // read; bytes added since then are ignored.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// A cheap filter before any parsing: a title at the start of the name is enough, otherwise the
// text must mention the executable or an installer in any letter case. It expects lower_name
// already in lower case. Passing only means that the launcher gets a plan, which may still be to
// keep it.
bool is_candidate(const std::filesystem::path& file, const std::string& lower_name) {
    if (lower_name.starts_with(kTitleMarker)) return true;
    const auto bytes = read_small_file(file);
    if (!bytes) return false;
    const std::string lower = util::ascii_lower(*bytes);
    return lower.find(kExecutableName) != std::string::npos || lower.find(kInstallerStem) != std::string::npos;
}

// The characters that force an Exec argument into double quotes; quote_exec_argument asks this for
// each character.
bool is_reserved(char c) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    return kReserved.find(c) != std::string_view::npos;
}

// --- the command a launcher runs -----------------------------------------------------------------

/// One word of a shell script, quotes removed, with its bytes in the script.
struct ScriptWord {
    // The text is for comparing, while begin and end (one past the last byte) mark the raw form,
    // quotes included, so that it can be replaced in place. In the script exec "/a b/x" -q the
    // second word has the text /a b/x and the range 5 to 13.
    std::string text;
    std::size_t begin = 0;
    std::size_t end = 0;
};

/// Splits a script as a POSIX shell reads its words: blanks and the operators ; & | < > ( )
/// separate them, '…' is literal, "…" and a bare backslash escape, and a # that starts a word
/// comments out the rest of its line. Expansions stay as written. nullopt when a quote is open.
std::optional<std::vector<ScriptWord>> script_words(std::string_view script) {
    static constexpr std::string_view kOperators = ";&|<>()";
    std::vector<ScriptWord> words;
    std::size_t i = 0;
    const std::size_t n = script.size();
    while (i < n) {
        const char c = script[i];
        // Operators are dropped, not returned, so the result does not tell where a command starts:
        // cd /opt&&./x gives the words cd, /opt and ./x. Callers must judge each word on its own.
        if (c == ' ' || c == '\t' || c == '\n' || kOperators.find(c) != std::string_view::npos) {
            ++i;
            continue;
        }
        if (c == '#') {
            while (i < n && script[i] != '\n') ++i;
            continue;
        }
        ScriptWord word;
        word.begin = i;
        // Quoted and bare pieces that touch are joined into one word, as a shell does: a'b c'"d"
        // becomes the single word ab cd. Only an unquoted blank or operator ends it.
        while (i < n) {
            const char d = script[i];
            if (d == ' ' || d == '\t' || d == '\n' || kOperators.find(d) != std::string_view::npos) break;
            if (d == '\'') {
                const std::size_t close = script.find('\'', i + 1);
                if (close == std::string_view::npos) return std::nullopt;
                word.text.append(script.substr(i + 1, close - i - 1));
                i = close + 1;
            } else if (d == '"') {
                ++i;
                while (true) {
                    if (i >= n) return std::nullopt;
                    const char e = script[i];
                    if (e == '"') break;
                    // Inside double quotes a backslash escapes just these five characters. Before
                    // any other it is an ordinary byte and stays in the text, and a backslash
                    // followed by a line feed vanishes as a line continuation.
                    if (e == '\\' && i + 1 < n && std::string_view("$`\"\\\n").find(script[i + 1]) != std::string_view::npos) {
                        if (script[i + 1] != '\n') word.text.push_back(script[i + 1]);
                        i += 2;
                        continue;
                    }
                    word.text.push_back(e);
                    ++i;
                }
                ++i;
            } else if (d == '\\') {
                if (i + 1 < n && script[i + 1] != '\n') word.text.push_back(script[i + 1]);
                i += 2;
            } else {
                word.text.push_back(d);
                ++i;
            }
        }
        // A backslash as the very last byte moves i to n + 1, so the end is limited to n to keep
        // the range inside the script.
        word.end = std::min(i, n);
        words.push_back(std::move(word));
    }
    return words;
}

/// A path for a shell script: as it is when the shell reads it so, else in single quotes.
std::string shell_quote(std::string_view text) {
    // An empty text must be quoted as '' or the shell would see no word at all.
    bool plain = !text.empty();
    for (char c : text) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("/._-+:@%,").find(c) != std::string_view::npos;
        plain = plain && safe;
    }
    if (plain) return std::string(text);
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
            // is added and a new quote is opened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// Gives the last path component in lower case, whatever folder it stands in, so that /usr/bin/env
// and env are recognised alike. Trailing slashes are already gone: /Opt/Env/ gives env.
std::string lower_file_name(const std::filesystem::path& path) {
    const std::string key = normalize_path_for_compare(path);
    const std::size_t slash = key.rfind('/');
    return util::ascii_lower(slash == std::string::npos ? key : key.substr(slash + 1));
}

/// A leading "~/", "$HOME/" or "${HOME}/" (or the bare form) taken as the home folder.
std::filesystem::path expand_home(std::string_view text, const std::filesystem::path& home) {
    if (!home.empty()) {
        for (std::string_view prefix : {"~", "$HOME", "${HOME}"}) {
            if (text == prefix) return home;
            // The slash right after the prefix is required, so ~bob/x and $HOMER/x are not
            // mistaken for the home folder and stay as written.
            if (text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == '/') {
                return home / std::filesystem::path(text.substr(prefix.size() + 1));
            }
        }
    }
    return std::filesystem::path(text);
}

/// An option ("-x", "--x") or an assignment ("NAME=value") is an argument, never a program.
bool can_be_program(std::string_view text) {
    if (text.empty() || text.front() == '-') return false;
    if (text.size() == 2 && text.front() == '%') return false;  // a field code such as %U
    // An equals sign makes an assignment only when no slash comes before it: A=/opt/x is refused,
    // while /opt/a=b/x is still a path.
    const std::size_t eq = text.find('=');
    return eq == std::string_view::npos || text.find('/') < eq;
}

/// The shell words: their "-c" option takes the script that follows.
bool is_shell(std::string_view lower_name) {
    static constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "busybox"};
    for (std::string_view shell : kShells) {
        if (lower_name == shell) return true;
    }
    return false;
}

/// A short-option cluster that holds c: "-c", "-lc", "-ec".
bool is_command_option(std::string_view word) {
    if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
    for (char c : word.substr(1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return word.find('c') != std::string_view::npos;
}

/// When words[at] is a shell, the index of the script its "-c" takes; npos otherwise.
std::size_t shell_script_index(const std::vector<std::string>& words, std::size_t at) {
    if (at >= words.size() || !is_shell(lower_file_name(words[at]))) return std::string::npos;
    for (std::size_t i = at + 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        // The first word that is not an option ends the search, because from there on the words
        // belong to a script file: in bash run.sh -c the last word is an argument of run.sh.
        if (w.empty() || w[0] != '-' || w == "--" || w == "-") return std::string::npos;
        // A -c with nothing after it has no script, which is reported like no shell at all.
        if (is_command_option(w)) return i + 1 < words.size() ? i + 1 : std::string::npos;
    }
    return std::string::npos;
}

/// The program behind the wrappers that only change how it starts: env (its options and
/// assignments), gamemoderun, prime-run. npos when nothing is left.
std::size_t unwrapped_program(const std::vector<std::string>& words) {
    std::size_t i = 0;
    // Wrappers are peeled off one after another, so they may be nested. For env -u LANG A=1
    // gamemoderun /opt/x the index goes from 0 to 1, 3 and 4 inside env, then to 5 past
    // gamemoderun, and 5 is returned.
    while (i < words.size()) {
        const std::string name = lower_file_name(words[i]);
        if (name == "gamemoderun" || name == "prime-run") {
            ++i;
            continue;
        }
        if (name != "env") break;
        ++i;
        while (i < words.size()) {
            const std::string& w = words[i];
            if (w == "--") {
                ++i;
                break;
            }
            // These options take their value from the next word, so both are skipped; otherwise
            // the value would pass for the program. The index may run past the end, which the
            // final check turns into npos.
            if (w == "-u" || w == "-C" || w == "--unset" || w == "--chdir") {
                i += 2;
                continue;
            }
            if (!w.empty() && w[0] == '-') {
                ++i;
                continue;
            }
            if (w.find('=') != std::string::npos) {
                ++i;
                continue;
            }
            break;
        }
    }
    return i < words.size() ? i : std::string::npos;
}

/// Every word of the command that may be a program, in order: the Exec words, and in place of a
/// shell's "-c" script, the script's words.
std::vector<ExecProgram> program_candidates(const std::vector<std::string>& words, const std::filesystem::path& home) {
    std::vector<ExecProgram> out;
    std::size_t script = std::string::npos;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i == script) {
            // A script with an open quote cannot be split, so it adds no candidate instead of a
            // wrong one.
            if (auto inner = script_words(words[i])) {
                for (const ScriptWord& w : *inner) {
                    if (!can_be_program(w.text)) continue;
                    // Both forms are kept: the expanded path is what gets compared, while the text
                    // as written is what repoint_launcher later looks for in the file.
                    out.push_back(ExecProgram{i, std::pair{w.begin, w.end}, w.text, expand_home(w.text, home)});
                }
            }
            continue;
        }
        // Each word is tried as a shell, not just the first, so wrapped shells are found too. In
        // env A=1 sh -c '...' the shell is at index 2 and its script at 4, which the loop reaches
        // later and splits instead of taking it as one word.
        if (const std::size_t s = shell_script_index(words, i); s != std::string::npos) script = s;
        if (!can_be_program(words[i])) continue;
        out.push_back(ExecProgram{i, std::nullopt, words[i], expand_home(words[i], home)});
    }
    return out;
}

/// Whether the file name is one the old installations used: the executable, an installer, or the
/// product's title followed by "_".
bool names_old_installation(const std::filesystem::path& path) {
    const std::string file = lower_file_name(path);
    return file == kExecutableName || file.starts_with("tarvix-replay-uploader-setup") ||
           file.starts_with("tarvix replay uploader_");
}

}  // namespace

std::optional<LauncherPaths> launcher_paths(const platform::KnownFolders& folders) {
    const auto home = folders.profile();
    const auto data = folders.roaming_app_data();
    // Home and data folder are both required, since the current and the old install paths derive
    // from them. The desktop and menu folders are optional, and one that is unknown is simply not
    // searched.
    if (!home || !data) return std::nullopt;
    LauncherPaths paths;
    paths.home = *home;
    paths.current_install = *home / ".local" / "bin" / kExecutableName;
    paths.legacy_folder = *data / kProductName;
    if (auto desktop = folders.desktop()) paths.launcher_folders.push_back(*desktop);
    if (auto menu = folders.applications_menu()) paths.launcher_folders.push_back(*menu);
    return paths;
}

std::string normalize_path_for_compare(const std::filesystem::path& path) {
    // Works on the text alone: the disk is not touched and links are not resolved, so
    // /opt/./app//x/ becomes /opt/app/x even if nothing is there. The root folder becomes an empty
    // string. Use the result for comparing only, not for opening files.
    std::string s = util::utf8_lossy(path.lexically_normal().native());
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool is_current_install_path(const std::filesystem::path& path, const LauncherPaths& paths) {
    return normalize_path_for_compare(path) == normalize_path_for_compare(paths.current_install);
}

// Decides from names alone whether a launcher is stale. The old executable's name or an
// installer's name is enough under any launcher name; a target with an unrelated name counts only
// when the launcher itself carries the product's title. No file is looked at, so a caller that
// deletes must check the disk itself.
LauncherVerdict classify_launcher(std::string_view file_name, const std::filesystem::path& target,
                                  const std::filesystem::path& executable) {
    const std::string name = util::ascii_lower(file_name);
    if (!name.ends_with(".desktop")) return LauncherVerdict::Keep;
    const std::string key = normalize_path_for_compare(target);
    // The target being the given executable is tested before any name rule, because a current
    // installation may have the same file name as an old one.
    if (key.empty() || key == normalize_path_for_compare(executable)) return LauncherVerdict::Keep;
    const std::size_t slash = key.rfind('/');
    const std::string file = util::ascii_lower(slash == std::string::npos ? key : key.substr(slash + 1));
    const bool titled = name.starts_with(kTitleMarker);

    bool stale = false;
    bool old_executable = false;
    if (file == kExecutableName) {
        stale = true;
        old_executable = true;
    } else if (file.starts_with("tarvix-replay-uploader-setup")) {
        stale = true;
    } else if (file.starts_with("tarvix replay uploader_")) {
        // This prefix alone is too weak a sign: the launcher must also carry the title, or the
        // target's name must end in -setup.
        stale = titled || file.ends_with("-setup");
    } else {
        stale = titled;
    }
    if (!stale) return LauncherVerdict::Keep;

    bool in_legacy_folder = false;
    // For a file directly in the root folder slash is 0 and slash - 1 would wrap round to the
    // largest value, so that case is left out.
    if (slash != std::string::npos && slash > 0) {
        const std::size_t before = key.rfind('/', slash - 1);
        if (before != std::string::npos) {
            // Takes the name of the folder that holds the target: in /a/Tarvix Replay Uploader/f
            // the slashes are at 2 and 25, so 22 characters from index 3 are compared with the
            // title.
            in_legacy_folder = util::ascii_lower(key.substr(before + 1, slash - before - 1)) == kTitleMarker;
        }
    }
    // Removal needs both signs, the executable's exact name and the old folder's name. An
    // installer in that folder, or the executable anywhere else, is only repointed away from.
    return old_executable && in_legacy_folder ? LauncherVerdict::RepointAndRemove : LauncherVerdict::Repoint;
}

// Picks the one word of a command that should be replaced, or returns an empty plan when the
// launcher is to stay. Known old names are looked for in all words, scripts included; only if none
// is found is the launcher's main program considered.
LauncherPlan plan_launcher(std::string_view file_name, const std::vector<std::string>& words,
                           const std::filesystem::path& executable, const std::filesystem::path& home) {
    if (!util::ascii_lower(file_name).ends_with(".desktop")) return {};
    const std::vector<ExecProgram> candidates = program_candidates(words, home);
    const std::string running = normalize_path_for_compare(executable);
    // This pass goes over all candidates before the next one picks any, so a command that names
    // both the running program and an old one is left alone.
    for (const ExecProgram& c : candidates) {
        // Already this installation, however it is wrapped.
        if (normalize_path_for_compare(c.path) == running) return {};
    }
    for (const ExecProgram& c : candidates) {
        // Needed before classify_launcher, which calls nearly any target stale when the launcher
        // has the product's title. Without this test, the first word of such a launcher, env for
        // instance, would be replaced instead of the program behind it.
        if (!names_old_installation(c.path)) continue;
        const LauncherVerdict verdict = classify_launcher(file_name, c.path, executable);
        if (verdict != LauncherVerdict::Keep) return {verdict, c};
    }
    // A launcher named after the product that runs something else: its program, behind the
    // wrappers that only change how it starts (a script's program is not guessed).
    const std::size_t at = unwrapped_program(words);
    if (at == std::string::npos || !can_be_program(words[at])) return {};
    if (shell_script_index(words, at) != std::string::npos) return {};
    ExecProgram program{at, std::nullopt, words[at], expand_home(words[at], home)};
    const LauncherVerdict verdict = classify_launcher(file_name, program.path, executable);
    if (verdict == LauncherVerdict::Keep) return {};
    return {verdict, std::move(program)};
}

std::vector<std::string> repoint_exec(std::vector<std::string> words, const ExecProgram& program,
                                      const std::filesystem::path& executable) {
    // A position that does not fit the words, here or in the range check below, leaves them
    // unchanged instead of writing out of bounds.
    if (program.word >= words.size()) return words;
    std::string& word = words[program.word];
    if (!program.span) {
        word = executable.string();
        return words;
    }
    const auto [begin, end] = *program.span;
    if (begin > end || end > word.size()) return words;
    // The path enters shell text here, so it needs shell quoting, and the rest of the script keeps
    // its bytes. With the range 5 to 11, exec /old/x -q becomes exec '/new dir/x' -q.
    word.replace(begin, end - begin, shell_quote(executable.string()));
    return words;
}

std::optional<std::vector<std::string>> launcher_exec(const std::filesystem::path& launcher) {
    // This read follows links, unlike the one in repoint_launcher, so a linked launcher still gets
    // a plan; repair_launchers then only logs it.
    KeyFile kf = load_key_file(launcher, nullptr);
    if (!kf) return std::nullopt;
    return exec_words(kf.get());
}

std::string quote_exec_argument(std::string_view argument) {
    // A field code such as %U must stay outside quotes, or the desktop may not replace it by the
    // files it opens.
    const bool field_code = argument.size() == 2 && argument[0] == '%';
    bool needs_quotes = argument.empty();
    for (char c : argument) needs_quotes = needs_quotes || is_reserved(c);
    if (field_code || !needs_quotes) return std::string(argument);
    std::string out = "\"";
    for (char c : argument) {
        // These four keep a special meaning inside double quotes, so each gets a backslash: a$b c
        // becomes "a\$b c". The key file's own escaping comes on top when the value is stored.
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// Works from a fresh read of the file, because the plan was made from an earlier one. All checks
// are made on the copy in memory and the write comes last, so a failed check leaves the launcher
// as it was.
Result<Done> repoint_launcher(const std::filesystem::path& launcher, const ExecProgram& program,
                              const std::filesystem::path& executable) {
    auto bytes = read_launcher_itself(launcher);
    if (!bytes) return Failure{bytes.error()};
    GError* error = nullptr;
    KeyFile kf(g_key_file_new());
    if (!g_key_file_load_from_data(kf.get(), bytes.value().data(), bytes.value().size(), kKeepAll, &error)) {
        // The message is copied first, since g_clear_error frees the text it points to.
        std::string message = error != nullptr ? error->message : "cannot read the launcher";
        g_clear_error(&error);
        return Failure{message};
    }
    auto words = exec_words(kf.get());
    if (!words) return Failure{"the launcher has no program"};
    // The command must still hold the program where the plan found it.
    bool unchanged = program.word < words->size();
    if (unchanged && program.span) {
        // Start, end and text must all match one word. The text alone could also occur elsewhere
        // in the script, and the range alone could now hold another word.
        auto inner = script_words((*words)[program.word]);
        unchanged = inner.has_value() && std::any_of(inner->begin(), inner->end(), [&](const ScriptWord& w) {
                        return w.begin == program.span->first && w.end == program.span->second &&
                               w.text == program.written;
                    });
    } else if (unchanged) {
        unchanged = (*words)[program.word] == program.written;
    }
    if (!unchanged) return Failure{"the launcher changed"};

    const std::vector<std::string> wanted = repoint_exec(*words, program, executable);
    if (program.span) {
        // The script must read back as the same words with only the program replaced.
        auto before = script_words((*words)[program.word]);
        auto after = script_words(wanted[program.word]);
        bool same = before && after && before->size() == after->size();
        for (std::size_t i = 0; same && i < before->size(); ++i) {
            // Words are matched by index, because a new path of another length shifts the offsets
            // of those after it. The start offset is used only in the old list, to tell which word
            // was replaced.
            const bool replaced = (*before)[i].begin == program.span->first;
            same = (*after)[i].text == (replaced ? executable.string() : (*before)[i].text);
        }
        if (!same) return Failure{"the new script does not read back"};
    }
    std::string exec;
    for (const std::string& w : wanted) {
        if (!exec.empty()) exec.push_back(' ');
        exec += quote_exec_argument(w);
    }
    // The new value must read back as exactly the intended words, or the file stays as it was.
    g_key_file_set_string(kf.get(), kGroup, "Exec", exec.c_str());
    auto check = exec_words(kf.get());
    if (!check || *check != wanted) return Failure{"the new Exec value does not read back"};
    // Path is the working folder of the started program; an older value could name the folder of
    // the old installation.
    g_key_file_set_string(kf.get(), kGroup, "Path", executable.parent_path().c_str());
    if (GText try_exec{g_key_file_get_string(kf.get(), kGroup, "TryExec", nullptr)}) {
        // TryExec follows the program it named; one that names a wrapper stays.
        if (try_exec.get() == program.written) g_key_file_set_string(kf.get(), kGroup, "TryExec", executable.c_str());
    }
    gsize length = 0;
    GText data(g_key_file_to_data(kf.get(), &length, nullptr));
    if (!data) return Failure{"the launcher could not be written"};
    struct stat st {};
    // The launcher keeps its permission bits, including the execute bit that some desktops want
    // before they run a desktop file; 0644 is used when they cannot be read.
    const mode_t mode = ::lstat(launcher.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
    if (auto failed = util::write_file_atomically(launcher, std::string_view(data.get(), length), mode)) {
        return Failure{*failed};
    }
    return Done{};
}

// Launchers are collected first and changed afterwards, because a rewrite alters the very folders
// being listed. A launcher that cannot be read or rewritten is skipped and the others still get
// their turn.
void repair_launchers(const LauncherPaths& paths, const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> candidates;
    for (const auto& folder : paths.launcher_folders) {
        std::error_code ec;
        std::filesystem::directory_iterator it(folder, ec);
        // A folder that is missing or cannot be read sets ec and ends its listing without an
        // exception; launchers found so far are kept.
        for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            std::error_code type_ec;
            // This test follows links, so a link to a regular file passes here and is sorted out
            // by the lstat further down.
            if (!it->is_regular_file(type_ec)) continue;
            const std::string name = it->path().filename().native();
            if (!util::is_valid_utf8(name)) continue;
            const std::string lower = util::ascii_lower(name);
            if (!lower.ends_with(".desktop")) continue;
            if (is_candidate(it->path(), lower)) candidates.push_back(it->path());
        }
    }
    // The parent folder is needed because repoint_launcher stores it as the working folder.
    if (candidates.empty() || !executable.has_parent_path()) return;

    std::error_code ec;
    // Links are resolved so that the folder can be compared with the canonical path of a target,
    // and it need not exist. On an error the result is empty, which rules out any deletion below.
    const auto legacy = std::filesystem::weakly_canonical(paths.legacy_folder, ec);
    for (const auto& launcher : candidates) {
        const std::string name = launcher.filename().native();
        const auto words = launcher_exec(launcher);
        if (!words) continue;
        const LauncherPlan plan = plan_launcher(name, *words, executable, paths.home);
        if (plan.verdict == LauncherVerdict::Keep) continue;
        const std::filesystem::path& target = plan.program.path;
        struct stat st {};
        if (::lstat(launcher.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            // Whatever keeps the link (a dotfiles manager, say) owns the file it points to.
            logging::info(kTarget, "Not repointing shortcut {}: it is a link; it runs {} instead of {}",
                          launcher.string(), target.string(), executable.string());
            continue;
        }
        logging::info(kTarget, "Repointing stale shortcut {} from {} to {}", launcher.string(), target.string(),
                      executable.string());
        // After a failed rewrite the launcher still runs the old binary, so that file must not be
        // removed.
        if (!repoint_launcher(launcher, plan.program, executable)) continue;
        if (plan.verdict != LauncherVerdict::RepointAndRemove) continue;
        std::error_code fs_ec;
        if (!std::filesystem::is_regular_file(target, fs_ec)) continue;
        const auto canonical = std::filesystem::canonical(target, fs_ec);
        if (fs_ec) continue;
        // The verdict is asked again for the resolved path, since the target may be a link to a
        // file with another name or to the running executable itself, which gives Keep.
        if (classify_launcher(name, canonical, executable) != LauncherVerdict::RepointAndRemove) continue;
        // Only the legacy installation's own copy is ever deleted, wherever a launcher pointed.
        if (legacy.empty() || canonical.parent_path() != legacy) continue;
        if (::unlink(canonical.c_str()) != 0) {
            logging::debug(kTarget, "Could not remove stale binary {}: {}", canonical.string(), errno_text(errno));
        } else {
            logging::info(kTarget, "Removed stale uploader binary {}", canonical.string());
        }
    }
}

bool cleanup_legacy_install(const LauncherPaths& paths, const std::filesystem::path& executable) {
    // The old folder is touched only when this program runs from the current install path; a copy
    // started from elsewhere, the old folder included, removes nothing.
    if (!is_current_install_path(executable, paths)) return false;
    const std::filesystem::path& dir = paths.legacy_folder;
    struct stat st {};
    // lstat does not follow links, so a link in place of the folder ends the clean-up before
    // anything behind it is deleted.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    bool removed = false;
    for (std::string_view name : kLegacyFiles) {
        const std::filesystem::path file = dir / name;
        struct stat fst {};
        // Only entries named in kLegacyFiles are considered, and of those a folder or a link is
        // left where it is.
        if (::lstat(file.c_str(), &fst) != 0 || S_ISDIR(fst.st_mode) || S_ISLNK(fst.st_mode)) continue;
        if (::unlink(file.c_str()) != 0) {
            logging::debug(kTarget, "Could not remove legacy installer file {}: {}", file.string(), errno_text(errno));
        } else {
            logging::info(kTarget, "Removed legacy installer file {}", file.string());
            removed = true;
        }
    }
    // rmdir succeeds only on an empty folder, so a file that is not on the list keeps the folder
    // and itself in place.
    if (::rmdir(dir.c_str()) == 0) {
        logging::info(kTarget, "Removed empty legacy install directory {}", dir.string());
        removed = true;
    }
    return removed;
}

runtime::TaskHandle start_launcher_repair(runtime::Runtime& runtime, const platform::KnownFolders& folders,
                                          const std::optional<std::filesystem::path>& executable) {
    // An empty handle means no task was started: the executable or the folders are unknown, or the
    // program does not run from the current install path.
    if (!executable) return {};
    auto paths = launcher_paths(folders);
    if (!paths || !is_current_install_path(*executable, *paths)) return {};
    // The paths are held by value because the task may run after the caller's objects are gone.
    // The runtime is held by reference and must outlive the task.
    return runtime.spawn("launcher_repair", [&runtime, paths = std::move(*paths), exe = *executable](std::stop_token stop) {
        // A failed run is tried again at the next start.
        (void)runtime::run_blocking(
            runtime,
            [paths, exe] {
                // The order matters: launchers are moved off the old installation first, and the
                // binary deleted on the way lies in the folder that the clean-up can remove only
                // once it is empty.
                repair_launchers(paths, exe);
                return cleanup_legacy_install(paths, exe);
            },
            stop);
    });
}

}  // namespace tarvix_uploader_lib::desktop
