/*
 * Provides the one-shot Reply route, the half-open point-in-rectangle test used for monitors, and
 * the main window's settings derived from the configuration.
 */
#include "shell/shell.hpp"

#include <nlohmann/json.hpp>

namespace selka::shell {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};
};

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::resolve_json(std::string json_text) const {
  // exchange lets exactly one caller through across threads. A default-built Reply has no state
  // and drops every answer.
  if (!state_ || state_->answered.exchange(true)) return;
  state_->sink(true, std::move(json_text));
}

void Reply::reject(std::string_view error_text) const {
  if (!state_ || state_->answered.exchange(true)) return;
  // The text is encoded as a JSON string. Invalid UTF-8 is replaced instead of making dump throw.
  state_->sink(false, nlohmann::json(std::string(error_text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

bool Reply::answered() const { return state_ && state_->answered.load(); }

bool rect_contains(const Rect& rect, double x, double y) {
  const double left = rect.position.x, top = rect.position.y;
  // A NaN point fails every comparison and so lies on no monitor.
  return x >= left && y >= top && x < left + static_cast<double>(rect.size.width) &&
         y < top + static_cast<double>(rect.size.height);
}

Result<WindowSettings> main_window_settings(const ConfigView& config) {
  WindowSettings main = config.main_window;
  if (main.label.empty()) return fail("the configuration names no main window");
  // An empty URL falls back to the configured main URL.
  if (main.url.empty()) main.url = config.main_url;
  return main;
}

}  // namespace selka::shell
