#include "platform/notifications.hpp"

#include "logging.hpp"

namespace tarvix_uploader_lib::platform {

// Until a desktop notification service is wired in, every shell logs its notices.
std::unique_ptr<Notifications> Notifications::create() { return std::make_unique<LoggedNotifications>(); }

bool LoggedNotifications::show(std::string_view title, std::string_view body) {
    logging::info("tarvix_uploader_lib::platform", "Notification: {}: {}", title, body);
    return true;
}

}  // namespace tarvix_uploader_lib::platform
