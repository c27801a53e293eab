#pragma once
/// The window "main" on GTK: a GtkWindow holding one WebKitWebView whose page is served from the
/// embedded assets over the "tarvix" scheme, with the security policy sent as a response header,
/// navigation kept on that scheme, the page's calls arriving through a script-message handler with
/// reply, events delivered by calling into the page, and dragged files reported as the page's
/// drag-and-drop events. It is also the platform window the application core moves, sizes, shows
/// and hides. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "platform/window.hpp"
#include "window/acl.hpp"
#include "window/config.hpp"
#include "window/drop_tracker.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tarvix_uploader_lib::window {

/// Runs `fn` on GLib's default main context (at once when already there), from any thread.
void on_main_thread(std::function<void()> fn);

/// One call from the page.
struct PageCall {
    std::string command;
    json::Value args;
    /// Local when the page was served from the embedded assets.
    PageOrigin origin = PageOrigin::Remote;
    std::string window_label;
    /// Answers the page once: `ok` with the answer, or not with the error value. Callable from any
    /// thread (the answer is carried to the main thread).
    std::function<void(bool ok, json::Value value)> reply;
};

/// How the window is made.
struct MainWindowOptions {
    /// Lets a WebDriver session drive this window's web view. Only with an explicit switch.
    bool automation = false;
    /// Where the web view keeps its storage and cache; empty: WebKit's own places (the XDG data
    /// and cache folders, shared by every run of the program). A dry run names its data folder.
    std::filesystem::path web_data_dir;
};

/// Turns a "text/uri-list" body into local paths; entries that are no file URIs are dropped.
[[nodiscard]] std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

/// True when `uri` is an address of the page's own origin ("tarvix://localhost/...").
[[nodiscard]] bool is_page_uri(std::string_view uri);

class MainWindow final : public platform::Window {
public:
    using CallHandler = std::function<void(PageCall call)>;
    using WindowEventHandler = std::function<void(const platform::WindowEvent& event)>;

    /// Creates the window hidden and unfocused, centred at its configured size, and starts loading
    /// the page. GTK must be initialised. `context` must outlive the window.
    static std::unique_ptr<MainWindow> create(const ApplicationContext& context, const WindowConfig& config,
                                              MainWindowOptions options);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    /// Receives every call of the page (before any access check: the handler does that).
    void set_call_handler(CallHandler handler);
    /// Receives moves, resizes and close requests.
    void set_window_event_handler(WindowEventHandler handler);
    /// Called once the window has closed for good.
    void set_closed_handler(std::function<void()> handler);

    /// Events the page has subscribed to: only those are delivered.
    void add_listener(std::string_view event);
    void remove_listener(std::string_view event);

    [[nodiscard]] std::string_view label() const;
    [[nodiscard]] GtkWidget* gtk_window() const;
    [[nodiscard]] WebKitWebView* web_view() const;

    // platform::Window, in physical pixels.
    [[nodiscard]] std::optional<bool> is_visible() const override;
    [[nodiscard]] std::optional<bool> is_minimized() const override;
    [[nodiscard]] std::optional<bool> is_maximized() const override;
    [[nodiscard]] std::optional<platform::PhysicalPosition> outer_position() const override;
    [[nodiscard]] std::optional<platform::PhysicalSize> inner_size() const override;
    [[nodiscard]] std::optional<std::vector<platform::Monitor>> available_monitors() const override;
    bool set_inner_size(platform::PhysicalSize size) override;
    bool set_outer_position(platform::PhysicalPosition position) override;
    bool maximize() override;
    bool show() override;
    bool hide() override;
    bool unminimize() override;
    bool set_focus() override;
    /// Delivers the event to the page when the page listens to it.
    void emit(std::string_view event, const json::Value& payload) override;

    struct Impl;

private:
    explicit MainWindow(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix_uploader_lib::window
