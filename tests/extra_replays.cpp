// Walks a folder of replays (QIRN_EXTRA_REPLAYS, else the project's sample folder) and prints, for
// every .StormReplay, its summary in JSON form and then the outcome of its match record. Fails
// when a file raises anything but one of the parser's own ParseError cases.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "replay_parser/match_record.hpp"
#include "replay_parser/replay_parser.hpp"
#include "replay_parser/validation.hpp"
#include "replay_samples.hpp"
#include "runtime/clock.hpp"

namespace fs = std::filesystem;
namespace rp = tarvix_uploader_lib::replay_parser;
namespace qt = qirn_replay::testing;

int main() {
    const std::vector<fs::path> files = qt::replay_files();
    if (files.empty()) {
        std::cerr << "no replays found under " << qt::replay_dir() << "\n";
        return 1;
    }

    int unexpected = 0;
    auto run = [&](const std::string& name, auto&& body) {
        try {
            const std::string outcome = body();
            std::cout << name << '\t' << outcome << '\n';
        } catch (const rp::ParseError& e) {
            std::cout << name << '\t' << "ParseError: " << e.what() << '\n';
        } catch (const std::exception& e) {
            ++unexpected;
            std::cout << name << '\t' << "UNEXPECTED: " << e.what() << '\n';
        }
    };

    const auto now = tarvix_uploader_lib::runtime::Clock::system()->now();
    const auto today = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date{today};
    const auto time_of_day = std::chrono::floor<std::chrono::seconds>(now - today);
    for (const fs::path& file : files) {
        const std::string name = file.filename().string();
        const std::vector<std::uint8_t> bytes = qt::read_bytes(file);
        run(name, [&] { return json::write(rp::to_json(rp::parse_replay_summary(bytes, name))); });
        run(name, [&]() -> std::string {
            const rp::MatchRecord record = rp::parse_replay_for_validation(bytes, name);
            const auto failure = rp::validate_match_record(record, date, time_of_day);
            return failure ? std::string(failure->code) + ": " + failure->message : "valid";
        });
    }

    std::cout << files.size() << " replays, " << unexpected << " unexpected errors\n";
    return unexpected == 0 ? 0 : 1;
}
