#pragma once
/// Desktop notifications.

#include <memory>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// Shows one notification with a title and a plain-text body (never interpreted as markup).
class Notifications {
public:
    virtual ~Notifications() = default;
    /// False when it could not be shown; callers ignore failures. Never waits on a desktop
    /// service: callers include the window's thread.
    virtual bool show(std::string_view title, std::string_view body) = 0;

    /// The desktop's notification service, looked for at each notice; a notice that no service
    /// owns is logged instead. show() hands the notice to a sender thread and returns at once
    /// (false only when it could not be handed over); a service that does not answer makes the
    /// oldest waiting notices drop, and destruction does not wait for it. The body is escaped
    /// only for a service that reads markup in it. `icon_png` (a PNG file's bytes) is the
    /// notices' icon, handed over as a file.
    [[nodiscard]] static std::unique_ptr<Notifications> create(std::string_view icon_png);
};

/// Notifications of the headless shell: each notice becomes an info line of the log.
class LoggedNotifications final : public Notifications {
public:
    bool show(std::string_view title, std::string_view body) override;
};

}  // namespace tarvix_uploader_lib::platform
