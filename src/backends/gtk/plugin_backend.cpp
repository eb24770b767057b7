/*
 * Gives the page's platform services a GTK, GDK, GIO and keybinder implementation, through a
 * backend that holds only a weak reference to the core. Calls that need the core lock it first and
 * fail with the loop-ended error once it is gone. Menus for windows, popups and tray icons all
 * pass their callbacks through activation(), which sends the shell's predefined items to the core
 * and every other id to the caller. Work that finishes later, a clipboard read or a file-manager
 * call, hands heap-allocated state to a C callback that takes ownership and frees it after one
 * call.
 */
#include "backends/gtk/plugin_backend.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "shell/core_base.hpp"
#include "shell/default_menu.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "backends/gtk/menu.hpp"
#include "backends/gtk/tray.hpp"

namespace selka::backends::gtk {

namespace {

using shell::MenuActivated;

class GtkPluginBackend final : public shell::PluginBackend {
 public:
  explicit GtkPluginBackend(std::weak_ptr<GtkCore> core) : core_(std::move(core)) {}
  // Each grab is unbound with the same keystring and handler it was bound with, before the map
  // frees the Grab whose address keybinder was given.
  ~GtkPluginBackend() override {
    for (auto& [accel, grab] : grabs_) keybinder_unbind(grab->keystring.c_str(), on_key);
  }

  std::string shell_version() override {
    return fmt::format("gtk {}.{}.{}, webkitgtk {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                       gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                       webkit_get_micro_version());
  }

  Result<shell::PhysicalPosition> cursor_position() override {
    GdkDevice* pointer = default_pointer();
    if (!pointer) return fail("there is no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(gdk_display_get_default(), x, y);
    // With no monitor at the point the scale is 1. Otherwise the position is multiplied by that
    // monitor's factor: (100, 50) on a scale-2 monitor gives (200, 100).
    const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
    return shell::PhysicalPosition{x * scale, y * scale};
  }

  Status set_app_menu(const shell::Menu& menu, MenuActivated on_activate) override {
    auto core = core_.lock();
    // A core without a configuration has no main window label to use, and is reported the same way
    // as an ended loop.
    if (!core || !core->definition().config) return fail(std::string(shell::kLoopEndedError));
    return install_menu_bar(core->definition().config->main_window.label, menu, std::move(on_activate));
  }

  Status set_window_menu(std::string_view label, const shell::Menu& menu, MenuActivated on_activate) override {
    return install_menu_bar(std::string(label), menu, std::move(on_activate));
  }

  Status popup_menu(std::string_view label, const shell::Menu& menu, std::optional<shell::LogicalPosition> at,
                    MenuActivated on_activate) override {
    auto [core, window] = lookup(label);
    if (!window) return std::unexpected(window.error());
    auto& w = *window;
    // No accelerator group is given, so the popup carries no keyboard accelerators.
    auto built = build_menu(menu, nullptr, activation(core, std::move(on_activate)));
    if (!built) return fail(built.error());
    GtkWidget* popup = built->get();
    // The view holds the menu from here until it is destroyed.
    gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(w->web_view()), nullptr);
    // The menu goes away once it is closed, whatever was picked.
    g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       // The destroy is put off to an idle callback, so the menu is not torn down
                       // inside its own signal handler while GTK is still dispatching on it.
                       g_idle_add(+[](gpointer m) -> gboolean {
                         gtk_widget_destroy(GTK_WIDGET(m));
                         return G_SOURCE_REMOVE;
                       }, shell);
                     }), nullptr);
    GdkWindow* view_window = gtk_widget_get_window(GTK_WIDGET(w->web_view()));
    // A position is used only when the view has a GdkWindow. It becomes a 1×1 rectangle at the
    // rounded point, so (10.6, 3.2) gives (11, 3). Otherwise the menu opens at the pointer.
    if (at && view_window) {
      GdkRectangle rect{static_cast<int>(std::lround(at->x)), static_cast<int>(std::lround(at->y)), 1, 1};
      gtk_menu_popup_at_rect(GTK_MENU(popup), view_window, &rect,
                             GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    } else {
      gtk_menu_popup_at_pointer(GTK_MENU(popup), nullptr);
    }
    return {};
  }

  // The indicator's title is what hosts show as the icon's name or tooltip:
  // the tooltip goes there. The title is the label beside the icon.
  Status tray_apply(const shell::TrayIconState& state, MenuActivated on_activate) override {
    auto core = core_.lock();
    if (!core) return fail(std::string(shell::kLoopEndedError));
    TrayHost& tray = core->tray();
    // A missing menu, tooltip or title counts as empty, so an update clears what was set before.
    const shell::Menu menu = state.menu.value_or(shell::Menu{});
    const std::string title = state.tooltip.value_or("");
    const std::string label = state.title.value_or("");
    MenuActivate activate = activation(core, std::move(on_activate));
    // A new icon is created from the spec and then given its label, because the spec carries no
    // label. An existing one has each property set again in turn, and the first failure stops the
    // rest.
    if (!tray.contains(state.id)) {
      TrayIconSpec spec;
      spec.id = state.id;
      spec.icon = state.icon_file;
      spec.title = title;
      spec.menu = menu;
      spec.visible = state.visible;
      if (auto st = tray.create(spec, std::move(activate)); !st) return st;
      return tray.set_label(state.id, label);
    }
    if (auto st = tray.set_menu(state.id, menu, std::move(activate)); !st) return st;
    // Only a given icon file replaces the current image; without one the icon stays as it is.
    if (state.icon_file)
      if (auto st = tray.set_icon(state.id, *state.icon_file); !st) return st;
    if (auto st = tray.set_title(state.id, title); !st) return st;
    if (auto st = tray.set_label(state.id, label); !st) return st;
    return tray.set_visible(state.id, state.visible);
  }

  Status tray_remove(std::string_view id) override {
    auto core = core_.lock();
    if (!core) return fail(std::string(shell::kLoopEndedError));
    return core->tray().remove(id);
  }

  void clipboard_read_text(shell::TextCallback done) override {
    auto* pending = new shell::TextCallback(std::move(done));
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
                               [](GtkClipboard*, const gchar* text, gpointer data) {
                                 // The unique_ptr frees the callback that was allocated for this
                                 // one request. A null text, meaning the clipboard has none,
                                 // reaches the caller as nullopt.
                                 std::unique_ptr<shell::TextCallback> cb(static_cast<shell::TextCallback*>(data));
                                 (*cb)(text ? std::optional<std::string>(text) : std::nullopt);
                               },
                               pending);
  }

  Status clipboard_write_text(const std::string& text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // A clipboard manager, where one runs, keeps the text after the program ends.
    gtk_clipboard_store(clipboard);
    return {};
  }

  Status grab_shortcut(const std::string& accelerator, shell::ShortcutActivated on_activate) override {
    // keybinder is initialised lazily, on the first grab only.
    if (!keybinder_ready_) {
      keybinder_init();
      keybinder_ready_ = true;
    }
    if (!keybinder_supported()) return fail("global shortcuts need an X11 display");
    // The Grab lives on the heap so the pointer handed to keybinder stays valid however the map
    // changes.
    auto grab = std::make_unique<Grab>(Grab{accelerator, keybinder_string(accelerator), std::move(on_activate)});
    if (!keybinder_bind(grab->keystring.c_str(), on_key, grab.get()))
      return fail("the system refused the shortcut `" + accelerator + "`: another program may hold it");
    grabs_[accelerator] = std::move(grab);
    return {};
  }

  Status ungrab_shortcut(const std::string& accelerator) override {
    auto it = grabs_.find(accelerator);
    if (it == grabs_.end()) return fail("the shortcut `" + accelerator + "` is not grabbed");
    // Unbinding before erasing means keybinder drops its pointer before the Grab is freed.
    keybinder_unbind(it->second->keystring.c_str(), on_key);
    grabs_.erase(it);
    return {};
  }

  Status open_url(const std::string& url) override {
    glib::ErrorPtr error;
    const auto context = glib::adopt_ref(gdk_display_get_app_launch_context(gdk_display_get_default()));
    if (g_app_info_launch_default_for_uri(url.c_str(), G_APP_LAUNCH_CONTEXT(context.get()), glib::out_ptr(error))) return {};
    // A failure with no GError is reported as having no application.
    return fail(fmt::format("cannot open {}: {}", url, error ? error->message : "no application"));
  }

  // The file manager's own interface selects the item; without one, the
  // folder opens in the default application for folders.
  Status reveal_in_folder(const std::filesystem::path& item) override {
    // Converts a filesystem path to a file URI through GFile.
    auto uri_of = [](const char* path) {
      const auto file = glib::adopt_ref(g_file_new_for_path(path));
      const glib::CharPtr uri(g_file_get_uri(file.get()));
      return std::string(uri.get());
    };
    const std::string item_uri = uri_of(item.c_str());
    // An item with no parent part, such as a bare "notes.txt", falls back to showing "/".
    const std::string folder_uri = uri_of(item.parent_path().empty() ? "/" : item.parent_path().c_str());

    const auto bus = glib::adopt_ref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    // Without a session bus there is no file manager interface to ask, so the folder is opened
    // directly.
    if (!bus) return open_folder(folder_uri);
    const gchar* uris[] = {item_uri.c_str(), nullptr};
    // The callback takes ownership of this string. If the call fails or passes its 5000 ms timeout
    // with no reply, it opens the folder instead, and that Status goes unread.
    auto* fallback = new std::string(folder_uri);
    g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer data) {
                             std::unique_ptr<std::string> folder_uri(static_cast<std::string*>(data));
                             const glib::VariantPtr reply(
                                 g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                             if (!reply) (void)open_folder(*folder_uri);
                           },
                           fallback);
    // Success is returned before the D-Bus call completes; any later failure only triggers the
    // fallback.
    return {};
  }

 private:
  struct Grab {
    std::string accelerator;
    std::string keystring;
    shell::ShortcutActivated on_activate;
  };

  // The keystring keybinder passes is ignored. The handler gets the accelerator exactly as the
  // caller grabbed it.
  static void on_key(const char*, void* data) {
    auto* grab = static_cast<Grab*>(data);
    grab->on_activate(grab->accelerator, true);
  }

  // Static, so the capture-less D-Bus callback can call it.
  static Status open_folder(const std::string& folder_uri) {
    glib::ErrorPtr error;
    if (g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, glib::out_ptr(error))) return {};
    return fail(fmt::format("cannot show {}: {}", folder_uri, error ? error->message : "no file manager"));
  }

  // The core is returned with the window so the caller can build an activation that refers back to
  // it.
  std::pair<std::shared_ptr<GtkCore>, Result<std::shared_ptr<GtkWindowImpl>>> lookup(std::string_view label) const {
    auto core = core_.lock();
    if (!core) return {nullptr, fail(shell::kLoopEndedError)};
    return {core, core->window_for<GtkWindowImpl>(label)};
  }

  // Items of page-made menus go to the services; the shell's own items to
  // the core; the editing items to the focused page.
  MenuActivate activation(const std::shared_ptr<GtkCore>& core, MenuActivated on_activate) const {
    // The closure keeps only a weak reference, so a menu never keeps the core alive. Once the core
    // is gone, clicks are ignored.
    std::weak_ptr<GtkCore> weak = core;
    return [weak, on_activate = std::move(on_activate)](const std::string& id) {
      auto c = weak.lock();
      if (!c) return;
      if (shell::predefined_name(id)) {
        c->activate_menu_item(id);
        return;
      }
      on_activate(id);
    };
  }

  // Puts a menu bar above the window's web view, in place of the one there,
  // with its accelerators instead of the old ones.
  Status install_menu_bar(const std::string& label, const shell::Menu& menu, MenuActivated on_activate) {
    auto [core, window] = lookup(label);
    if (!window) return std::unexpected(window.error());
    auto& w = *window;
    // build_menu_bar adds the menu's accelerators to this new group, which then replaces the
    // window's groups.
    auto accels = glib::adopt_ref(gtk_accel_group_new());
    auto built = build_menu_bar(menu, accels.get(), activation(core, std::move(on_activate)));
    if (!built) return fail(built.error());
    GtkWindow* win = w->gtk_window();
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(win));
    // The window's child must be a GtkBox. Any other layout leaves the window unchanged and fails.
    if (!box || !GTK_IS_BOX(box)) return fail("the window `" + label + "` has no place for a menu bar");
    const glib::ListPtr children(gtk_container_get_children(GTK_CONTAINER(box)));
    // Every menu bar already in the box is destroyed, not only the first one.
    for (GList* l = children.get(); l; l = l->next)
      if (GTK_IS_MENU_BAR(l->data)) gtk_widget_destroy(GTK_WIDGET(l->data));
    // The list is copied because removing a group changes the list the window owns. Every
    // accelerator group on the window is removed, not only one from an earlier menu.
    const glib::SListPtr groups(g_slist_copy(gtk_accel_groups_from_object(G_OBJECT(win))));
    for (GSList* g = groups.get(); g; g = g->next) gtk_window_remove_accel_group(win, GTK_ACCEL_GROUP(g->data));
    gtk_window_add_accel_group(win, accels.get());
    accels.reset();  // the window holds it
    GtkWidget* bar = built->get();
    gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
    // Packing appends the bar, and moving it to index 0 places it above the web view.
    gtk_box_reorder_child(GTK_BOX(box), bar, 0);
    gtk_widget_show_all(bar);
    return {};
  }

  std::weak_ptr<GtkCore> core_;
  // The transparent comparator lets lookups use other string types without building a std::string.
  std::map<std::string, std::unique_ptr<Grab>, std::less<>> grabs_;
  bool keybinder_ready_ = false;
};

}  // namespace

// The shared_ptr becomes the backend's weak_ptr, so the backend never owns the core.
std::shared_ptr<shell::PluginBackend> make_plugin_backend(const std::shared_ptr<GtkCore>& core) {
  return std::make_shared<GtkPluginBackend>(core);
}

}  // namespace selka::backends::gtk
