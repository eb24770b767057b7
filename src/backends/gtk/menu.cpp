/*
 * Builds GTK menu bars and menus from the shell's menu descriptions by filling a shell recursively
 * with items and submenus. Every activatable leaf item gets a heap ItemData holding the menu's
 * shared activation callback and the item's id, freed by the signal's destroy notify. Accelerators
 * go through the shell's parser, then keybinder_string turns them into GTK syntax, and
 * gtk_accelerator_parse gives GDK's key and modifiers. The first bad accelerator stops the build
 * and returns its error, and the unfinished shell is released with its holder.
 */
#include "backends/gtk/menu.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/accelerator.hpp"
#include "util/ascii.hpp"

namespace selka::backends::gtk {

namespace {

struct ItemData {
  // Shared by every item of one built menu, so the callback lives until the last item's handler is
  // destroyed.
  std::shared_ptr<MenuActivate> on_activate;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  (*item->on_activate)(item->id);
}

// Items are held (sunk) while they are made: one that fails goes away with its
// holder, one appended to the shell is the shell's.
Status fill(GtkMenuShell* shell, const std::vector<shell::MenuItem>& items, GtkAccelGroup* accel_group,
            const std::shared_ptr<MenuActivate>& on_activate) {
  for (const shell::MenuItem& item : items) {
    glib::ObjectRef<GtkWidget> widget;
    if (item.separator) {
      widget = glib::sink_ref(gtk_separator_menu_item_new());
    } else {
      if (item.checked) {
        // A check item (page-made menus); GTK flips its mark before "activate".
        widget = glib::sink_ref(gtk_check_menu_item_new_with_label(item.title.c_str()));
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget.get()), *item.checked);
      } else {
        widget = glib::sink_ref(gtk_menu_item_new_with_label(item.title.c_str()));
      }
      gtk_widget_set_sensitive(widget.get(), item.enabled);
      // An item marked as a submenu gets one even with no children, which makes an empty submenu.
      if (item.is_submenu || !item.submenu.empty()) {
        const auto submenu = glib::sink_ref(gtk_menu_new());
        if (accel_group) gtk_menu_set_accel_group(GTK_MENU(submenu.get()), accel_group);
        // On failure the submenu and this item are released by their holders, while the items
        // already appended stay with their shell.
        if (auto r = fill(GTK_MENU_SHELL(submenu.get()), item.submenu, accel_group, on_activate); !r) return r;
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget.get()), submenu.get());
      } else {
        if (!item.accelerator.empty()) {
          auto accel = gdk_accelerator(item.accelerator);
          // A bad accelerator fails the build even when there is no group to add it to.
          if (!accel) return std::unexpected(accel.error());
          if (accel_group)
            gtk_widget_add_accelerator(widget.get(), "activate", accel_group, accel->key, accel->modifiers,
                                       GTK_ACCEL_VISIBLE);
        }
        // Freed by the destroy notify when the handler goes with its widget.
        auto* data = new ItemData{on_activate, item.id};
        g_signal_connect_data(widget.get(), "activate", G_CALLBACK(on_item_activate), data,
                              [](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); }, GConnectFlags(0));
      }
    }
    // Appending gives the shell its own reference; this iteration's holder then drops the one it
    // took.
    gtk_menu_shell_append(shell, widget.get());
  }
  return {};
}

Result<glib::ObjectRef<GtkWidget>> build_shell(GtkWidget* floating_shell, const shell::Menu& menu, GtkAccelGroup* accel_group,
                                         MenuActivate on_activate) {
  auto shell = glib::sink_ref(floating_shell);
  // A single callback is shared by the whole tree instead of being copied per item.
  auto shared = std::make_shared<MenuActivate>(std::move(on_activate));
  if (auto r = fill(GTK_MENU_SHELL(shell.get()), menu, accel_group, shared); !r) return std::unexpected(r.error());
  gtk_widget_show_all(shell.get());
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

// Each segment before a '+' becomes a modifier in angle brackets. A '+' at the very end is the key
// itself. For example, "Control+Shift+D" becomes "<Control><Shift>d", and "Control++" becomes
// "<Control>" with the key "+", which is kept as it is after lowering.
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
  // A single character is lowered, so that "D" becomes "d".
  if (rest.size() == 1) return out + util::ascii_lower(rest[0]);
  return out + std::string(rest);  // F1..F24
}

Result<GdkAccelerator> gdk_accelerator(std::string_view text) {
  auto parsed = shell::parse_accelerator(text);
  if (!parsed) return std::unexpected(parsed.error());
  GdkAccelerator accel;
  gtk_accelerator_parse(keybinder_string(parsed->normalized()).c_str(), &accel.key, &accel.modifiers);
  // gtk_accelerator_parse leaves the key at 0 for a key it does not know, which makes this the
  // unknown-key error.
  if (accel.key == 0)
    return std::unexpected("invalid accelerator `" + std::string(text) + "`: unknown key `" + parsed->key + "`");
  return accel;
}

Result<glib::ObjectRef<GtkWidget>> build_menu_bar(const shell::Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate) {
  return build_shell(gtk_menu_bar_new(), menu, accel_group, std::move(on_activate));
}

Result<glib::ObjectRef<GtkWidget>> build_menu(const shell::Menu& menu, GtkAccelGroup* accel_group, MenuActivate on_activate) {
  GtkWidget* shell = gtk_menu_new();
  // The top menu gets the group before it is filled, in the same way fill does for every submenu.
  if (accel_group) gtk_menu_set_accel_group(GTK_MENU(shell), accel_group);
  return build_shell(shell, menu, accel_group, std::move(on_activate));
}

}  // namespace selka::backends::gtk
