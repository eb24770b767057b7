/*
 * Lets the harness play both the user and the notification server against the simulated
 * user-notification centre taken from simulators(). A process-wide atomic flag records whether the
 * program counts as installed. install_bundle_test registers a test that reads this flag, and
 * op_notifications can flip it. op_notifications applies the installed, server and settings
 * changes and then reports the centre's state as JSON. The respond and dismiss ops pass a user's
 * answer for one notification, found by identifier, to the centre and return what it reports.
 */
#include "notification_ops.hpp"
#include "simulators.hpp"

#include <atomic>

#include "notifications/notifications.hpp"
#include "windows/integrations.hpp"
#include "platform/user_notifications/user_notifications.hpp"

namespace selka::harness {

namespace {

namespace un = platform::user_notifications;

const std::shared_ptr<un::SimulatedCenter>& centre() { return simulators().notifications; }

// A function-local static created on first use, so the bundle test and the ops always share the
// same flag.
std::atomic<bool>& installed() {
  static std::atomic<bool> flag{false};
  return flag;
}


// A missing category becomes JSON null rather than being left out, so every request object has the
// same five members.
json::Value request_json(const un::Request& r) {
  json::Value info = json::Value::object();
  for (const auto& [k, v] : r.user_info) info[k] = v;
  return {{"identifier", r.identifier},
          {"title", r.title},
          {"body", r.body},
          {"category", r.category ? json::Value(*r.category) : json::Value(nullptr)},
          {"user_info", info}};
}

// `posted` counts the centre's whole history, while `delivered` lists only what delivered()
// returns. The button title and placeholder appear on an action only when it takes text input.
json::Value state() {
  auto& sim = *centre();
  json::Value delivered = json::Value::array();
  for (const auto& r : sim.delivered()) delivered.push_back(request_json(r));
  json::Value categories = json::Value::array();
  for (const auto& c : sim.categories()) {
    json::Value actions = json::Value::array();
    for (const auto& a : c.actions) {
      json::Value action = {{"identifier", a.identifier}, {"title", a.title}, {"options", a.options}};
      if (a.text_input) {
        action["button_title"] = a.button_title;
        action["placeholder"] = a.placeholder;
      }
      actions.push_back(std::move(action));
    }
    categories.push_back({{"identifier", c.identifier}, {"actions", std::move(actions)}});
  }
  return {{"delivered", std::move(delivered)},
          {"posted", sim.history().size()},
          {"categories", std::move(categories)},
          {"authorization_requests", sim.authorization_requests()},
          {"completions", sim.completions()}};
}


}  // namespace

void install_bundle_test() {
  // Installed as the `notifications` op says, or by the executable's path
  // (the `executable` op): one answer for notifications and call reporting.
  notifications::set_bundle_test([] { return installed().load() || windows::running_executable_is_bundled(); });
}

OpResult op_notifications(Session& s, const json::Value& line) {
  auto& sim = *centre();
  if (const json::Value* v = member(line, "installed")) {
    if (!v->is_boolean()) return refuse("`installed` must be a boolean");
    // exchange returns the previous value, so init runs only on a change from false to true.
    // Setting true twice, or setting false, never runs it again.
    const bool was = installed().exchange(v->get<bool>());
    // As if the program had started installed: the start-up steps again.
    if (!was && v->get<bool>()) notifications::init(s.backend().handle());
  }
  if (const json::Value* v = member(line, "server")) {
    if (!v->is_boolean()) return refuse("`server` must be a boolean");
    sim.set_answering(v->get<bool>());
  }
  if (member(line, "authorization") || member(line, "alert_style")) {
    const json::Value* a = member(line, "authorization");
    const json::Value* st = member(line, "alert_style");
    if ((a && !a->is_number_integer()) || (st && !st->is_number_integer()))
      return refuse("`authorization` and `alert_style` must be integers");
    // Either setting may come alone: a missing authorization falls back to 2 and a missing alert
    // style to 1.
    sim.set_settings({a ? a->get<int>() : 2, st ? st->get<int>() : 1});
  }
  return ok(state());
}

OpResult op_notification_respond(Session&, const json::Value& line) {
  const json::Value* id = member(line, "identifier");
  const json::Value* action = member(line, "action");
  if (!id || !id->is_string()) return refuse("`identifier` must be a string");
  if (action && !action->is_string()) return refuse("`action` must be a string");
  std::optional<std::string> text;
  // A null `text` is treated like an absent one and leaves the optional empty.
  if (const json::Value* t = member(line, "text"); t && !t->is_null()) {
    if (!t->is_string()) return refuse("`text` must be a string");
    text = t->get<std::string>();
  }
  // Without `action`, un::DEFAULT_ACTION is used.
  return ok(centre()->respond(id->get<std::string>(), action ? action->get<std::string>() : un::DEFAULT_ACTION,
                              std::move(text)));
}

OpResult op_notification_dismiss(Session&, const json::Value& line) {
  const json::Value* id = member(line, "identifier");
  if (!id || !id->is_string()) return refuse("`identifier` must be a string");
  return ok(centre()->dismiss(id->get<std::string>()));
}

}  // namespace selka::harness
