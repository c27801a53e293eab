#pragma once
// The program's log as a test sees it: the process-wide logger's file pointed at a private folder.

#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "logging.hpp"
#include "support/test_support.hpp"

namespace test_support {

/// Log lines written while it lives: the process-wide logger's file is pointed at a private folder
/// that is removed with the capture. The logger may keep the removed file open until it is pointed
/// elsewhere, which does not stop the removal.
class LogCapture {
public:
    LogCapture() {
        tarvix_uploader_lib::logging::install_logger();
        tarvix_uploader_lib::logging::init_logging(dir_.path());
    }
    /// Everything logged since construction.
    [[nodiscard]] std::string text() const { return read_file(dir_.path() / "logs" / "tarvix-uploader.log"); }
    /// The messages logged since construction under `target`.
    [[nodiscard]] std::vector<std::string> messages(std::string_view target) const {
        std::istringstream in(text());
        std::vector<std::string> out;
        std::string line;
        const std::string marker = std::string(target) + "] ";
        while (std::getline(in, line)) {
            const auto at = line.find(marker);
            if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
        }
        return out;
    }

private:
    TempDir dir_;
};

}  // namespace test_support
