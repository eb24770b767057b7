// The launcher's actions at a second start, and the Dock menu in the object
// runtime's model: its target class, the menu built once, the three actions
// with and without the page's tray icon, and a delegate with a menu of its
// own.
#include <glib.h>
#include <gtest/gtest.h>

#include <future>

#include "dock_menu/dock_menu.hpp"
#include "object_runtime/object_runtime.hpp"
#include "support/on_main.hpp"
#include "support/running_app.hpp"
#include "support/temp_home.hpp"

namespace selka::dock_menu {
namespace {

namespace ort = object_runtime;
using selka::testing::on_main;

// The fixture adds a filter over the shell backend's request log.
class DockMenuTest : public selka::testing::TempHome {
 protected:
  // What the user sees happen: the windows shown and focused.
  static std::vector<std::string> seen(selka::testing::RunningApp& app) {
    std::vector<std::string> out;
    // Each call takes the log, so it sees only what happened since the previous take. It keeps
    // only the show, set_focus and present lines.
    for (auto& line : selka::testing::requests(app.backend.take_log()))
      if (line.starts_with("show ") || line.starts_with("set_focus ") || line.starts_with("present ")) out.push_back(line);
    return out;
  }
};

// The first element is the program and is skipped, so a lone flag gives nothing. The value is
// case-sensitive and must be joined by "=". A separate "search" word or an earlier tel: argument
// does not count. When two flags appear, the first one decides.
TEST(DockMenuArguments, TheLauncherArgumentsNameTheActions) {
  struct Case {
    std::vector<std::string> args;
    std::optional<Action> action;
  };
  const std::vector<Case> cases = {
      {{"selka", "--launcher-action=open"}, Action::Open},
      {{"selka", "--launcher-action=search"}, Action::Search},
      {{"selka", "--launcher-action=make-call"}, Action::MakeCall},
      {{"selka", "tel:+4930", "--launcher-action=make-call", "--launcher-action=open"}, Action::MakeCall},
      {{"--launcher-action=open"}, std::nullopt},
      {{"selka", "--launcher-action=Search"}, std::nullopt},
      {{"selka", "--launcher-action", "search"}, std::nullopt},
      {{"selka"}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string what;
    // This builds a readable label of the arguments for the failure message.
    for (const auto& a : c.args) what += a + " ";
    EXPECT_EQ(launcher_action(c.args), c.action) << what;
  }
}

// The test loads the desktop entry at the build-time path SELKA_DESKTOP_ENTRY. Each action listed
// there must have a Name and an Exec whose command, split as a shell would, maps through
// launcher_action to the action of the same id.
TEST(DockMenuArguments, TheDesktopEntryStartsTheProgramWithEachActionsArgument) {
  GKeyFile* entry = g_key_file_new();
  GError* error = nullptr;
  // GLib sets error only on failure, and the streamed message is evaluated only then.
  ASSERT_TRUE(g_key_file_load_from_file(entry, SELKA_DESKTOP_ENTRY, G_KEY_FILE_NONE, &error)) << error->message;
  gsize count = 0;
  // GLib returns the Actions list split into its items, with their number in count.
  gchar** ids = g_key_file_get_string_list(entry, "Desktop Entry", "Actions", &count, nullptr);
  ASSERT_NE(ids, nullptr);
  std::vector<std::string> seen;
  for (gsize i = 0; i < count; ++i) {
    const std::string group = std::string("Desktop Action ") + ids[i];
    gchar* name = g_key_file_get_string(entry, group.c_str(), "Name", nullptr);
    gchar* exec = g_key_file_get_string(entry, group.c_str(), "Exec", nullptr);
    ASSERT_TRUE(name && exec) << group;
    gint argc = 0;
    gchar** argv = nullptr;
    // g_shell_parse_argv applies shell quoting, so argv[0] is the command and the rest are its
    // arguments.
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    auto action = launcher_action(std::vector<std::string>(argv, argv + argc));
    // This turns the parsed action back into its flag word, or "none" when launcher_action found
    // no action.
    const char* word = !action ? "none" : *action == Action::Open ? "open" : *action == Action::Search ? "search" : "make-call";
    seen.push_back(std::string(ids[i]) + " " + name + " " + argv[0] + " " + word);
    // Strings and vectors returned by GLib belong to the caller and are freed with g_free and
    // g_strfreev.
    g_strfreev(argv);
    g_free(exec);
    g_free(name);
  }
  g_strfreev(ids);
  g_key_file_free(entry);
  // Each line reads id, Name, command, and parsed action. The open action's Name "Open Selka" is
  // two words.
  EXPECT_EQ(seen, (std::vector<std::string>{"open Open Selka selka open", "search Search selka search",
                                            "make-call Make call selka make-call"}));
}

TEST_F(DockMenuTest, ASecondStartWithALauncherActionPerformsThatAction) {
  selka::testing::RunningApp app;
  (void)app.backend.take_log();
  struct Case {
    const char* arg;
    bool tray;
    std::vector<std::string> seen;
  };
  const std::vector<Case> cases = {
      {"--launcher-action=open", false, {"present main"}},
      {"--launcher-action=search", false, {"present main"}},
      {"--launcher-action=make-call", false, {"present main"}},
      {"--launcher-action=search", true, {"show search-popup", "present search-popup"}},
      {"--launcher-action=make-call", true, {"show menubar-popover", "present menubar-popover"}},
      {"--launcher-action=open", true, {"present main"}},
  };
  for (const auto& c : cases) {
    // The page's tray icon decides where search and make-call go. Without it every action presents
    // main. With it, search shows and presents the search popup, make-call the menubar popover,
    // and open still presents main.
    if (c.tray) app.backend.set_tray_icon("selka-main", std::nullopt);
    else app.backend.remove_tray_icon("selka-main");
    // This delivers a second start's arguments and working directory "/" to the running program.
    // has_value means the request was handled.
    ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", c.arg}, "/").has_value());
    EXPECT_EQ(seen(app), c.seen) << c.arg << (c.tray ? " with the tray icon" : " without it");
  }
  // An ordinary second start is still a reopen.
  ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka"}, "/").has_value());
  EXPECT_EQ(seen(app), (std::vector<std::string>{"present main"}));
}

// With the tray in use the launcher's Search and Make call open their
// popup, which comes forward with the proof of the launcher's start, as
// main does without the tray: GNOME's window manager gives the focus only
// with it.
TEST_F(DockMenuTest, ALaunchersPopupComesForwardWithTheStartsProof) {
  selka::testing::RunningApp app;
  app.backend.set_tray_icon("selka-main", std::nullopt);
  // The startup id and activation token are those a launcher passes with the start. Both must
  // reach the popup's present request unchanged.
  const shell::ActionProof proof{.startup_id = "launcher/selka/7-0-host_TIME7007", .activation_token = "token-7007"};
  for (const auto& [arg, popup] : {std::pair{"--launcher-action=search", "search-popup"},
                                   std::pair{"--launcher-action=make-call", "menubar-popover"}}) {
    SCOPED_TRACE(arg);
    (void)app.backend.take_log();
    ASSERT_TRUE(app.backend.second_instance({"/usr/bin/selka", arg}, "/", proof).has_value());
    std::vector<std::string> presented;
    // Only present entries are kept, each flattened to window, startup id and token. The check
    // expects exactly one per action.
    for (const auto& e : app.backend.take_log())
      if (e.value("op", "") == "present")
        presented.push_back(e.value("window", "") + " " + e.value("startup_id", "") + " " +
                            e.value("activation_token", ""));
    EXPECT_EQ(presented, (std::vector<std::string>{std::string(popup) + " " + proof.startup_id + " token-7007"}));
  }
}

TEST_F(DockMenuTest, TheTargetClassIsDeclaredOnceWithItsThreeActions) {
  // class_object builds the class the first time and returns the same registered object
  // afterwards, so the lookup by name finds it too.
  ort::Class* first = SelkaDockMenuTarget::class_object();
  ort::Class* again = SelkaDockMenuTarget::class_object();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again);
  EXPECT_EQ(ort::get_class("SelkaDockMenuTarget"), first);
  EXPECT_TRUE(first->registered);
  EXPECT_EQ(first->superclass, ort::get_class("NSObject"));
  EXPECT_EQ(first->protocols, std::vector<std::string>{"NSObject"});
  std::vector<std::string> methods;
  for (const auto& m : first->methods) methods.push_back(m.selector + " " + m.types);
  // "v@:@" is the runtime's type encoding for a void return, the receiver, the selector and one
  // object argument.
  EXPECT_EQ(methods, (std::vector<std::string>{"dockOpen: v@:@", "dockSearch: v@:@", "dockMakeCall: v@:@"}));
}

TEST_F(DockMenuTest, TheMenuIsBuiltOnceAndItsItemsActAsTheLauncherDoes) {
  selka::testing::RunningApp app;
  // Off the main thread the Dock gets no menu.
  EXPECT_EQ(application_dock_menu(nullptr, nullptr), nullptr);
  // on_main runs the lambda on the app's main thread and returns its value. The second request
  // returning the same pointer shows the menu is built once.
  ort::Id menu = on_main(app.handle(), [] { return ort::request_dock_menu(); });
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(on_main(app.handle(), [] { return ort::request_dock_menu(); }), menu);
  std::vector<std::string> items;
  for (const auto& item : menu->items) {
    // The target is held weakly. "none" would mean it had been freed, and every item must point at
    // a SelkaDockMenuTarget.
    auto target = item->target.lock();
    items.push_back(item->title + " " + item->action + " [" + item->key_equivalent + "] " +
                    (target ? target->isa->name : "none"));
  }
  EXPECT_EQ(items, (std::vector<std::string>{"Open Selka dockOpen: [] SelkaDockMenuTarget",
                                             "Search dockSearch: [] SelkaDockMenuTarget",
                                             "Make call dockMakeCall: [] SelkaDockMenuTarget"}));
  (void)app.backend.take_log();
  // Item 1 is Search. Without the tray it presents main, as the launcher action does. The lambda's
  // value is only there to give on_main something to return.
  on_main(app.handle(), [&] { return ort::choose_menu_item(menu, 1) ? nullptr : menu; });
  EXPECT_EQ(seen(app), (std::vector<std::string>{"present main"}));
  app.backend.set_tray_icon("selka-main", std::nullopt);
  // With the tray icon set, item 2 (Make call) shows and presents the popover.
  on_main(app.handle(), [&] { return ort::choose_menu_item(menu, 2) ? nullptr : menu; });
  EXPECT_EQ(seen(app), (std::vector<std::string>{"show menubar-popover", "present menubar-popover"}));
}

TEST_F(DockMenuTest, ADelegateWithADockMenuOfItsOwnKeepsIt) {
  // A new class gets its own applicationDockMenu:, which returns the menu object created here.
  ort::Class* cls = ort::allocate_class_pair(ort::get_class("NSObject"), "DelegateWithItsOwnMenu");
  ASSERT_NE(cls, nullptr);
  ort::Id own = ort::create(ort::get_class("NSMenu"));
  ort::class_add_method(
      cls, "applicationDockMenu:", [own](const ort::Id&, const std::vector<ort::Id>&) { return own; }, "@@:@");
  ort::register_class_pair(cls);
  // The previous delegate is kept and restored after the app's block, so later tests see it again.
  ort::Id before = ort::application_delegate();
  ort::set_application_delegate(ort::create(cls));
  {
    selka::testing::RunningApp app;
    // The Dock gets the delegate's own menu, not the program's.
    EXPECT_EQ(on_main(app.handle(), [] { return ort::request_dock_menu(); }), own);
    // The class still has its single method, so the program added none to a delegate that already
    // answers.
    EXPECT_EQ(cls->methods.size(), 1u);
  }
  ort::set_application_delegate(before);
}

}  // namespace
}  // namespace selka::dock_menu
