/*
 * Turns the shell's menu descriptions into GTK widgets. build_menu_bar and build_menu create the
 * top shell, and build_shell wraps the activate callback in one shared_ptr that every item of that
 * menu holds. fill walks the items recursively, making separators, check items, plain items and
 * submenus. Each leaf item gets an ItemData attached to its "activate" signal. Accelerator text
 * goes through parse_accelerator, then keybinder_string, then gtk_accelerator_parse. On any error
 * the widgets not yet owned are sunk and released, and the error travels back up to the caller.
 */
#include "shell/gtk/menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/accelerator.hpp"

namespace selka::shell::gtk {

namespace {

// Per-item signal data. The callback is shared by the whole menu, while the id is copied for each
// item. It is deleted by the destroy-notify given to g_signal_connect_data when the handler goes
// away with the widget.
struct ItemData {
  std::shared_ptr<MenuActivate> on_activate;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  (*item->on_activate)(item->id);
}

// Appends one widget per item to the shell. It returns the shell on success, or the first error
// met; items appended before that error stay in the shell for the caller to release.
Result<GtkWidget*> fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel_group,
                        const std::shared_ptr<MenuActivate>& on_activate) {
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      // A missing optional makes a plain item; any value, true or false, makes a check item.
      if (item.checked) {
        // A check item (page-made menus); GTK flips its mark before "activate".
        widget = gtk_check_menu_item_new_with_label(item.title.c_str());
        // The mark is set before the activate handler is connected, so this initial state never
        // reaches on_activate.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
      } else {
        widget = gtk_menu_item_new_with_label(item.title.c_str());
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      // An item flagged is_submenu gets a GtkMenu even when its list is empty; items with children
      // are never connected to on_activate themselves.
      if (item.is_submenu || !item.submenu.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        // Submenus share the group so that the accelerators of nested items also fire.
        if (accel_group) gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group);
        if (auto r = fill(GTK_MENU_SHELL(submenu), item.submenu, accel_group, on_activate); !r) {
          // Neither widget has been appended yet, so both are still floating; sinking and then
          // unreffing destroys them.
          g_object_ref_sink(submenu);
          g_object_unref(submenu);
          g_object_ref_sink(widget);
          g_object_unref(widget);
          return r;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      } else {
        // The text is parsed even without a group (tray menus pass none), so a bad accelerator
        // fails the build either way.
        if (!item.accelerator.empty()) {
          auto accel = gdk_accelerator(item.accelerator);
          if (!accel) {
            g_object_ref_sink(widget);
            g_object_unref(widget);
            return std::unexpected(accel.error());
          }
          if (accel_group)
            gtk_widget_add_accelerator(widget, "activate", accel_group, accel->key, accel->modifiers,
                                       GTK_ACCEL_VISIBLE);
        }
        auto* data = new ItemData{on_activate, item.id};
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), data,
                              [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
      }
    }
    gtk_menu_shell_append(shell, widget);
  }
  return GTK_WIDGET(shell);
}

Result<GtkWidget*> build_shell(GtkWidget* shell, const Menu& menu, GtkAccelGroup* accel_group,
                               MenuActivate on_activate) {
  auto shared = std::make_shared<MenuActivate>(std::move(on_activate));
  auto r = fill(GTK_MENU_SHELL(shell), menu, accel_group, shared);
  // On failure the shell is still floating; this destroys it together with every item already
  // appended.
  if (!r) {
    g_object_ref_sink(shell);
    g_object_unref(shell);
    return r;
  }
  // Shows the children as well, so the caller only has to place or attach the returned widget.
  gtk_widget_show_all(shell);
  return shell;
}

}  // namespace

namespace {

// GDK key names of the shell's normalised key names.
struct KeyName {
  std::string_view name;
  std::string_view keysym;
};
constexpr KeyName kKeys[] = {
    {"Space", "space"},         {"Enter", "Return"},          {"Tab", "Tab"},
    {"Escape", "Escape"},       {"Backspace", "BackSpace"},   {"Delete", "Delete"},
    {"Insert", "Insert"},       {"Home", "Home"},             {"End", "End"},
    {"PageUp", "Page_Up"},      {"PageDown", "Page_Down"},    {"Up", "Up"},
    {"Down", "Down"},           {"Left", "Left"},             {"Right", "Right"},
    {"Comma", "comma"},         {"Period", "period"},         {"Slash", "slash"},
    {"Semicolon", "semicolon"}, {"Quote", "apostrophe"},      {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Backslash", "backslash"}, {"Backquote", "grave"},
    {"Equal", "equal"},         {"Minus", "minus"},           {"Plus", "plus"},
};

}  // namespace

// Each "+"-separated part before the last becomes a GTK modifier tag. For example, "Ctrl+Shift+Q"
// gives "<Ctrl><Shift>" followed by the key "Q", which is lowercased to "q". A "+" that is the
// last character is kept as the key, so "Ctrl++" gives "<Ctrl>+".
std::string keybinder_string(const std::string& normalized) {
  std::string out;
  std::string_view rest = normalized;
  while (true) {
    auto plus = rest.find('+');
    if (plus == std::string_view::npos || plus + 1 == rest.size()) break;
    out += "<" + std::string(rest.substr(0, plus)) + ">";
    rest = rest.substr(plus + 1);
  }
  auto named = std::ranges::find(kKeys, rest, &KeyName::name);
  if (named != std::end(kKeys)) return out + std::string(named->keysym);
  if (rest.size() == 1) return out + static_cast<char>(g_ascii_tolower(rest[0]));
  return out + std::string(rest);  // F1..F24
}

Result<GdkAccelerator> gdk_accelerator(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed) return std::unexpected(parsed.error());
  GdkAccelerator accel;
  gtk_accelerator_parse(keybinder_string(parsed->normalized()).c_str(), &accel.key, &accel.modifiers);
  // gtk_accelerator_parse leaves the key at 0 when it does not know the key name.
  if (accel.key == 0)
    return std::unexpected("invalid accelerator `" + std::string(text) + "`: unknown key `" + parsed->key + "`");
  return accel;
}

Result<GtkWidget*> build_menu_bar(const Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate) {
  return build_shell(gtk_menu_bar_new(), menu, accel_group, std::move(on_activate));
}

Result<GtkWidget*> build_menu(const Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate) {
  GtkWidget* shell = gtk_menu_new();
  if (accel_group) gtk_menu_set_accel_group(GTK_MENU(shell), accel_group);
  return build_shell(shell, menu, accel_group, std::move(on_activate));
}

}  // namespace selka::shell::gtk
