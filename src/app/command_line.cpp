#include "app/command_line.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "app/entry_points.hpp"
#include "config/configuration.hpp"
#include "dock_menu/dock_menu.hpp"

namespace selka::app {

namespace {

constexpr std::string_view kHelp = R"(Usage: selka [LINK...]

Selka {version}: the company's Selka telephony web app in a window of its own.
A second start hands its links to the running Selka and shows its window.

  LINK                      a tel:, callto:, sip:, selka: or selka2: link to open
  --launched-by-autostart   start hidden, as at login
  --launcher-action=ACTION  one of the launcher's actions, done by the running
                            Selka: open, search or make-call
  --help                    print this text and exit
  --version                 print the version and exit

Selka needs a graphical display: X11 (DISPLAY) or Wayland (WAYLAND_DISPLAY).
)";

constexpr std::string_view kHelpOption = "--help";
constexpr std::string_view kVersionOption = "--version";
constexpr std::string_view kLauncherAction = "--launcher-action";
constexpr std::string_view kEndOfOptions = "--";

// An option the program takes, and what may follow its name after "=".
struct Option {
  enum class Value {
    None,      // nothing: "--help=x" is refused
    Ignored,   // anything, not read: "--launched-by-autostart=1" starts as any start does
    Required,  // one of `values`
  };
  std::string_view name;
  Value value;
  std::vector<std::string_view> values;
};

// The launcher's actions are the desktop entry's arguments (dock_menu.hpp).
std::string_view launcher_value(std::string_view argument) { return argument.substr(kLauncherAction.size() + 1); }

const std::vector<Option>& options() {
  static const std::vector<Option> all = {
      {kHelpOption, Option::Value::None, {}},
      {kVersionOption, Option::Value::None, {}},
      {kLaunchedByAutostart, Option::Value::Ignored, {}},
      {kLauncherAction,
       Option::Value::Required,
       {launcher_value(dock_menu::kLauncherOpen), launcher_value(dock_menu::kLauncherSearch),
        launcher_value(dock_menu::kLauncherMakeCall)}},
  };
  return all;
}

// "a, b or c".
std::string one_of(const std::vector<std::string_view>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += i + 1 == values.size() ? " or " : ", ";
    out += values[i];
  }
  return out;
}

// Why the program does not take an argument that starts with "-"; nothing
// when it does.
std::optional<std::string> refusal(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  const std::string_view name = argument.substr(0, equals);
  const auto option = std::ranges::find(options(), name, &Option::name);
  if (option == options().end()) return fmt::format("unknown option '{}'", argument);
  const bool has_value = equals != std::string_view::npos;
  switch (option->value) {
    case Option::Value::None:
      if (has_value) return fmt::format("'{}' takes no value: '{}'", name, argument);
      return std::nullopt;
    case Option::Value::Ignored:
      return std::nullopt;
    case Option::Value::Required:
      if (!has_value) return fmt::format("'{}' needs a value: {}", name, one_of(option->values));
      if (std::ranges::find(option->values, argument.substr(equals + 1)) == option->values.end())
        return fmt::format("unknown value in '{}': it takes {}", argument, one_of(option->values));
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> options_part(const std::vector<std::string>& args) {
  const auto end = std::ranges::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), kEndOfOptions);
  return {args.begin(), end};
}

std::optional<EarlyAnswer> answer_before_start(const std::vector<std::string>& args) {
  // A refusal comes before any answer: a line the program does not take
  // must not pass for one it does because "--version" stood first.
  const std::vector<std::string> given = options_part(args);
  std::optional<std::string_view> asked;
  for (std::size_t i = 1; i < given.size(); ++i) {
    const std::string& argument = given[i];
    if (!argument.starts_with('-')) continue;  // a link
    if (auto why = refusal(argument)) return EarlyAnswer{kUsageStatus, fmt::format("selka: {}; see 'selka --help'\n", *why)};
    if (!asked && (argument == kVersionOption || argument == kHelpOption)) asked = argument;
  }
  if (asked == kVersionOption) return EarlyAnswer{0, fmt::format("Selka {}\n", config::shipped_inputs().version)};
  if (asked == kHelpOption)
    return EarlyAnswer{0, fmt::format(fmt::runtime(kHelp), fmt::arg("version", config::shipped_inputs().version))};
  return std::nullopt;
}

}  // namespace selka::app
