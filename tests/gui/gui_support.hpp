// Shared pieces of the GUI tests: a private home for each test program,
// page reports collected from the bridge, running the GTK backend with a test
// body on another thread, and screenshots of the virtual display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "support/on_main.hpp"
#include "support/patience.hpp"

namespace selka::backends::gtk {
struct TrayIconSpec;
}

namespace selka::gui_test {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Waits in these tests are for real events; the limit only keeps a broken
// build from hanging, it is never what a test measures.
using selka::testing::kPatience;

// HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR
// in a fresh temporary folder.
std::filesystem::path make_private_home();

// Where screenshots and other test results go.
std::filesystem::path results_dir();

// Values that pages (or the test's hooks) report, in arrival order.
class Reports {
 public:
  void add(Json value);
  // The first report (not yet taken) that matches, removed from the list.
  std::optional<Json> take(const std::function<bool(const Json&)>& match,
                           std::chrono::milliseconds patience = kPatience);
  std::optional<Json> take_kind(const std::string& kind, std::chrono::milliseconds patience = kPatience);
  std::vector<Json> all() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Json> items_;
};

// Runs the backend on the calling thread (the main thread). Once setup has
// run, `body` runs on a thread of its own with the handle; it ends the
// application itself (normally with exit). A body that returns without
// doing so (a failed ASSERT_* returns early) ends it with status 1. Returns
// the backend's result.
Result<int> run_app(shell::Backend& backend, shell::AppDefinition def,
                    std::function<void(shell::ShellHandle)> body);

// A minimal application on the given pages: window `main` loads `main_url`,
// the scheme "selka-test" serves `pages` (path -> HTML), every call passes
// the check unless `check` refuses it, and "report" calls go to `reports`.
shell::AppDefinition test_app(std::string main_url, std::map<std::string, std::string> pages, Reports& reports);

// The application's tray icon as the tests make it: "selka-main", titled
// "Selka", with one item "Show Selka" (id "show").
backends::gtk::TrayIconSpec main_tray_icon();

// Runs fn on the main thread and waits for its value.
using selka::testing::on_main;

// Waits until pred holds, asking it where the test runs (the display, the
// program under test, a socket): each question here is a round trip.
template <class F>
bool eventually(F pred) {
  return testing::eventually(std::move(pred), kPatience, testing::kRoundTripPace);
}

// Waits until pred holds, asking it on the main thread.
template <class F>
bool eventually(shell::ShellHandle app, F pred) {
  return eventually([&] { return on_main(app, pred); });
}

// Saves the whole virtual screen as PNG. Main thread.
bool save_screenshot(const std::filesystem::path& file);

// The items of the first submenu of a window's menu bar, as the user reads
// them ("-" for a separator). Main thread.
std::vector<std::string> application_menu_titles(void* gtk_window);

// The number of rectangles in a window's X input shape (0: clicks pass
// through). Main thread.
int input_rectangles(void* gtk_window);

// The names of the states in a mapped window's _NET_WM_STATE property
// ("_NET_WM_STATE_ABOVE", ...): what the window asked the window manager
// for. Main thread.
std::vector<std::string> net_wm_state(void* gtk_window);

// Whether a realized window tells the window manager that its size is
// fixed (minimum and maximum size hints alike). Main thread.
bool fixed_size_hints(void* gtk_window);

// Activates the item of a window's application submenu with that title;
// false when there is none. Main thread.
bool activate_application_menu_item(void* gtk_window, const std::string& title);

// An image of 4 bytes a pixel: red, green, blue, alpha.
struct IconImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};
// The images of _NET_WM_ICON (what a window manager and a task bar show) of
// the first top-level window of the process that has one; empty while none
// has. Opens a connection of its own to the display: any thread.
std::vector<IconImage> process_window_icons(int pid);
// The mean difference of two images of one size per channel value (0 to
// 255); 255 when their sizes differ.
double mean_difference(const IconImage& a, const IconImage& b);
// A PNG file's pixels, or nothing when it cannot be read.
std::optional<IconImage> read_png(const std::filesystem::path& file);

}  // namespace selka::gui_test
