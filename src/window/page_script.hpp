#pragma once
/// The script the window puts into its own page before the page's scripts run: the global
/// `window.__TARVIX_SHELL__` (invoke, the callback registry, the page-side listener registry, the
/// webview's label) over the script-message handler "tarvix", and the entry point through which
/// the shell delivers events.

#include <string_view>

namespace tarvix_uploader_lib::window {

/// Name of the script-message handler the page posts its calls to.
inline constexpr std::string_view kMessageHandlerName = "tarvix";

/// Body of the function the shell calls, with the argument `message` (the JSON text
/// {"event", "payload"}), to deliver one event. Values travel as arguments, never as script text.
inline constexpr std::string_view kDeliverEventCall =
    "const d = window.__TARVIX_DELIVER__; if (d) d(message); return null;";

/// The page-side script.
[[nodiscard]] std::string_view page_script();

}  // namespace tarvix_uploader_lib::window
