#include "platform/dialogs.hpp"

namespace tarvix_uploader_lib::platform {

// Until native pickers are wired in, every picker answers "cancelled".
std::unique_ptr<Dialogs> Dialogs::create() { return std::make_unique<CancelledDialogs>(); }

}  // namespace tarvix_uploader_lib::platform
