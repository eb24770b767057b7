// The harness's operations, one table row each. docs/harness.md describes
// every row; a new operation is a new row there and here.
#include "config/window_labels.hpp"
#include "updater/minisign.hpp"

#include <algorithm>
#include <future>

#include "call_ops.hpp"
#include "file_ops.hpp"
#include "headset_ops.hpp"
#include "launcher_ops.hpp"
#include "mcp_file_ops.hpp"
#include "mcp_page_ops.hpp"
#include "monitor_ops.hpp"
#include "notification_ops.hpp"
#include "personal_data_ops.hpp"
#include "search_ops.hpp"
#include "plugin_ops.hpp"
#include "session.hpp"
#include "util/url.hpp"

namespace selka::harness {

namespace {

using backends::headless::HeadlessBackend;


// A JSON text the program produced, as a value (kept as text when it is not
// JSON, so that nothing is hidden).
json::Value value_of(const std::string& text) {
  // Text that does not parse becomes a JSON string: "oops" gives the string "oops", while "[1]"
  // gives an array.
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value(text);
}

// Maps a Status onto an op reply: success gives an empty ok, and an error passes its message on.
OpResult status_reply(const Status& st) {
  if (!st) return fail(st.error());
  return ok();
}

// The field is required. A float such as 1.5 or a string such as "10" is refused, not converted.
Result<std::int64_t> integer_field(const json::Value& line, std::string_view key) {
  auto f = field(line, key, true);
  if (!f) return fail(f.error());
  if (!(*f)->is_number_integer()) return fail("field `" + std::string(key) + "` must be an integer");
  return (*f)->get<std::int64_t>();
}

// Required. One non-string element fails the whole array, but an empty array is accepted.
Result<std::vector<std::string>> texts_field(const json::Value& line, std::string_view key) {
  auto f = field(line, key, true);
  if (!f) return fail(f.error());
  std::string bad = "field `" + std::string(key) + "` must be an array of strings";
  if (!(*f)->is_array()) return fail(bad);
  std::vector<std::string> out;
  for (const auto& e : **f) {
    if (!e.is_string()) return fail(bad);
    out.push_back(e.get<std::string>());
  }
  return out;
}

// A call whose command waits on the virtual clock (a pause before a second
// bind, say) would never answer while this thread waits for it: no line
// could advance the clock. So the call runs on a thread of its own, and
// while it is outstanding the clock moves in small steps, at most
// `budget_ms` in all; once the budget is spent the answer is awaited as
// without one.
Result<backends::headless::CallOutcome> call_advancing(Session& s, backends::headless::CallRequest req,
                                                    std::int64_t budget_ms) {
  using namespace std::chrono_literals;
  // Between steps the answer is polled for 2 ms. With a budget of 25 ms the clock moves 10, then
  // 10, then 5 ms, unless the call answers earlier.
  constexpr std::int64_t kStepMs = 10;
  // The lambda holds the session by reference. answer.get() below waits for the thread to finish,
  // so the session stays alive for the whole call.
  auto answer =
      std::async(std::launch::async, [&s, req = std::move(req)]() mutable { return s.backend().call(std::move(req)); });
  for (std::int64_t left = budget_ms; left > 0 && answer.wait_for(2ms) != std::future_status::ready;) {
    const std::int64_t step = std::min(left, kStepMs);
    // If advancing fails, the loop stops moving the clock and falls through to a plain wait for
    // the answer.
    if (auto moved = s.backend().advance(std::chrono::milliseconds(step)); !moved) break;
    left -= step;
  }
  return answer.get();
}

// The optional `keys` field: of an object answer keep only those members.
Result<std::optional<std::vector<std::string>>> keys_field(const json::Value& line) {
  // An absent `keys` gives an empty optional, meaning every member is kept. A `keys` that is
  // present but malformed is an error.
  if (!line.contains("keys")) return std::optional<std::vector<std::string>>();
  auto k = texts_field(line, "keys");
  if (!k) return fail(k.error());
  return std::optional(std::move(*k));
}

json::Value only_keys(json::Value value, const std::vector<std::string>& keys) {
  // Non-object answers pass through unchanged. Listed keys the object lacks are simply absent from
  // the result: keys ["a","z"] on {"a":1,"b":2} give {"a":1}.
  if (!value.is_object()) return value;
  json::Value kept = json::Value::object();
  for (auto it = value.begin(); it != value.end(); ++it)
    if (std::ranges::find(keys, it.key()) != keys.end()) kept[it.key()] = it.value();
  return kept;
}

// ---- the operations ----------------------------------------------------------

OpResult op_call(Session& s, const json::Value& line) {
  backends::headless::CallRequest req;
  // `window` defaults to the main window label, and `webview` defaults to empty text.
  auto window = text_field(line, "window", std::string(config::kMainWindowLabel));
  auto cmd = text_field(line, "cmd");
  if (!window) return fail(window.error());
  if (!cmd) return fail(cmd.error());
  req.window = *window;
  req.command = *cmd;
  auto webview = text_field(line, "webview", "");
  if (!webview) return fail(webview.error());
  req.webview = *webview;
  if (line.contains("origin")) {
    auto origin = text_field(line, "origin");
    if (!origin) return fail(origin.error());
    req.origin = *origin;
  } else {
    // By default the call comes from the page the window shows.
    auto state = s.backend().window_state(req.window);
    // If the window is unknown or its state cannot be read, the origin stays unset.
    if (state && *state) req.origin = util::origin_of((*state)->url);
  }
  // The contains() results count as 0 or 1, so this sum counts the bodies given. When none is
  // given, the arguments are the empty object "{}".
  int bodies = line.contains("args") + line.contains("args_text") + line.contains("bytes");
  if (bodies > 1) return fail("give one of `args`, `args_text` and `bytes`");
  if (line.contains("bytes")) {
    auto text = text_field(line, "bytes");
    if (!text) return fail(text.error());
    // `bytes` sends a binary body decoded from Base64. `args_text` passes its text through
    // unchanged, even when it is not valid JSON.
    auto bytes = updater::minisign::base64_decode(*text);
    if (!bytes) return fail("field `bytes` must be Base64");
    req.bytes = std::move(*bytes);
  } else if (line.contains("args_text")) {
    auto text = text_field(line, "args_text");
    if (!text) return fail(text.error());
    req.args_json = *text;
  } else {
    req.args_json = line.contains("args") ? json::write_compact(line.at("args")) : "{}";
  }
  // With the default of 0, the call runs directly on this thread and the clock is not stepped.
  std::int64_t advance_ms = 0;
  if (line.contains("advance_ms")) {
    auto ms = integer_field(line, "advance_ms");
    if (!ms) return fail(ms.error());
    if (*ms < 0) return fail("field `advance_ms` must not be negative");
    advance_ms = *ms;
  }
  // `keys` is checked before the call, so a malformed `keys` fails without the command running.
  auto keys = keys_field(line);
  if (!keys) return fail(keys.error());
  auto outcome = advance_ms > 0 ? call_advancing(s, std::move(req), advance_ms) : s.backend().call(std::move(req));
  if (!outcome) return fail(outcome.error());
  json::Value value = value_of(outcome->payload_json);
  if (*keys) value = only_keys(std::move(value), **keys);
  // The reply is {"ok": value} or {"err": value}, depending on the outcome's flag. A failure of
  // the call request itself fails the op instead.
  return json::Value{{outcome->ok ? "ok" : "err", std::move(value)}};
}

OpResult op_events(Session& s, const json::Value&) {
  json::Value events = json::Value::array();
  for (const auto& e : s.backend().take_events()) {
    // An event with no payload reports null.
    events.push_back({{"target", e.target},
                      {"name", e.name},
                      {"payload", e.payload_json ? value_of(*e.payload_json) : json::Value(nullptr)}});
  }
  return json::Value{{"events", std::move(events)}};
}

OpResult op_log(Session& s, const json::Value& line) {
  std::optional<std::vector<std::string>> only;
  if (line.contains("ops")) {
    auto ops = texts_field(line, "ops");
    if (!ops) return fail(ops.error());
    only = std::move(*ops);
  }
  json::Value log = json::Value::array();
  for (auto& entry : s.backend().take_log()) {
    // When `ops` is given, entries whose `op` is not listed are skipped. An entry without `op`
    // counts as empty text, and an empty `ops` array skips every entry.
    if (only && std::ranges::find(*only, entry.value("op", std::string())) == only->end()) continue;
    log.push_back(std::move(entry));
  }
  return json::Value{{"log", std::move(log)}};
}

OpResult op_window(Session& s, const json::Value& line) {
  auto label = text_field(line, "label");
  if (!label) return fail(label.error());
  auto keys = keys_field(line);
  if (!keys) return fail(keys.error());
  auto state = s.backend().window_state(*label);
  if (!state) return fail(state.error());
  // An unknown window gives a null answer, not a failure; only a failure to read the state is an
  // error.
  if (!*state) return ok(nullptr);
  json::Value value = backends::headless::to_json(**state);
  return ok(*keys ? only_keys(std::move(value), **keys) : std::move(value));
}

OpResult op_app(Session& s, const json::Value&) {
  auto policy = s.backend().activation_policy();
  if (!policy) return fail(policy.error());
  auto handle = s.backend().handle();
  json::Value trays = json::Value::array();
  json::Value monitors = json::Value::array();
  // Monitors are reported as the handle lists them, each converted by to_json.
  for (const auto& m : handle->monitors()) monitors.push_back(backends::headless::to_json(m));
  return ok({{"activation_policy", backends::headless::policy_name(*policy)},
             {"windows", handle->window_labels()},
             {"monitors", std::move(monitors)}});
}

OpResult op_advance(Session& s, const json::Value& line) {
  auto ms = integer_field(line, "ms");
  if (!ms) return fail(ms.error());
  // Negative durations are refused; 0 is passed on to advance.
  if (*ms < 0) return fail("field `ms` must not be negative");
  return status_reply(s.backend().advance(std::chrono::milliseconds(*ms)));
}

OpResult op_menu(Session& s, const json::Value& line) {
  auto id = text_field(line, "id");
  if (!id) return fail(id.error());
  return status_reply(s.backend().activate_menu(*id));
}

OpResult op_app_menu(Session& s, const json::Value&) {
  auto menu = s.backend().menu();
  if (!menu) return fail(menu.error());
  return ok(backends::headless::to_json(*menu));
}

OpResult op_dialogs(Session& s, const json::Value& line) {
  auto f = field(line, "answers", true);
  if (!f) return fail(f.error());
  if (!(*f)->is_array()) return fail("field `answers` must be an array");
  std::vector<backends::headless::DialogAnswer> answers;
  for (const auto& a : **f) {
    // A string answers with that text, true answers OK, and false or null cancel. Numbers and
    // objects are refused inside the loop, before anything is queued, so one bad entry queues none
    // of the batch.
    if (a.is_string()) answers.push_back(backends::headless::DialogAnswer::with_text(a.get<std::string>()));
    else if (a.is_boolean() && a.get<bool>()) answers.push_back(backends::headless::DialogAnswer::ok());
    else if (a.is_null() || a.is_boolean()) answers.push_back(backends::headless::DialogAnswer::cancel());
    else return fail("a dialog answer is a string, true, false or null");
  }
  s.backend().queue_dialog_answers(std::move(answers));
  return ok();
}

OpResult op_deeplinks(Session& s, const json::Value& line) {
  auto urls = field(line, "urls", true);
  if (!urls) return fail(urls.error());
  // Handed over exactly as given, so that a malformed batch can be tried.
  return status_reply(s.backend().deliver_deep_links(json::write_compact(**urls)));
}

OpResult op_scheme(Session& s, const json::Value& line) {
  auto url = text_field(line, "url");
  if (!url) return fail(url.error());
  auto r = s.backend().scheme_request(*url);
  if (!r) return fail(r.error());
  json::Value headers = json::Value::object();
  // Headers become members of an object, so a name that appears twice keeps its last value.
  for (const auto& [name, value] : r->headers) headers[name] = value;
  return ok({{"status", r->status}, {"headers", std::move(headers)}, {"body", r->body}});
}

OpResult op_second_instance(Session& s, const json::Value& line) {
  auto args = texts_field(line, "args");
  if (!args) return fail(args.error());
  // `cwd` defaults to "/", and both proof fields default to empty text.
  auto cwd = text_field(line, "cwd", "/");
  if (!cwd) return fail(cwd.error());
  auto startup_id = text_field(line, "startup_id", "");
  if (!startup_id) return fail(startup_id.error());
  auto activation_token = text_field(line, "activation_token", "");
  if (!activation_token) return fail(activation_token.error());
  return status_reply(s.backend().second_instance(
      std::move(*args), *cwd,
      shell::ActionProof{.startup_id = std::move(*startup_id), .activation_token = std::move(*activation_token)}));
}

OpResult op_reopen(Session& s, const json::Value&) { return status_reply(s.backend().reopen()); }

OpResult op_load_failed(Session& s, const json::Value& line) {
  using shell::LoadFailureKind;
  static const std::pair<std::string_view, LoadFailureKind> kReasons[] = {
      {"network", LoadFailureKind::Network}, {"cancelled", LoadFailureKind::Cancelled},
      {"policy", LoadFailureKind::Policy},   {"plugin", LoadFailureKind::Plugin},
      {"other", LoadFailureKind::Other},
  };
  // `label` defaults to main and `reason` to network. The reason is matched exactly against the
  // names in kReasons.
  auto label = text_field(line, "label", "main");
  auto url = text_field(line, "url");
  auto reason = text_field(line, "reason", "network");
  if (!label) return fail(label.error());
  if (!url) return fail(url.error());
  if (!reason) return fail(reason.error());
  const auto* found = std::ranges::find(kReasons, *reason, &std::pair<std::string_view, LoadFailureKind>::first);
  if (found == std::end(kReasons)) return fail("`reason` is one of network, cancelled, policy, plugin, other");
  auto shown = s.backend().fail_load(*label, *url, found->second);
  if (!shown) return fail(shown.error());
  // The answer is the text fail_load reports as shown, or null when it reports none.
  return ok(*shown ? json::Value(**shown) : json::Value(nullptr));
}

OpResult op_close(Session& s, const json::Value& line) {
  auto label = text_field(line, "label");
  if (!label) return fail(label.error());
  return status_reply(s.backend().user_close(*label));
}

// The user, or the window manager, acting on a window.
OpResult op_user(Session& s, const json::Value& line) {
  auto label = text_field(line, "label");
  auto action = text_field(line, "action");
  if (!label) return fail(label.error());
  if (!action) return fail(action.error());
  auto& b = s.backend();
  // focus and blur share one call, and the flag tells them apart.
  if (*action == "focus" || *action == "blur") return status_reply(b.user_focus(*label, *action == "focus"));
  if (*action == "minimize") return status_reply(b.user_minimize(*label));
  if (*action == "move") {
    auto x = integer_field(line, "x");
    auto y = integer_field(line, "y");
    if (!x) return fail(x.error());
    if (!y) return fail(y.error());
    // The coordinates are read as 64-bit integers so that out-of-range values can be refused
    // before narrowing: an x of 3000000000 fails.
    if (*x < INT32_MIN || *x > INT32_MAX || *y < INT32_MIN || *y > INT32_MAX)
      return fail("`x` and `y` must fit in 32 bits");
    return status_reply(b.user_move(*label, {static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)}));
  }
  if (*action == "resize") {
    auto w = integer_field(line, "width");
    auto h = integer_field(line, "height");
    if (!w) return fail(w.error());
    if (!h) return fail(h.error());
    // Zero and negative sizes are refused, as are sizes beyond 32 bits.
    if (*w <= 0 || *h <= 0 || *w > UINT32_MAX || *h > UINT32_MAX) return fail("`width` and `height` must be positive");
    return status_reply(b.user_resize(*label, {static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)}));
  }
  // Any other action name, including a different case, falls through to this failure.
  return fail("`action` is one of focus, blur, minimize, move, resize");
}

OpResult op_fail(Session& s, const json::Value& line) {
  auto request = text_field(line, "request");
  auto window = text_field(line, "window", "");
  if (!request) return fail(request.error());
  if (!window) return fail(window.error());
  auto text = field(line, "error", true);
  if (!text) return fail(text.error());
  // `error` is required, but it may be null; null reaches inject_failure as nullopt. `window`
  // defaults to empty text.
  if (!(*text)->is_string() && !(*text)->is_null()) return fail("field `error` must be a string or null");
  s.backend().inject_failure(*request, *window,
                             (*text)->is_null() ? std::nullopt : std::optional((*text)->get<std::string>()));
  return ok();
}

// All four members must be integers, and width and height must not be negative; a width of -1 or
// 2.5 is refused.
Result<shell::Rect> rect_of(const json::Value& v) {
  std::string bad = "a rectangle is {\"x\",\"y\",\"width\",\"height\"} in whole pixels";
  if (!v.is_object()) return fail(bad);
  for (const char* k : {"x", "y", "width", "height"})
    if (!v.contains(k) || !v.at(k).is_number_integer()) return fail(bad);
  if (v.at("width").get<std::int64_t>() < 0 || v.at("height").get<std::int64_t>() < 0) return fail(bad);
  return shell::Rect{{v.at("x").get<std::int32_t>(), v.at("y").get<std::int32_t>()},
                     {v.at("width").get<std::uint32_t>(), v.at("height").get<std::uint32_t>()}};
}

OpResult op_tray(Session& s, const json::Value& line) {
  auto id = text_field(line, "id");
  if (!id) return fail(id.error());
  // A true `remove` removes the icon and ignores `rect`. A null or missing rect sets the icon
  // without one.
  if (line.value("remove", false)) {
    s.backend().remove_tray_icon(*id);
    return ok();
  }
  std::optional<shell::Rect> rect;
  if (line.contains("rect") && !line.at("rect").is_null()) {
    auto r = rect_of(line.at("rect"));
    if (!r) return fail(r.error());
    rect = *r;
  }
  s.backend().set_tray_icon(*id, rect);
  return ok();
}

OpResult op_monitors(Session& s, const json::Value& line) {
  auto list = field(line, "monitors", true);
  if (!list) return fail(list.error());
  // An empty array leaves the shell with no monitor at all.
  if (!(*list)->is_array()) return fail("field `monitors` must be an array");
  std::vector<shell::Monitor> monitors;
  for (const auto& m : **list) {
    if (!m.is_object() || !m.contains("frame")) return fail("a monitor needs a `frame`");
    auto frame = rect_of(m.at("frame"));
    if (!frame) return fail(frame.error());
    // A missing work area is taken to be the frame. An unnamed monitor is named from its place in
    // the list, so the second becomes MONITOR-2, and the scale factor defaults to 1.0.
    auto area = m.contains("work_area") ? rect_of(m.at("work_area")) : frame;
    if (!area) return fail(area.error());
    shell::Monitor mon;
    mon.name = m.value("name", "MONITOR-" + std::to_string(monitors.size() + 1));
    mon.frame = *frame;
    mon.work_area = *area;
    mon.scale_factor = m.value("scale_factor", 1.0);
    monitors.push_back(std::move(mon));
  }
  // The monitors go over only after every entry has been checked, so a bad entry leaves the
  // shell's monitors unchanged.
  s.backend().set_monitors(std::move(monitors));
  return ok();
}

OpResult op_exit(Session& s, const json::Value&) {
  // The session is marked finished before exit is requested, so it stays finished even when the
  // request fails.
  s.finish();
  auto r = s.backend().request_exit(0);
  // After the program has ended on its own there is nothing left to stop.
  if (!r && r.error() != shell::kLoopEndedError) return fail(r.error());
  return ok();
}

}  // namespace

// A function-local static built once, on first use. The std::less<> comparator lets lookups take a
// string_view without building a string, and each op name maps to exactly one handler.
const std::map<std::string, OpHandler, std::less<>>& operations() {
  static const std::map<std::string, OpHandler, std::less<>> table = {
      {"call", op_call},
      {"events", op_events},
      {"log", op_log},
      {"window", op_window},
      {"app", op_app},
      {"advance", op_advance},
      {"menu", op_menu},
      {"app_menu", op_app_menu},
      {"dialogs", op_dialogs},
      {"deeplinks", op_deeplinks},
      {"scheme", op_scheme},
      {"second_instance", op_second_instance},
      {"reopen", op_reopen},
      {"load_failed", op_load_failed},
      {"close", op_close},
      {"user", op_user},
      {"fail", op_fail},
      {"tray", op_tray},
      {"monitors", op_monitors},
      {"exit", op_exit},
      {"mcp_file", op_mcp_file},
      {"mcp_file_write", op_mcp_file_write},
      {"mcp_request", op_mcp_request},
      {"port_hold", op_port_hold},
      {"file_write", op_file_write},
      {"mcp_page", op_mcp_page},
      {"create_window", op_create_window},
      {"press_shortcut", op_press_shortcut},
      {"cursor", op_cursor},
      {"headset_plug", op_headset_plug},
      {"headset_input", op_headset_input},
      {"headset_fail", op_headset_fail},
      {"headset_unplug", op_headset_unplug},
      {"headset_device", op_headset_device},
      {"headset_tool", op_headset_tool},
      {"sleep_wake", op_sleep_wake},
      {"network_path", op_network_path},
      {"sound_server", op_sound_server},
      {"microphone_gate", op_microphone_gate},
      {"microphone_answer", op_microphone_answer},
      {"calendars", op_calendars},
      {"calendars_answer", op_calendars_answer},
      {"calendars_change", op_calendars_change},
      {"contacts", op_contacts},
      {"contacts_answer", op_contacts_answer},
      {"keyboard", op_keyboard},
      {"call_system", op_call_system},
      {"executable", op_executable},
      {"continue_activity", op_continue_activity},
      {"notifications", op_notifications},
      {"notification_respond", op_notification_respond},
      {"notification_dismiss", op_notification_dismiss},
      {"dock_menu", op_dock_menu},
      {"services_request", op_services_request},
      {"object_runtime", op_object_runtime},
      {"default_apps", op_default_apps},
      {"search_index", op_search_index},
  };
  return table;
}

}  // namespace selka::harness
