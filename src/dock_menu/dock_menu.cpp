/*
 * Routes the launcher's quick actions and the Dock menu to windows. init keeps the application
 * handle in APP and adds applicationDockMenu: to the delegate's class. That method builds the menu
 * once on the main thread, with three items pointing at a SelkaDockMenuTarget object. Each item's
 * method calls perform, as does a launcher argument parsed by launcher_action. perform opens main,
 * or a popup that falls back to main while there is no tray icon. Until init runs, APP holds
 * nothing, so the menu is nil and actions do nothing.
 */
#include "dock_menu/dock_menu.hpp"

#include <mutex>

#include "windows/main_window.hpp"
#include "windows/placement.hpp"
#include "windows/popups.hpp"

namespace selka::dock_menu {

namespace ort = object_runtime;

// Empty before init; every action checks it before touching a window.
shell::KeptApp APP;
ort::Id MENU;
ort::Id TARGET;

namespace {

constexpr const char* kClassName = "SelkaDockMenuTarget";


ort::Imp action_imp(void (*action)()) {
  // The item's sender argument is ignored and nil is returned, matching the void "v@:@" signature.
  return [action](const ort::Id&, const std::vector<ort::Id>&) -> ort::Id {
    action();
    return nullptr;
  };
}

// The tray icon is the page's; until it exists the popups have nothing to
// open under, and the main window stands in. The items are the launcher's
// on Linux: the desktop's request brings main back from minimized too, and
// main or the popup comes forward with the proof of the user's action.
void popup_or_main(Status (*open)(shell::ShellHandle, shell::ActionProof), shell::ActionProof proof) {
  auto app = APP.get();
  if (!app) return;
  // Without the page's tray icon, the popups have no anchor, so main is shown instead with the
  // same proof.
  if (!(*app)->find_tray_icon(windows::kTrayIconId)) {
    windows::present_main_window(*app, std::move(proof));
    return;
  }
  (void)open(*app, std::move(proof));
}

}  // namespace

std::optional<Action> launcher_action(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program path; the first recognised argument wins and the rest are not
  // read.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == kLauncherOpen) return Action::Open;
    if (args[i] == kLauncherSearch) return Action::Search;
    if (args[i] == kLauncherMakeCall) return Action::MakeCall;
  }
  return std::nullopt;
}

ort::Class* SelkaDockMenuTarget::class_object() {
  static ort::Class* cls = nullptr;
  static std::once_flag once;
  // call_once makes concurrent first requests declare the class exactly once and all return the
  // same pointer.
  std::call_once(once, [] {
    cls = ort::declare_nsobject_subclass(
        kClassName, {{"dockOpen:", action_imp(&SelkaDockMenuTarget::dock_open), "v@:@"},
                     {"dockSearch:", action_imp(&SelkaDockMenuTarget::dock_search), "v@:@"},
                     {"dockMakeCall:", action_imp(&SelkaDockMenuTarget::dock_make_call), "v@:@"}});
  });
  return cls;
}

void init(const shell::ShellHandle& app) {
  APP.keep(app);
  install_dock_menu_handler();
}

void install_dock_menu_handler() {
  // Where the runtime has no application class, nothing is installed and the Dock menu is never
  // requested.
  if (!ort::get_class("NSApplication")) return;
  ort::Id application = ort::shared_application();
  ort::Id delegate = application ? ort::application_delegate() : nullptr;
  if (!delegate) return;
  // A delegate class with a Dock menu of its own keeps it.
  (void)ort::class_add_method(
      delegate->isa, "applicationDockMenu:",
      [](const ort::Id& self, const std::vector<ort::Id>& args) {
        return application_dock_menu(self, args.empty() ? nullptr : args[0]);
      },
      "@@:@");
}

ort::Id application_dock_menu(const ort::Id&, const ort::Id&) {
  auto app = APP.get();
  // Off the main thread the answer is nil; the menu globals are touched only on the main thread.
  if (!app || !app->is_main_thread()) return nullptr;
  // Later requests return the same object, so items and target are built once per process.
  if (MENU) return MENU;
  ort::Id target = ort::create(SelkaDockMenuTarget::class_object());
  ort::Id menu = ort::create(ort::get_class("NSMenu"));
  for (auto [title, action] : {std::pair{"Open Selka", "dockOpen:"}, std::pair{"Search", "dockSearch:"},
                               std::pair{"Make call", "dockMakeCall:"}}) {
    ort::Id item = ort::create(ort::get_class("NSMenuItem"));
    item->title = title;
    item->action = action;
    // An empty key equivalent gives the items no keyboard shortcut.
    item->key_equivalent = "";
    item->target = target;
    menu->items.push_back(std::move(item));
  }
  // Kept in a global because the menu items do not keep their target alive.
  TARGET = std::move(target);
  MENU = menu;
  return menu;
}

void perform(Action action, shell::ActionProof proof) {
  switch (action) {
    case Action::Open:
      if (auto app = APP.get()) windows::present_main_window(*app, std::move(proof));
      break;
    case Action::Search: popup_or_main(&windows::open_search_popup_for_launcher, std::move(proof)); break;
    case Action::MakeCall: popup_or_main(&windows::show_menubar_popover_for_launcher, std::move(proof)); break;
  }
}

// Dock items carry no proof of a user action, so an empty one is passed.
void SelkaDockMenuTarget::dock_open() { perform(Action::Open, {}); }

void SelkaDockMenuTarget::dock_search() { perform(Action::Search, {}); }

void SelkaDockMenuTarget::dock_make_call() { perform(Action::MakeCall, {}); }

}  // namespace selka::dock_menu
