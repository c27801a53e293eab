// Walks a folder of replays (QIRN_EXTRA_REPLAYS, else the project's sample folder) and prints, for
// every .StormReplay, its summary in JSON form and then the outcome of its match record. Fails
// when a file raises anything but one of the parser's own ParseError cases.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/validation.hpp"

namespace fs = std::filesystem;
namespace rp = tarvix_uploader_lib::replay_parser;

namespace {

std::vector<std::uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main() {
    const char* extra = std::getenv("QIRN_EXTRA_REPLAYS");
    const fs::path folder = extra != nullptr && *extra != '\0' ? fs::path(extra) : fs::path(TARVIX_REPLAY_DIR);
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().extension() == ".StormReplay") files.push_back(it->path());
    }
    if (ec) {
        std::cerr << "cannot walk " << folder << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end());

    int unexpected = 0;
    auto run = [&](const fs::path& file, auto&& body) {
        const std::string name = file.filename().string();
        try {
            const std::string outcome = body(name);
            std::cout << name << '\t' << outcome << '\n';
        } catch (const rp::ParseError& e) {
            std::cout << name << '\t' << "ParseError: " << e.what() << '\n';
        } catch (const std::exception& e) {
            ++unexpected;
            std::cout << name << '\t' << "UNEXPECTED: " << e.what() << '\n';
        }
    };

    for (const fs::path& file : files) {
        run(file, [&](const std::string& name) {
            return json::write(rp::to_json(rp::parse_replay_summary(read_all(file), name)));
        });
    }

    const auto now = std::chrono::system_clock::now();
    const auto today = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{today};
    const auto time_of_day = std::chrono::floor<std::chrono::seconds>(now - today);
    for (const fs::path& file : files) {
        run(file, [&](const std::string& name) -> std::string {
            const rp::MatchRecord record = rp::parse_replay_for_validation(read_all(file), name);
            const auto failure = rp::validate_match_record(record, date, time_of_day);
            return failure ? std::string(failure->code) + ": " + failure->message : "valid";
        });
    }

    std::cout << files.size() << " replays, " << unexpected << " unexpected errors\n";
    return unexpected == 0 && !files.empty() ? 0 : 1;
}
