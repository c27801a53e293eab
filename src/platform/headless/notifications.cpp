/*
 * Hands a notification's title and body to the info log.
 */
#include "platform/notifications.hpp"

#include "logging.hpp"

namespace tarvix_uploader_lib::platform {

bool LoggedNotifications::show(std::string_view title, std::string_view body) {
    logging::info("tarvix_uploader_lib::platform", "Notification: {}: {}", title, body);
    // The answer is never false, even for empty text.
    return true;
}

}  // namespace tarvix_uploader_lib::platform
