// The popups and stealth capture on the real GTK shell: what each window
// asks of the X server and the window manager, and the sizes it comes out at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <set>

#include "config/window_labels.hpp"
#include "gui_support.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "windows/call_popup.hpp"
#include "windows/call_session.hpp"
#include "windows/main_window.hpp"
#include "windows/microphone_prompt.hpp"
#include "windows/placement.hpp"
#include "windows/popups.hpp"

namespace selka::gui_test {
namespace {

using shell::ShellHandle;
using shell::ShellWindow;

// The page every window is expected to load; the popup cases compare each window's url() against
// it, so a popup pointed at any other page fails there.
constexpr const char* kMainUrl = "selka-test://app/index.html";

// Every window loads the application's page, which says who it is.
const char* kIndex =
    "<!doctype html><html><body><script>"
    "window.selka.core.invoke('report', {kind: 'agent', ua: navigator.userAgent});"
    "</script></body></html>";

bool has(const std::vector<std::string>& all, const char* name) {
  return std::find(all.begin(), all.end(), name) != all.end();
}

// A size the shell cannot report becomes 0x0, so in `sized` it fails the comparison and the poll
// goes on instead of aborting.
shell::PhysicalSize size_of(const ShellWindow& w) {
  auto s = w.inner_size();
  return s ? *s : shell::PhysicalSize{};
}

::testing::AssertionResult sized(ShellHandle app, const ShellWindow& w, std::uint32_t width, std::uint32_t height) {
  // The shell's inner size must match, and so must the GDK window's size once it is realized (a
  // null GdkWindow skips that half). A size the shell reports but the X window does not yet have
  // keeps the poll going.
  const bool ok = eventually(app, [&] {
    auto s = size_of(w);
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w.native_handle()));
    return s.width == width && s.height == height &&
           (!gdk_window || (gdk_window_get_width(gdk_window) == static_cast<int>(width) &&
                            gdk_window_get_height(gdk_window) == static_cast<int>(height)));
  });
  // On failure the message gives the last size the shell reported, not the GDK window's.
  if (ok) return ::testing::AssertionSuccess();
  auto s = size_of(w);
  return ::testing::AssertionFailure() << "the window is " << s.width << "x" << s.height;
}

TEST(GtkPopups, MadeHiddenFixedSizeOnTopOnEveryDesktopWithTheirAgents) {
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kIndex}}, reports);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    struct Case {
      std::string_view label;
      std::uint32_t width, height;
      const char* agent;
    };
    // Width and height are each popup's fixed size at creation. Agent is the user-agent string its
    // page reports through the 'report' call in kIndex.
    const Case cases[] = {{config::kCallPopupLabel, 300, 210, "selka-call-popup"},
                          {config::kSearchPopupLabel, 400, 400, "selka-search"},
                          {config::kStatusPopupLabel, 280, 380, "selka-status"},
                          {config::kMenubarPopoverLabel, 272, 352, "selka-popover"}};
    // Agents are gathered across the cases, so a report that arrives while waiting for another
    // window is kept and still counts when that window's case comes.
    std::set<std::string> agents;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.label);
      auto made = windows::ensure_popup_window(app, c.label);
      ASSERT_TRUE(made) << made.error();
      // Popups are made hidden; each case shows its popup and hides it again at the end.
      EXPECT_EQ(made->is_visible().value(), false);
      EXPECT_EQ(made->url().value(), kMainUrl);
      EXPECT_TRUE(sized(app, *made, c.width, c.height));
      // The GTK window flags are read on the main thread through on_main; the lambda returns true
      // only to give on_main a result.
      on_main(app, [&] {
        auto* w = GTK_WINDOW(made->native_handle());
        EXPECT_FALSE(gtk_window_get_decorated(w));
        EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
        EXPECT_FALSE(gtk_window_get_focus_on_map(w));
        return true;
      });
      ASSERT_TRUE(made->show());
      // ABOVE and STICKY appear in _NET_WM_STATE only after the window is mapped and the window
      // manager has acted, hence the poll.
      EXPECT_TRUE(eventually(app, [&] {
        auto states = net_wm_state(made->native_handle());
        return has(states, "_NET_WM_STATE_ABOVE") && has(states, "_NET_WM_STATE_STICKY");
      }));
      EXPECT_TRUE(sized(app, *made, c.width, c.height)) << "shown at its size";
      EXPECT_TRUE(on_main(app, [&] { return fixed_size_hints(made->native_handle()); })) << "not resizable";
      // The loop takes at most one distinct agent beyond the four cases' (five in all), so a
      // missing report ends it instead of waiting forever. It stops as soon as this case's agent
      // is among those seen.
      while (agents.size() < std::size(cases) + 1) {
        auto report = reports.take_kind("agent");
        ASSERT_TRUE(report);
        agents.insert((*report)["ua"].get<std::string>());
        if (agents.contains(c.agent)) break;
      }
      EXPECT_TRUE(agents.contains(c.agent));
      ASSERT_TRUE(made->hide());
    }

    // Centred at creation in the primary monitor's work area.
    auto search = app.get_window(config::kSearchPopupLabel);
    // The expected position is the centre of the work area, with integer division. Example: work
    // area at (0,27) of 1920x1053 gives x = (1920-400)/2 = 760 and y = 27 + 653/2 = 353. Casting
    // to int32 before subtracting 400 keeps a narrower area from wrapping around as unsigned.
    auto primary = app->primary_monitor();
    ASSERT_TRUE(search && primary);
    const auto& area = primary->work_area;
    ASSERT_TRUE(search->show());
    EXPECT_TRUE(eventually(app, [&] {
      auto p = search->outer_position();
      return p && p->x == area.position.x + (static_cast<std::int32_t>(area.size.width) - 400) / 2 &&
             p->y == area.position.y + (static_cast<std::int32_t>(area.size.height) - 400) / 2;
    }));

    // A fixed-size window shrinks and grows to exactly what is asked.
    auto call = app.get_window(config::kCallPopupLabel);
    ASSERT_TRUE(call);
    ASSERT_TRUE(call->show());
    // The call popup, made at 300x210, is resized per kind to 340x130, 360x158 and then 400x320.
    // `sized` checks that each step reaches the X window despite the min == max size hints.
    windows::position_call_popup(app, *call, "chat-message");
    EXPECT_TRUE(sized(app, *call, 340, 130));
    windows::position_call_popup(app, *call, "microphone-prompt");
    EXPECT_TRUE(sized(app, *call, 360, 158));
    windows::position_call_popup(app, *call, "conference-invite");
    EXPECT_TRUE(sized(app, *call, 400, 320));
    on_main(app, [] { return save_screenshot(results_dir() / "popups.png"); });
    // exit(0) ends the loop run_app drives; its result is checked once the lambda has returned.
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

TEST(GtkStealth, MainLetsClicksThroughAndRefusesTheFocusUntilShown) {
  // IS_STEALTH_CAPTURE_ACTIVE is global state, reset before and after the test so neither this
  // test nor any other starts with a capture already active.
  windows::IS_STEALTH_CAPTURE_ACTIVE = false;
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kIndex}}, reports);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto main = app.get_window(config::kMainWindowLabel);
    ASSERT_TRUE(main);
    auto* native = main->native_handle();
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(eventually(app, [&] { return gtk_widget_get_mapped(GTK_WIDGET(native)) != 0; }));
    // The result is an error or a flag; the flag is false while main is shown and true once a
    // capture has begun on the hidden main.
    auto capture = windows::begin_hidden_window_capture(app);
    ASSERT_TRUE(capture);
    EXPECT_FALSE(*capture) << "a shown main is not captured";

    ASSERT_TRUE(main->hide());
    capture = windows::begin_hidden_window_capture(app);
    ASSERT_TRUE(capture);
    EXPECT_TRUE(*capture);
    // The captured main is mapped again but has an empty input shape (0 rectangles, so clicks pass
    // through), refuses focus and is fully transparent.
    EXPECT_TRUE(eventually(app, [&] {
      return gtk_widget_get_mapped(GTK_WIDGET(native)) && input_rectangles(native) == 0 &&
             !gtk_window_get_accept_focus(GTK_WINDOW(native)) && gtk_widget_get_opacity(GTK_WIDGET(native)) == 0.0;
    }));
    // Although it is mapped, the captured main still counts as minimized or hidden to the
    // application.
    EXPECT_TRUE(windows::is_main_minimized_or_hidden(app));

    // Showing main gives back the input shape, focus and full opacity.
    windows::show_main_window_impl(app);
    EXPECT_TRUE(eventually(app, [&] {
      return input_rectangles(native) > 0 && gtk_window_get_accept_focus(GTK_WINDOW(native)) &&
             gtk_widget_get_opacity(GTK_WIDGET(native)) == 1.0;
    }));
    // GDK learns that the window is mapped again from the X server.
    EXPECT_TRUE(eventually(app, [&] { return !windows::is_main_minimized_or_hidden(app); }));
    app->exit(0);
  });
  ASSERT_TRUE(result);
  windows::IS_STEALTH_CAPTURE_ACTIVE = false;
}

TEST(GtkCallPopup, ACallAChatAndAPromptWhileMainIsHidden) {
  windows::IS_STEALTH_CAPTURE_ACTIVE = false;
  Reports reports;
  auto def = test_app(kMainUrl, {{"/index.html", kIndex}}, reports);
  backends::gtk::GtkBackend backend;
  auto result = run_app(backend, def, [&](ShellHandle app) {
    auto main = app.get_window(config::kMainWindowLabel);
    ASSERT_TRUE(main && main->hide());
    auto primary = app->primary_monitor();
    ASSERT_TRUE(primary);
    const auto& area = primary->work_area;

    windows::ShowCallPayload call;
    call.session_id = "c1";
    call.kind = "incoming";
    // An incoming call shows the popup at 320x200 even while main is hidden.
    ASSERT_TRUE(windows::show_call_window(app, call));
    auto popup = app.get_window(config::kCallPopupLabel);
    ASSERT_TRUE(popup);
    EXPECT_TRUE(eventually(app, [&] { return gtk_widget_get_mapped(GTK_WIDGET(popup->native_handle())) != 0; }));
    EXPECT_TRUE(sized(app, *popup, 320, 200));
    // Bottom-right of the work area with margins of 24+48 across and 24+80 down. Example: area at
    // (0,27) of 1920x1053 gives x = 1920-72-320 = 1528 and y = 27+1053-104-200 = 776.
    EXPECT_TRUE(eventually(app, [&] {
      auto p = popup->outer_position();
      return p && p->x == area.position.x + static_cast<std::int32_t>(area.size.width) - 24 - 48 - 320 &&
             p->y == area.position.y + static_cast<std::int32_t>(area.size.height) - 24 - 80 - 200;
    }));
    on_main(app, [] { return save_screenshot(results_dir() / "call-popup.png"); });

    // Each checked session is taken out of the global ACTIVE_CALL_SESSIONS before the next kind is
    // shown. The last step (208) empties it entirely so that nothing carries over to later tests.
    windows::ACTIVE_CALL_SESSIONS.lock()->remove("c1");
    ASSERT_TRUE(popup->hide());
    windows::ShowCallPayload chat;
    chat.session_id = "m1";
    chat.kind = "chat-message";
    ASSERT_TRUE(windows::show_call_window(app, chat));
    EXPECT_TRUE(sized(app, *popup, 340, 130));
    windows::ACTIVE_CALL_SESSIONS.lock()->remove("m1");

    // The microphone prompt reuses the call popup window at the same 360x158 that
    // position_call_popup gives "microphone-prompt".
    auto prompt = windows::show_microphone_prompt(app, {"com.example.recorder", "Recorder"});
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(*prompt);
    EXPECT_TRUE(sized(app, *popup, 360, 158));
    windows::ACTIVE_CALL_SESSIONS.lock()->remove_if([](const windows::ShowCallPayload&) { return true; });
    app->exit(0);
  });
  ASSERT_TRUE(result);
}

}  // namespace
}  // namespace selka::gui_test
