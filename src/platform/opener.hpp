#pragma once
/// Opening web addresses and folders with the user's default handler, never through a shell.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// Hands a URL or a folder to the desktop's default application.
class Opener {
public:
    virtual ~Opener() = default;
    /// Opens a "mailto:", "tel:", "http://" or "https://" URL; empty on success, else the error
    /// text ("Not allowed to open url {url}" for any other address).
    [[nodiscard]] virtual std::string open_url(std::string_view url) = 0;
    /// Opens a folder in the file manager; empty on success, else the error text.
    [[nodiscard]] virtual std::string open_path(const std::filesystem::path& path) = 0;

    /// The desktop's default handlers (GIO), started directly, never through a shell.
    [[nodiscard]] static std::unique_ptr<Opener> create();
};

/// True for the addresses the opener hands on: those that begin with "mailto:", "tel:", "http://"
/// or "https://" (exactly, letter case included) and hold no NUL or line break. Anything else
/// (file:, custom schemes, command-like text) is refused.
[[nodiscard]] bool is_openable_url(std::string_view url);

}  // namespace tarvix_uploader_lib::platform
