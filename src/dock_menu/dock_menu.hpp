// The launcher's quick actions: "Open Selka", "Search" and "Make call".
//
// On the desktop they are the actions of the program's desktop entry, each
// starting the program with one argument (kLauncherArguments); the running
// instance hears of that second start and performs the action. The macOS
// Dock menu that holds the same three items, with its target class and the
// menu built once, lives in the object-runtime model
// (object_runtime/object_runtime.hpp), where tests and selka-harness open it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "object_runtime/object_runtime.hpp"
#include "shell/kept_app.hpp"
#include "shell/shell.hpp"

namespace selka::dock_menu {

enum class Action { Open, Search, MakeCall };

// The application the actions act on.
extern shell::KeptApp APP;
// Main thread only, for the life of the process: the Dock menu, built on the
// first request, and its target (the menu's items do not keep it alive).
extern object_runtime::Id MENU;
extern object_runtime::Id TARGET;

// The argument each launcher action starts the program with (the desktop
// entry's [Desktop Action open], [Desktop Action search] and
// [Desktop Action make-call]).
inline constexpr std::string_view kLauncherOpen = "--launcher-action=open";
inline constexpr std::string_view kLauncherSearch = "--launcher-action=search";
inline constexpr std::string_view kLauncherMakeCall = "--launcher-action=make-call";

// The first launcher argument after the program path, if any.
std::optional<Action> launcher_action(const std::vector<std::string>& args);

// Start-up (main thread): keeps the handle for the actions (the first one
// stays while its application runs) and adds applicationDockMenu: to the
// class of the application's delegate, leaving one it has in place.
void init(const shell::ShellHandle& app);
// Without the application class, the application or its delegate: nothing.
void install_dock_menu_handler();

// applicationDockMenu: nil off the main thread; the menu, built on the first
// request and the same object afterwards.
object_runtime::Id application_dock_menu(const object_runtime::Id& self,
                                                   const object_runtime::Id& application);

// The action on the main thread, as the Dock's item or the launcher's;
// bringing main forward carries the launcher's proof of its user's action
// (none from the Dock's items).
void perform(Action action, shell::ActionProof proof);

struct SelkaDockMenuTarget {
  // The registered class, declared on the first request of the process.
  // Any thread.
  static object_runtime::Class* class_object();
  // The three actions (main thread); nothing before init has kept a handle.
  static void dock_open();
  // The search popup, or "main" while the page has no tray icon.
  static void dock_search();
  // The menu-bar popover, or "main" while the page has no tray icon.
  static void dock_make_call();
};

}  // namespace selka::dock_menu
