/*
 * Reads key-combination text such as "CmdOrCtrl+Shift+K" into four modifier flags and one key
 * name. parse_accelerator splits the text on '+', treating a lone "+" or a trailing "++" as the
 * plus key. Every token but the last must be a distinct modifier, and the last goes through
 * key_name, which maps its many spellings to one name. normalized writes the result back in a
 * fixed modifier order, so equal combinations compare equal as strings.
 */
#include "shell/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "util/ascii.hpp"

namespace selka::shell {

namespace {

struct KeyName {
  std::string_view spelling;  // lower case
  std::string_view name;
};
// The table is searched linearly by lower-cased spelling, and several spellings share one name.
// "+" is absent because parse_accelerator maps it to "Plus" itself.
constexpr KeyName kNamedKeys[] = {
    {"space", "Space"},       {"enter", "Enter"},         {"return", "Enter"},       {"tab", "Tab"},
    {"escape", "Escape"},     {"esc", "Escape"},          {"backspace", "Backspace"}, {"delete", "Delete"},
    {"insert", "Insert"},     {"home", "Home"},           {"end", "End"},            {"pageup", "PageUp"},
    {"pagedown", "PageDown"}, {"up", "Up"},               {"arrowup", "Up"},         {"down", "Down"},
    {"arrowdown", "Down"},    {"left", "Left"},           {"arrowleft", "Left"},     {"right", "Right"},
    {"arrowright", "Right"},  {",", "Comma"},             {"comma", "Comma"},        {".", "Period"},
    {"period", "Period"},     {"/", "Slash"},             {"slash", "Slash"},        {";", "Semicolon"},
    {"semicolon", "Semicolon"}, {"'", "Quote"},           {"quote", "Quote"},        {"[", "BracketLeft"},
    {"bracketleft", "BracketLeft"}, {"]", "BracketRight"}, {"bracketright", "BracketRight"}, {"\\", "Backslash"},
    {"backslash", "Backslash"}, {"`", "Backquote"},       {"backquote", "Backquote"}, {"=", "Equal"},
    {"equal", "Equal"},       {"-", "Minus"},             {"minus", "Minus"},        {"plus", "Plus"},
};

std::optional<std::string> key_name(std::string_view token) {
  // ASCII only: the C library's classes follow the locale, and a Turkish one
  // would turn "i" into a byte no key has.
  if (token.size() == 1 && util::ascii_alnum(token[0])) return std::string(1, util::ascii_upper(token[0]));
  const std::string l = util::to_ascii_lower(token);
  // Function keys are "f" plus one or two digits, in the range 1 to 24. "f13" gives "F13"; "f0"
  // and "f25" fall through to the table, match nothing there, and yield nullopt.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f' && std::all_of(l.begin() + 1, l.end(), ::isdigit)) {
    const int n = std::stoi(l.substr(1));
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
  }
  auto it = std::ranges::find(kNamedKeys, std::string_view(l), &KeyName::spelling);
  if (it != std::end(kNamedKeys)) return std::string(it->name);
  return std::nullopt;
}

}  // namespace

std::string Accelerator::normalized() const {
  std::string out;
  // For example, control and shift set with key "K" give "Control+Shift+K".
  for (auto [on, name] : {std::pair{control, "Control"}, {alt, "Alt"}, {shift, "Shift"}, {super, "Super"}})
    if (on) out += std::string(name) + "+";
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto bad = [&](std::string why) { return std::unexpected("invalid accelerator `" + std::string(text) + "`: " + why); };
  if (text.empty()) return bad("it is empty");
  // "Ctrl++" and "+" name the plus key: its "+" is no separator.
  std::string_view rest = text;
  // "Ctrl++" leaves rest "Ctrl", so tokens become ["Ctrl"] and then "+" is appended. For "+", rest
  // is empty; the loop still runs once because plus_key is set, pushes "", and that empty token is
  // popped before "+" is pushed.
  const bool plus_key = text == "+" || text.ends_with("++");
  if (plus_key) rest.remove_suffix(text == "+" ? 1 : 2);
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0; !rest.empty() || plus_key;) {
    const std::size_t plus = rest.find('+', start);
    tokens.push_back(rest.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (plus_key) {
    if (!tokens.empty() && tokens.back().empty()) tokens.pop_back();
    tokens.push_back("+");
  }
  Accelerator a;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    // "A+" splits into ["A", ""] and is refused with "no key". "Ctrl++K" does not end in "++", so
    // it splits into ["Ctrl", "", "K"] and is refused for an empty part.
    if (token.empty()) return bad(i + 1 == tokens.size() ? "no key" : "an empty part");
    if (i + 1 == tokens.size()) {
      auto key = token == "+" ? std::optional<std::string>("Plus") : key_name(token);
      if (!key) return bad("unknown key `" + std::string(token) + "`");
      a.key = *key;
      return a;
    }
    const std::string m = util::to_ascii_lower(token);
    bool* flag = nullptr;
    if (m == "cmd" || m == "command" || m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control")
      flag = &a.control;
    else if (m == "alt" || m == "option") flag = &a.alt;
    else if (m == "shift") flag = &a.shift;
    else if (m == "super" || m == "meta") flag = &a.super;
    if (!flag) return bad("unknown modifier `" + std::string(token) + "`");
    // Different spellings can set the same flag, so "Ctrl+Cmd+K" is refused as given twice.
    if (*flag) return bad("the modifier `" + std::string(token) + "` is given twice");
    *flag = true;
  }
  return bad("no key");
}

}  // namespace selka::shell
