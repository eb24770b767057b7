// The application as the GUI tests run it: the real start-up on the GTK
// shell, with test-only differences that exist only in this program:
//   --test-main-url=URL  the compiled-in main URL is URL (a loopback test
//                        server, whose origin the permission check then
//                        treats as the company environment's);
//   --test-report-loads  every finished load of window main prints
//                        {"loaded":URL,"t_ns":CLOCK_MONOTONIC nanoseconds};
//   --test-control       JSON lines on standard input drive the running
//                        instance; one JSON line answers each on standard output;
//   --test-settings-opener=PATH  the desktop's settings program is PATH;
//   --test-key-mapping-tool=PATH the headset's key-mapping tool is PATH;
//   --test-headset=PATH          a telephony headset (vendor 0x1234, product
//                                0x00ab) is plugged in at PATH;
//   --test-report-moves          every move of window main that the program
//                                has heard prints {"moved":{"x":X,"y":Y}};
//   --test-hold-start=PATH       once the configuration is built, before the
//                                shell starts, prints {"holding":true} and
//                                waits until PATH exists;
//   --test-desktop-search        the search index is the program's own (the
//                                store in the data folder, served to the
//                                desktop's search on the session bus), not
//                                the simulator.
// They stay in the command line the program sees (it ignores them), so that a
// restart starts the same test instance again.
//
// Control operations:
//   {"op":"event","label":"main","name":N,"payload":JSON-TEXT?}  send_window_event
//   {"op":"url","label":"main"}                                   the window's URL
//   {"op":"page_line","label":"main"}                             the origin of the window's line, or null
//   {"op":"eval","label":"main","script":S}                       evaluate a script
//   {"op":"navigate","label":"main","url":U}                      load an address
//   {"op":"screenshot","path":P}                                  the whole screen as PNG
//   {"op":"scheme_hits"}                                          selka-offline requests so far
//   {"op":"menu"}                                                 main's application submenu
//   {"op":"accelerator","key":KEYNAME,"ctrl":B,"shift":B}         a key chord in main's window
//   {"op":"about","path":P}                                       opens the About panel from main's
//                                                                 menu, saves its logo as PNG to P
//                                                                 (null: no logo) and closes it
//   {"op":"window","label":L,"url":U}                             a new web-view window
//   {"op":"restart"} / {"op":"exit","code":N}
// After each start-up the program prints {"ready":true}.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/run.hpp"
#include "config/configuration.hpp"
#include "platform/facilities.hpp"
#include "platform/hid/simulated.hpp"
#include "gui_support.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "headset_hid/suppression.hpp"
#include "unit/headset_hid/hid_test_support.hpp"

namespace {

using Json = nlohmann::json;
using selka::shell::ShellHandle;

std::mutex out_m;
void say(const Json& line) {
  std::lock_guard lock(out_m);
  std::cout << line.dump() << std::endl;
}

std::atomic<int> scheme_hits{0};

Json error_of(const std::string& text) { return Json{{"err", text}}; }

// The answer fn gives on the main thread; the error when the main thread has
// ended or does not run it in time.
template <class F>
Json answer_on_main(ShellHandle app, F fn) {
  try {
    return selka::gui_test::on_main(app, fn);
  } catch (const std::exception& e) {
    return error_of(e.what());
  }
}

Json answer(ShellHandle app, const Json& req) {
  const std::string op = req.value("op", "");
  auto window = [&]() { return app.get_window(req.value("label", "main")); };
  if (op == "event") {
    std::optional<std::string> payload;
    if (req.contains("payload")) payload = req["payload"].get<std::string>();
    auto sent = app.send_window_event(req.value("label", "main"), req.value("name", ""), payload);
    return sent ? Json{{"ok", true}} : error_of(sent.error());
  }
  if (op == "url") {
    auto w = window();
    if (!w) return Json{{"ok", nullptr}};
    auto url = w->url();
    return url ? Json{{"ok", *url}} : error_of(url.error());
  }
  if (op == "page_line") {
    auto line = app.page_line(req.value("label", "main"));
    return line ? Json{{"ok", line->origin()}} : Json{{"ok", nullptr}};
  }
  if (op == "eval") {
    auto w = window();
    if (!w) return error_of("window not found");
    auto done = w->eval(req.value("script", ""));
    return done ? Json{{"ok", true}} : error_of(done.error());
  }
  if (op == "navigate") {
    auto w = window();
    if (!w) return error_of("window not found");
    auto done = w->navigate(req.value("url", ""));
    return done ? Json{{"ok", true}} : error_of(done.error());
  }
  if (op == "screenshot") {
    auto path = req.value("path", "");
    return answer_on_main(app, [&] { return Json{{"ok", selka::gui_test::save_screenshot(path)}}; });
  }
  if (op == "scheme_hits") return Json{{"ok", scheme_hits.load()}};
  if (op == "menu" || op == "accelerator") {
    auto w = window();
    if (!w) return error_of("window not found");
    return answer_on_main(app, [&] {
      if (op == "menu") return Json{{"ok", selka::gui_test::application_menu_titles(w->native_handle())}};
      int mods = (req.value("ctrl", false) ? GDK_CONTROL_MASK : 0) | (req.value("shift", false) ? GDK_SHIFT_MASK : 0);
      return Json{{"ok", static_cast<bool>(gtk_accel_groups_activate(G_OBJECT(w->native_handle()),
                                                                      gdk_keyval_from_name(req.value("key", "").c_str()),
                                                                      GdkModifierType(mods)))}};
    });
  }
  if (op == "about") {
    auto w = window();
    if (!w) return error_of("window not found");
    return answer_on_main(app, [&] {
      if (!selka::gui_test::activate_application_menu_item(w->native_handle(), "About Selka"))
        return error_of("no About item");
      GtkAboutDialog* about = nullptr;
      GList* toplevels = gtk_window_list_toplevels();
      for (GList* l = toplevels; l; l = l->next)
        if (GTK_IS_ABOUT_DIALOG(l->data)) about = GTK_ABOUT_DIALOG(l->data);
      g_list_free(toplevels);
      if (!about) return error_of("no About panel");
      GdkPixbuf* logo = gtk_about_dialog_get_logo(about);
      Json answer = Json{{"ok", nullptr}};
      if (logo && gdk_pixbuf_save(logo, req.value("path", "").c_str(), "png", nullptr, nullptr))
        answer = Json{{"ok", {{"width", gdk_pixbuf_get_width(logo)}, {"height", gdk_pixbuf_get_height(logo)}}}};
      gtk_widget_destroy(GTK_WIDGET(about));
      return answer;
    });
  }
  if (op == "window") {
    selka::shell::WindowSettings settings;
    settings.label = req.value("label", "");
    settings.url = req.value("url", "");
    settings.size = {320, 240};
    auto created = app->create_window(settings);
    return created ? Json{{"ok", true}} : error_of(created.error());
  }
  if (op == "restart") {
    app->restart();
    return Json{{"ok", true}};
  }
  if (op == "exit") {
    app->exit(req.value("code", 0));
    return Json{{"ok", true}};
  }
  return error_of("unknown op " + op);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const char* uri = webkit_web_view_get_uri(view);
  say(Json{{"loaded", uri ? uri : ""}, {"t_ns", static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec}});
}

// The shell with the control channel started once the application is up.
class ControlledBackend final : public selka::shell::Backend {
 public:
  ControlledBackend(bool control, bool report_loads, bool report_moves, std::string hold_start)
      : control_(control), report_loads_(report_loads), report_moves_(report_moves), hold_start_(std::move(hold_start)) {}

  selka::Result<int> run(selka::shell::AppDefinition def) override {
    if (!hold_start_.empty()) {
      say(Json{{"holding", true}});
      while (::access(hold_start_.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (auto it = def.schemes.find("selka-offline"); it != def.schemes.end()) {
      it->second = [inner = it->second](const std::string& url) {
        ++scheme_hits;
        return inner(url);
      };
    }
    if (report_moves_) {
      def.on_window_event = [inner = std::move(def.on_window_event)](ShellHandle app, selka::shell::ShellWindow window,
                                                                     const selka::shell::WindowEvent& event) {
        if (inner) inner(app, window, event);
        if (window.label() == "main" && event.kind == selka::shell::WindowEventKind::Moved)
          say(Json{{"moved", {{"x", event.position.x}, {"y", event.position.y}}}});
      };
    }
    auto setup = std::move(def.setup);
    def.setup = [this, setup](ShellHandle app) {
      if (report_loads_) {
        if (auto main = selka::backends::gtk::gtk_core_of(app)->find_window("main"))
          g_signal_connect(main->web_view(), "load-changed", G_CALLBACK(on_load_changed), nullptr);
      }
      if (setup) setup(app);
      say(Json{{"ready", true}});
      if (control_ && !started_.exchange(true)) {
        // Standard input outlives the application: a detached reader that
        // ends with the process.
        std::thread([app] {
          std::string line;
          while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            Json req = Json::parse(line, nullptr, false);
            say(req.is_discarded() ? error_of("bad JSON") : answer(app, req));
            if (req.value("op", "") == "exit" || req.value("op", "") == "restart") return;
          }
        }).detach();
      }
    };
    return inner_.run(std::move(def));
  }

 private:
  selka::backends::gtk::GtkBackend inner_;
  bool control_;
  bool report_loads_;
  bool report_moves_;
  std::string hold_start_;
  std::atomic<bool> started_{false};
};

}  // namespace

int main(int argc, char** argv) {
  // As the program's own main.
  selka::backends::gtk::take_exit_signals_early();
  std::vector<std::string> args;
  auto inputs = selka::config::shipped_inputs();
  bool control = false;
  bool report_loads = false;
  bool report_moves = false;
  std::string hold_start;
  // The system facilities are the simulators; the settings program may be
  // a stand-in the test names.
  auto simulated = selka::platform::simulated_facilities();
  selka::platform::Facilities facilities = simulated.record;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--test-main-url=")) inputs.main_url = a.substr(16);
    if (a == "--test-control") control = true;
    if (a == "--test-report-loads") report_loads = true;
    if (a.starts_with("--test-settings-opener=")) facilities.settings_opener = a.substr(23);
    if (a == "--test-report-moves") report_moves = true;
    if (a.starts_with("--test-hold-start=")) hold_start = a.substr(18);
    if (a == "--test-desktop-search") facilities.search_index = selka::platform::search_index::make_desktop_index();
    if (a.starts_with("--test-key-mapping-tool=")) selka::headset_hid::set_hidutil_path(a.substr(24));
    if (a.starts_with("--test-headset=")) {
      simulated.system.hid->plug(selka::platform::hid::DeviceInfo{a.substr(15), 0x1234, 0x00ab, 0x0B, 0x05, U"Test Headset"},
                                 selka::headset_hid::testing::hex(selka::headset_hid::testing::kTypicalHeadset));
    }
    args.push_back(a);
  }
  selka::platform::FacilitiesScope in_force(std::move(facilities));
  ControlledBackend backend(control, report_loads, report_moves, hold_start);
  return selka::app::run_on(backend, args, inputs);
}
