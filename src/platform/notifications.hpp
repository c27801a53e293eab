#pragma once
/// Desktop notifications.

#include <memory>
#include <string_view>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::platform {

/// Shows one notification with a title and a plain-text body (never interpreted as markup).
class Notifications {
public:
    virtual ~Notifications() = default;
    /// Takes the notice on and returns at once: it never waits on a desktop service, since callers
    /// include the window's thread. True when the notice was taken on: it is shown later, or, when
    /// it cannot be, its title, body and the reason go to the log. False when it was not taken on
    /// (the object is being destroyed, or no thread could be had to send it, which is logged).
    /// Callers ignore the result.
    virtual bool show(std::string_view title, std::string_view body) = 0;

    /// The desktop's notification service on the session bus, which the bus starts when none runs
    /// and one is installed to start that way. show() queues the notice for a sender thread; a
    /// service that does not answer makes the oldest waiting notices drop, a notice that waited
    /// more than 30 s on `clock` is not shown any more, and destruction does not wait for the
    /// service; each such notice is logged instead. The body is escaped only for a service that
    /// reads markup in it. `icon_png` (a PNG file's bytes) is the notices' icon, handed over as a
    /// file; the notices name the program's launcher as their desktop entry.
    [[nodiscard]] static std::unique_ptr<Notifications> create(
        std::string_view icon_png, std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
};

/// Notifications of the headless shell: each notice becomes an info line of the log.
class LoggedNotifications final : public Notifications {
public:
    bool show(std::string_view title, std::string_view body) override;
};

}  // namespace tarvix_uploader_lib::platform
