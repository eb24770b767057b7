// The event service: pages emit named events to every page or to one window,
// and listen natively for events sent to other windows.
//
// Every page already hears events sent to every page and to its own window.
// A native listener adds the events that a page sends to *another* window:
// with a target, those sent to that window; without one, those sent to any
// window. The program's own events to one window stay with that window.
#include <set>

#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

namespace {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                    ch == '/' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

Result<std::string> event_name(const Call& c) {
  auto name = c.arg<std::string>("event");
  if (!name) return name;
  if (!valid_event_name(*name))
    return std::unexpected(c.bad_arg("event", "an event name holds only letters, digits, `-`, `/`, `:` and `_`"));
  return name;
}

// The payload as JSON text; absent means none.
Result<std::optional<std::string>> payload_text(const Call& c) {
  auto payload = c.arg<std::optional<json::Value>>("payload");
  if (!payload) return std::unexpected(payload.error());
  if (!*payload) return std::optional<std::string>{};
  return std::optional<std::string>(json::write_compact(**payload));
}

Answer emit(Call& c) {
  PLUGIN_TRY(name, event_name(c));
  PLUGIN_TRY(payload, payload_text(c));
  return status_answer(c.app().broadcast_event(name, std::move(payload)));
}

Answer emit_to(Call& c) {
  PLUGIN_TRY(name, event_name(c));
  PLUGIN_TRY(target, c.arg<std::string>("target"));
  PLUGIN_TRY(payload, payload_text(c));
  shell::ShellHandle app = c.app();
  // The target first, then each other window that listens for it, once.
  std::set<std::string> reached;
  if (app.get_window(target)) {
    if (auto sent = app.send_window_event(target, name, payload); !sent) return failed(sent.error());
    reached.insert(target);
  }
  std::vector<std::string> listeners;
  {
    std::lock_guard lock(c.state().m);
    for (const EventListener& l : c.state().listeners)
      if (l.event == name && (!l.target || *l.target == target) && !reached.contains(l.window)) {
        reached.insert(l.window);
        listeners.push_back(l.window);
      }
  }
  for (const std::string& window : listeners) (void)app.send_window_event(window, name, payload);
  return done();
}

Answer listen(Call& c) {
  PLUGIN_TRY(name, event_name(c));
  PLUGIN_TRY(target, c.arg<std::optional<std::string>>("target"));
  std::lock_guard lock(c.state().m);
  const std::uint32_t id = c.state().next_listener_id++;
  c.state().listeners.push_back({id, c.window(), name, std::move(target)});
  return done(id);
}

Answer unlisten(Call& c) {
  PLUGIN_TRY(name, event_name(c));
  PLUGIN_TRY(id, c.arg<std::uint32_t>("eventId"));
  std::lock_guard lock(c.state().m);
  // A page removes only its own listeners.
  auto removed = std::erase_if(c.state().listeners, [&](const EventListener& l) {
    return l.id == id && l.event == name && l.window == c.window();
  });
  if (removed == 0) return failed(fmt::format("no listener {} for the event `{}` in this window", id, name));
  return done();
}

constexpr Operation kEventOperations[] = {
    {"event.emit", Exec::Main, emit},
    {"event.emit_to", Exec::Main, emit_to},
    {"event.listen", Exec::Main, listen},
    {"event.unlisten", Exec::Main, unlisten},
};

}  // namespace

std::span<const Operation> event_operations() { return kEventOperations; }

}  // namespace selka::shell_plugins
