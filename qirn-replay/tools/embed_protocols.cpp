// Build-time tool: compiles the folder of per-build protocol documents ({build}.json) into a C++
// source defining the library's embedded protocol table.
//
//     embed_protocols <documents folder> <output .cpp>
//
// Neighbouring builds mostly share their document apart from the leading build number, so a
// document that begins with {"build":<its own build> is stored as the tail after that number,
// and each distinct tail once. Any other document is stored whole.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "embedded_table.hpp"

namespace fs = std::filesystem;
using qirn_replay::detail::EmbeddedRow;
using qirn_replay::detail::kBuildKeyPrefix;

namespace {

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return static_cast<bool>(in) || in.eof();
}

/// The build a file name names: decimal digits, then ".json".
bool build_of(const fs::path& path, std::uint32_t& build) {
    if (path.extension() != ".json") return false;
    const std::string stem = path.stem().string();
    if (stem.empty() || stem.size() > 10) return false;
    const auto res = std::from_chars(stem.data(), stem.data() + stem.size(), build);
    return res.ec == std::errc() && res.ptr == stem.data() + stem.size();
}

/// One stored text as concatenated string literals, escaped so that any byte survives.
void write_literal(std::ostream& out, std::string_view text) {
    constexpr std::size_t kChunk = 4000;
    if (text.empty()) {
        out << "    \"\"\n";
        return;
    }
    for (std::size_t at = 0; at < text.size(); at += kChunk) {
        out << "    \"";
        for (const char c : text.substr(at, kChunk)) {
            const auto b = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\' || c == '?') {
                out << '\\' << c;
            } else if (b >= 0x20 && b < 0x7F) {
                out << c;
            } else {
                const char digits[] = {'\\', static_cast<char>('0' + (b >> 6)), static_cast<char>('0' + ((b >> 3) & 7)),
                                       static_cast<char>('0' + (b & 7))};
                out.write(digits, sizeof digits);
            }
        }
        out << "\"\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_protocols <documents folder> <output .cpp>\n";
        return 2;
    }
    const fs::path folder = argv[1];
    const fs::path output = argv[2];

    std::vector<std::pair<std::uint32_t, fs::path>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::uint32_t build = 0;
        if (entry.is_regular_file() && build_of(entry.path(), build)) files.emplace_back(build, entry.path());
    }
    if (ec) {
        std::cerr << "embed_protocols: cannot list " << folder << ": " << ec.message() << "\n";
        return 1;
    }
    if (files.empty()) {
        std::cerr << "embed_protocols: no {build}.json documents in " << folder << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end());
    for (std::size_t i = 1; i < files.size(); ++i) {
        if (files[i].first == files[i - 1].first) {
            std::cerr << "embed_protocols: two documents for build " << files[i].first << ": " << files[i - 1].second
                      << " and " << files[i].second << "\n";
            return 1;
        }
    }

    std::vector<std::string> texts;
    std::map<std::string, std::uint32_t, std::less<>> tail_index;
    std::vector<EmbeddedRow> rows;
    std::size_t total = 0;
    for (const auto& [build, path] : files) {
        std::string doc;
        if (!read_file(path, doc)) {
            std::cerr << "embed_protocols: cannot read " << path << "\n";
            return 1;
        }
        total += doc.size();
        std::string prefix(kBuildKeyPrefix);
        prefix += std::to_string(build);
        const bool shared_form = doc.size() > prefix.size() && doc.compare(0, prefix.size(), prefix) == 0 &&
                                 (doc[prefix.size()] == ',' || doc[prefix.size()] == '}');
        if (shared_form) {
            std::string tail = doc.substr(prefix.size());
            auto it = tail_index.find(tail);
            if (it == tail_index.end()) {
                it = tail_index.emplace(tail, static_cast<std::uint32_t>(texts.size())).first;
                texts.push_back(std::move(tail));
            }
            rows.push_back(EmbeddedRow{build, it->second, false});
        } else {
            rows.push_back(EmbeddedRow{build, static_cast<std::uint32_t>(texts.size()), true});
            texts.push_back(std::move(doc));
        }
    }

    std::ostringstream out;
    out << "// Generated by embed_protocols from " << files.size() << " protocol documents (" << total
        << " bytes, " << texts.size() << " distinct texts). Do not edit.\n"
        << "#include \"embedded_table.hpp\"\n\n"
        << "namespace qirn_replay::detail {\nnamespace {\n\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out << "constexpr char kText" << i << "[] =\n";
        write_literal(out, texts[i]);
        out << "    ;\n\n";
    }
    out << "constexpr std::string_view kTexts[] = {\n";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        out << "    std::string_view(kText" << i << ", sizeof kText" << i << " - 1),\n";
    }
    out << "};\n\nconstexpr EmbeddedRow kRows[] = {\n";
    for (const EmbeddedRow& r : rows) {
        out << "    {" << r.build << "u, " << r.text << "u, " << (r.whole ? "true" : "false") << "},\n";
    }
    out << "};\n\n}  // namespace\n\n"
        << "EmbeddedTable embedded_protocol_table() noexcept { return EmbeddedTable{kTexts, kRows}; }\n\n"
        << "}  // namespace qirn_replay::detail\n";

    std::ofstream file(output, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
        std::cerr << "embed_protocols: cannot write " << output << "\n";
        return 1;
    }
    return 0;
}
