#include "platform/tray.hpp"

namespace tarvix_uploader_lib::platform {

// Until a tray implementation is wired in, the program runs as it does on a desktop without one.
std::unique_ptr<Tray> Tray::create(const std::vector<TrayMenuItem>&, TrayMenuHandler, std::string& error) {
    error = "no system tray is available";
    return nullptr;
}

}  // namespace tarvix_uploader_lib::platform
