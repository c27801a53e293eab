/*
 * Hands a line to the process-wide logger at the level named by the function. The caller picks the
 * target, and the message is passed on unchanged.
 */
#include "tarvix_api/api_log.hpp"

#include "logging.hpp"

namespace tarvix_uploader_lib::tarvix_api::api_log {

void error(std::string_view target, std::string_view message) {
    logging::log_record(logging::Level::Error, target, message);
}
void warn(std::string_view target, std::string_view message) {
    logging::log_record(logging::Level::Warn, target, message);
}
void info(std::string_view target, std::string_view message) {
    logging::log_record(logging::Level::Info, target, message);
}

}  // namespace tarvix_uploader_lib::tarvix_api::api_log
