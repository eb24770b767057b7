#include "shell/gtk/menu.hpp"

#include <array>
#include <utility>

namespace selka::shell::gtk {

namespace {

struct ItemData {
  std::shared_ptr<MenuActivate> on_activate;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  (*item->on_activate)(item->id);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
  return true;
}

guint key_of(std::string_view name) {
  if (name.size() == 1) {
    const char c = name[0];
    if (c >= 'A' && c <= 'Z') return gdk_unicode_to_keyval(static_cast<guint32>(c - 'A' + 'a'));
    return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
  }
  static constexpr std::array<std::pair<std::string_view, guint>, 18> named{{
      {"Enter", GDK_KEY_Return},  {"Return", GDK_KEY_Return},    {"Escape", GDK_KEY_Escape},
      {"Esc", GDK_KEY_Escape},    {"Tab", GDK_KEY_Tab},          {"Space", GDK_KEY_space},
      {"Backspace", GDK_KEY_BackSpace}, {"Delete", GDK_KEY_Delete}, {"Insert", GDK_KEY_Insert},
      {"Home", GDK_KEY_Home},     {"End", GDK_KEY_End},          {"PageUp", GDK_KEY_Page_Up},
      {"PageDown", GDK_KEY_Page_Down}, {"Up", GDK_KEY_Up},       {"Down", GDK_KEY_Down},
      {"Plus", GDK_KEY_plus},     {"Left", GDK_KEY_Left},        {"Right", GDK_KEY_Right},
  }};
  for (const auto& [n, key] : named)
    if (equal_ignoring_ascii_case(n, name)) return key;
  if ((name[0] == 'F' || name[0] == 'f') && name.size() <= 3) {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<guint>(n - 1);
  }
  return 0;
}

Result<GtkWidget*> fill(GtkMenuShell* shell, const std::vector<MenuItem>& items, GtkAccelGroup* accel_group,
                        const std::shared_ptr<MenuActivate>& on_activate) {
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      if (item.checked) {
        // A check item (page-made menus); GTK flips its mark before "activate".
        widget = gtk_check_menu_item_new_with_label(item.title.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
      } else {
        widget = gtk_menu_item_new_with_label(item.title.c_str());
      }
      gtk_widget_set_sensitive(widget, item.enabled);
      if (item.is_submenu || !item.submenu.empty()) {
        GtkWidget* submenu = gtk_menu_new();
        if (accel_group) gtk_menu_set_accel_group(GTK_MENU(submenu), accel_group);
        if (auto r = fill(GTK_MENU_SHELL(submenu), item.submenu, accel_group, on_activate); !r) {
          g_object_ref_sink(submenu);
          g_object_unref(submenu);
          g_object_ref_sink(widget);
          g_object_unref(widget);
          return r;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
      } else {
        if (!item.accelerator.empty()) {
          auto accel = parse_accelerator(item.accelerator);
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
  if (!r) {
    g_object_ref_sink(shell);
    g_object_unref(shell);
    return r;
  }
  gtk_widget_show_all(shell);
  return shell;
}

}  // namespace

namespace {

MenuItem action(std::string_view id, std::string title, std::string accelerator = {}) {
  MenuItem item;
  item.id = std::string(id);
  item.title = std::move(title);
  item.accelerator = std::move(accelerator);
  return item;
}

}  // namespace

Menu default_menu(std::string_view product_name) {
  const std::string name(product_name);
  MenuItem app;
  app.title = name;
  app.is_submenu = true;
  MenuItem separator;
  separator.separator = true;
  app.submenu = {
      action(kMenuAbout, "About " + name),
      separator,
      action(kMenuHide, "Hide " + name, "CmdOrCtrl+H"),
      separator,
      action(kMenuQuit, "Quit " + name, "CmdOrCtrl+Q"),
  };
  return Menu{app};
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accel;
  std::string_view rest = text;
  while (true) {
    // The key itself may be "+", so only a "+" with text after it separates.
    std::size_t plus = rest.find('+', 1);
    if (plus == std::string_view::npos) break;
    std::string_view modifier = rest.substr(0, plus);
    rest = rest.substr(plus + 1);
    int m = 0;
    for (std::string_view control : {"Cmd", "Command", "CmdOrCtrl", "CommandOrControl", "Ctrl", "Control"})
      if (equal_ignoring_ascii_case(modifier, control)) m = GDK_CONTROL_MASK;
    if (equal_ignoring_ascii_case(modifier, "Shift")) m = GDK_SHIFT_MASK;
    if (equal_ignoring_ascii_case(modifier, "Alt") || equal_ignoring_ascii_case(modifier, "Option")) m = GDK_MOD1_MASK;
    if (equal_ignoring_ascii_case(modifier, "Super") || equal_ignoring_ascii_case(modifier, "Meta")) m = GDK_SUPER_MASK;
    if (m == 0) return std::unexpected("invalid accelerator `" + std::string(text) + "`: unknown modifier `" +
                                       std::string(modifier) + "`");
    accel.modifiers = static_cast<GdkModifierType>(accel.modifiers | m);
  }
  if (rest.empty()) return std::unexpected("invalid accelerator `" + std::string(text) + "`: no key");
  accel.key = key_of(rest);
  if (accel.key == 0)
    return std::unexpected("invalid accelerator `" + std::string(text) + "`: unknown key `" + std::string(rest) + "`");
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
