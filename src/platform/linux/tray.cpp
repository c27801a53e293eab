// The tray icon on Linux: a status-notifier item through libayatana-appindicator. It is made
// whenever there is a display: at login the desktop's panel often starts after the program, and a
// panel may crash and restart; the indicator registers with each status-notifier host that comes.
// Whether a host is there to show it is followed from the watcher's own word all along, so that
// the window's thread reads it at once when it matters (closing the window, opening Settings).

#include "platform/tray.hpp"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging.hpp"
#include "platform/linux/icon_file.hpp"
#include "platform/linux/status_notifier_host.hpp"

namespace tarvix_uploader_lib::platform {
namespace {

constexpr const char* kIconName = "tarvix-uploader-tray";
constexpr std::string_view kTarget = "tarvix_uploader_lib::tray";

/// An XEmbed system tray on X11 owns the selection "_NET_SYSTEM_TRAY_S{screen}"; the indicator
/// falls back to such an icon when no status-notifier host exists.
bool xembed_tray_present(GdkDisplay* display) {
#ifdef GDK_WINDOWING_X11
    if (!GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(x));
    const Atom atom = XInternAtom(x, selection.c_str(), False);
    return XGetSelectionOwner(x, atom) != None;
#else
    (void)display;
    return false;
#endif
}

class IndicatorTray final : public Tray {
public:
    struct Item {
        std::string id;
        TrayMenuHandler* on_select;
    };

    /// Lives on the main thread; tooltip updates reach it through the main loop and find it gone
    /// once the tray was destroyed.
    struct Impl {
        AppIndicator* indicator = nullptr;
        GtkWidget* menu = nullptr;
        GtkWidget* status_line = nullptr;
        TrayMenuHandler on_select;
        TrayHostHandler on_host;
        std::vector<std::unique_ptr<Item>> items;
        /// A status-notifier host (the tray of KDE, of GNOME's extension, of most panels) shows
        /// the items that register with the watcher. The watcher and the host need not be one
        /// process: on Plasma the watcher lives in kded and the host in the panel, so after a
        /// panel crash the watcher is still there with nothing to show its items. So it is the
        /// watcher's word on a registered host that counts, not the indicator's registration.
        std::unique_ptr<StatusNotifierHostWatch> hosts;
        std::mutex text_mutex;
        /// The text of the latest set_tooltip, and whether an apply that will show it is posted;
        /// guarded by text_mutex.
        std::string text;
        bool apply_posted = false;

        ~Impl() {
            if (indicator != nullptr) {
                app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(indicator);
            }
            if (menu != nullptr) {
                gtk_widget_destroy(menu);
                g_object_unref(menu);
            }
        }
        /// Shows the latest text (main thread).
        void apply() {
            std::string latest;
            {
                std::lock_guard lock(text_mutex);
                latest = text;
                apply_posted = false;
            }
            app_indicator_set_title(indicator, latest.c_str());
            gtk_menu_item_set_label(GTK_MENU_ITEM(status_line), latest.c_str());
        }
    };

    explicit IndicatorTray(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    void set_tooltip(const std::string& text) override {
        // The apply reads the latest text when it runs rather than carrying its own: a text set on
        // the main thread and one set on another thread just before it reach the indicator in
        // either order, and the later one must be what stays. Always through the main loop, so
        // GTK is touched on the main thread only, also while the loop is not running.
        {
            std::lock_guard lock(impl_->text_mutex);
            impl_->text = text;
            if (std::exchange(impl_->apply_posted, true)) return;  // the posted apply shows it
        }
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                if (auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock()) impl->apply();
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<Impl>(impl_), [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
    }

    [[nodiscard]] bool shown() const override {
        if (impl_->hosts->present()) return true;
        // Without a status-notifier host the indicator falls back to an XEmbed icon.
        GdkDisplay* display = gdk_display_get_default();
        return display != nullptr && xembed_tray_present(display);
    }

private:
    std::shared_ptr<Impl> impl_;
};

/// A status-notifier host came or went, as the watcher said, on its way to the main thread.
struct HostChange {
    std::weak_ptr<IndicatorTray::Impl> tray;
    bool now;
};

/// Logs the change and tells the handler (main thread).
void on_hosts_changed(IndicatorTray::Impl* impl, bool now) {
    if (now) {
        logging::info(kTarget, "System tray appeared; the tray icon is shown there");
    } else {
        logging::warn(kTarget,
                      "System tray went away; the icon comes back with it, and until then closing the window ends the "
                      "program");
    }
    if (impl->on_host) impl->on_host();
}

void on_item_activate(GtkMenuItem*, gpointer data) {
    const auto* item = static_cast<IndicatorTray::Item*>(data);
    if (*item->on_select) (*item->on_select)(item->id);
}

}  // namespace

std::unique_ptr<Tray> Tray::create(const TrayLayout& layout, TrayMenuHandler on_select, TrayIconHandler /*on_icon*/,
                                   TrayHostHandler on_host, std::string& error) {
    if (gtk_init_check(nullptr, nullptr) == FALSE || gdk_display_get_default() == nullptr) {
        error = "no display to show a tray icon on";
        return nullptr;
    }
    const auto icon_file = write_icon_file(kIconName, layout.icon_png);
    if (!icon_file) {
        error = "the tray icon image could not be written";
        return nullptr;
    }

    auto impl = std::make_shared<IndicatorTray::Impl>();
    impl->on_select = std::move(on_select);
    impl->on_host = std::move(on_host);
    // Started first, so that the first answer is on its way while the icon is made.
    impl->hosts = std::make_unique<StatusNotifierHostWatch>([weak = std::weak_ptr(impl)](bool now) {
        // Told on the watch's thread; the log and the handler go through the main loop.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                const auto* change = static_cast<HostChange*>(data);
                if (auto tray = change->tray.lock()) on_hosts_changed(tray.get(), change->now);
                return G_SOURCE_REMOVE;
            },
            new HostChange{weak, now}, [](gpointer data) { delete static_cast<HostChange*>(data); });
    });
    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    // The indicator shows no tooltip: the status text heads the menu, as a line nobody can choose.
    impl->status_line = gtk_menu_item_new_with_label(layout.tooltip.c_str());
    gtk_widget_set_sensitive(impl->status_line, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->status_line);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
    for (const TrayMenuItem& entry : layout.menu) {
        if (entry.id.empty()) {
            gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), gtk_separator_menu_item_new());
            continue;
        }
        GtkWidget* widget = gtk_menu_item_new_with_label(entry.label.c_str());
        impl->items.push_back(std::make_unique<IndicatorTray::Item>(IndicatorTray::Item{entry.id, &impl->on_select}));
        g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), impl->items.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    }
    gtk_widget_show_all(impl->menu);

    impl->indicator = app_indicator_new_with_path(layout.id.c_str(), kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  icon_file->parent_path().c_str());
    if (impl->indicator == nullptr) {
        error = "the tray icon could not be created";
        return nullptr;
    }
    app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
    app_indicator_set_title(impl->indicator, layout.tooltip.c_str());
    app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_unique<IndicatorTray>(std::move(impl));
}

}  // namespace tarvix_uploader_lib::platform
