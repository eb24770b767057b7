#include "gui_support.hpp"

#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "runtime/runtime.hpp"
#include "util/url.hpp"

namespace selka::gui_test {

std::filesystem::path make_private_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "selka-gui-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  std::filesystem::path home(pattern);
  for (const char* sub : {"data", "config", "cache", "runtime"}) std::filesystem::create_directories(home / sub);
  chmod((home / "runtime").c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  return home;
}

std::filesystem::path results_dir() {
  std::filesystem::path dir(SELKA_GUI_RESULTS_DIR);
  std::filesystem::create_directories(dir);
  return dir;
}

void Reports::add(Json value) {
  {
    std::lock_guard lock(m_);
    items_.push_back(std::move(value));
  }
  cv_.notify_all();
}

std::optional<Json> Reports::take(const std::function<bool(const Json&)>& match, std::chrono::milliseconds patience) {
  std::unique_lock lock(m_);
  std::optional<Json> found;
  cv_.wait_for(lock, patience, [&] {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (match(*it)) {
        found = std::move(*it);
        items_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Json> Reports::take_kind(const std::string& kind, std::chrono::milliseconds patience) {
  return take([&](const Json& j) { return j.is_object() && j.value("kind", "") == kind; }, patience);
}

std::vector<Json> Reports::all() const {
  std::lock_guard lock(m_);
  return {items_.begin(), items_.end()};
}

shell::Result<int> run_app(shell::Backend& backend, shell::AppDefinition def,
                           std::function<void(shell::ShellHandle)> body) {
  std::thread worker;
  auto inner_setup = std::move(def.setup);
  def.setup = [&worker, inner_setup, body](shell::ShellHandle app) {
    if (inner_setup) inner_setup(app);
    worker = std::thread([app, body] { body(app); });
  };
  auto result = backend.run(std::move(def));
  if (worker.joinable()) worker.join();
  return result;
}

shell::AppDefinition test_app(std::string main_url, std::map<std::string, std::string> pages, Reports& reports) {
  auto config = std::make_shared<shell::ConfigView>();
  config->product_name = "Selka";
  config->version = "2.0.16";
  config->identifier = "com.drennet.selka.gui-test";
  config->main_url = main_url;
  config->deep_link_schemes = {"tel", "callto", "sip", "selka", "selka2"};
  config->main_window.label = "main";
  config->main_window.title = "Selka";
  config->main_window.url = main_url;
  config->main_window.size = {640, 480};
  config->main_window.user_agent = "selka2";

  shell::AppDefinition def;
  def.config = config;
  def.args = {"selka-gui-test"};
  def.schemes["selka-test"] = [pages = std::move(pages)](const std::string& url) {
    shell::SchemeResponse r;
    auto parsed = util::Url::parse(url);
    auto it = parsed ? pages.find(parsed->path()) : pages.end();
    if (it == pages.end()) {
      r.status = 404;
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = "not found";
      return r;
    }
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    r.body = it->second;
    return r;
  };
  def.dispatch_command = [&reports](shell::CommandCall call) {
    const std::string& c = call.command;
    if (c == "report") {
      Json value = call.args ? *call.args : Json();
      reports.add(value);
      call.reply.resolve_json("null");
    } else if (c == "echo") {
      call.reply.resolve_json(call.args ? call.args->dump() : "null");
    } else if (c == "echo_async") {
      runtime::spawn_async_task([call] { call.reply.resolve_json(call.args ? call.args->dump() : "null"); });
    } else if (c == "whoami") {
      call.reply.resolve_json(Json{{"origin", call.origin}, {"window", call.window_label}}.dump());
    } else if (c == "byte_count") {
      if (!call.bytes) call.reply.reject("expected a byte body");
      else call.reply.resolve_json(std::to_string(call.bytes->size()));
    } else if (c == "fail") {
      call.reply.reject("it failed on purpose");
    } else if (c == "drop") {
      // The reply goes out of scope unanswered.
    } else {
      return false;
    }
    return true;
  };
  return def;
}

bool save_screenshot(const std::filesystem::path& file) {
  GdkWindow* root = gdk_get_default_root_window();
  if (!root) return false;
  const int width = gdk_window_get_width(root);
  const int height = gdk_window_get_height(root);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
  if (!pixels) return false;
  std::filesystem::create_directories(file.parent_path());
  const bool ok = gdk_pixbuf_save(pixels, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixels);
  return ok;
}

}  // namespace selka::gui_test
