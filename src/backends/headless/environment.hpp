// What the system side sets for the headless shell: monitors, tray icons,
// failures to inject and answers for dialogs. It outlives a run, so tests
// can prepare it before the application starts.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"

namespace selka::backends::headless {

class Environment {
 public:
  // An empty list at construction means {default_monitor()}.
  explicit Environment(std::vector<shell::Monitor> monitors, bool positions_known = true);

  // Whether windows go where they are asked and report it (Options).
  bool positions_known() const { return positions_known_; }

  std::vector<shell::Monitor> monitors() const;
  // An empty list leaves the shell with no monitor at all.
  void set_monitors(std::vector<shell::Monitor> monitors);

  std::optional<shell::TrayIconInfo> tray_icon(std::string_view id) const;
  void set_tray_icon(std::string id, std::optional<shell::Rect> rect);
  void remove_tray_icon(const std::string& id);

  // The injected failure for the operation on that label, else the one for
  // every label ("").
  std::optional<std::string> failure(std::string_view op, std::string_view label) const;
  void set_failure(std::string op, std::string label, std::optional<std::string> text);

  void queue_answers(std::vector<DialogAnswer> answers);
  // The next answer; a cancel when none is queued.
  DialogAnswer next_answer();

 private:
  mutable std::mutex m_;
  const bool positions_known_;
  std::vector<shell::Monitor> monitors_;
  std::map<std::string, std::optional<shell::Rect>, std::less<>> trays_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> failures_;
  std::deque<DialogAnswer> answers_;
};

}  // namespace selka::backends::headless
