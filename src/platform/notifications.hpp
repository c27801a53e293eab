#pragma once
/// Desktop notifications.

#include <memory>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// Shows one notification with a title and a plain-text body (never interpreted as markup).
class Notifications {
public:
    virtual ~Notifications() = default;
    /// False when it could not be shown; callers ignore failures.
    virtual bool show(std::string_view title, std::string_view body) = 0;

    /// The desktop's notification service (libnotify) when one answers on the session bus, else
    /// one that logs each notice. The body is escaped for the servers that read markup in it.
    [[nodiscard]] static std::unique_ptr<Notifications> create();
};

/// Notifications of the headless shell: each notice becomes an info line of the log.
class LoggedNotifications final : public Notifications {
public:
    bool show(std::string_view title, std::string_view body) override;
};

}  // namespace tarvix_uploader_lib::platform
