/*
 * Keeps the resource ids that pages hold, one table per window, and holds the JSON forms and event
 * sending that the services share. Ids come from one counter, so each id is unique across windows.
 * A page's calls only look in its own window's table. Callers hold the service state's lock around
 * every Resources call, as close_resource does here.
 */
#include "shell_plugins/resources.hpp"

#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {

namespace {

std::string invalid(std::uint32_t rid) { return "resource id " + std::to_string(rid) + " is invalid"; }

}  // namespace

// Two windows that each add one resource get ids 1 and 2. The counter only goes up, so the id of a
// closed resource is not handed out again.
std::uint32_t Resources::add(const std::string& window, Resource resource) {
  const std::uint32_t rid = next_++;
  by_window_[window].emplace(rid, std::move(resource));
  return rid;
}

// An id held in another window's table gives the same error text as an unknown id.
Result<Resource> Resources::get(const std::string& window, std::uint32_t rid) const {
  auto table = by_window_.find(window);
  if (table == by_window_.end()) return std::unexpected(invalid(rid));
  auto it = table->second.find(rid);
  if (it == table->second.end()) return std::unexpected(invalid(rid));
  return it->second;
}

// The variant comparison compares the shared pointers, so it matches on the object itself. Asking
// twice for the same tray icon gives the same rid. Indexing with operator[] creates the window's
// table when it has none.
std::uint32_t Resources::id_for(const std::string& window, const Resource& resource) {
  auto& table = by_window_[window];
  for (const auto& [rid, held] : table)
    if (held == resource) return rid;
  const std::uint32_t rid = next_++;
  table.emplace(rid, resource);
  return rid;
}

// The error is the same whether the window has no table or the rid is not in it.
Status Resources::close(const std::string& window, std::uint32_t rid) {
  auto table = by_window_.find(window);
  if (table == by_window_.end() || table->second.erase(rid) == 0) return std::unexpected(invalid(rid));
  return {};
}

// The transparent std::less<> lets the map be searched with a string_view, without building a
// std::string.
void Resources::forget_window(std::string_view window) {
  if (auto it = by_window_.find(window); it != by_window_.end()) by_window_.erase(it);
}

// ---- JSON forms and event delivery shared by the services ----

json::Value to_json(shell::PhysicalPosition p) { return {{"x", p.x}, {"y", p.y}}; }
json::Value to_json(shell::PhysicalSize s) { return {{"width", s.width}, {"height", s.height}}; }

json::Value to_json(const shell::Monitor& m) {
  return {{"name", m.name},
          {"position", to_json(m.frame.position)},
          {"size", to_json(m.frame.size)},
          {"workArea", {{"position", to_json(m.work_area.position)}, {"size", to_json(m.work_area.size)}}},
          {"scaleFactor", m.scale_factor}};
}

// The send's result is dropped, so an event for a window that cannot take it is lost without any
// error.
void send_to_window(const shell::ShellHandle& app, const std::string& window, std::string_view name,
                    const json::Value& payload) {
  (void)app.send_window_event(window, name, json::write_compact(payload));
}

// The resources service: a page lets go of what it holds.
namespace {

// The id is closed only in the calling window's table. A page can never close another window's id.
Answer close_resource(Call& c) {
  PLUGIN_TRY(rid, c.arg<std::uint32_t>("rid"));
  std::lock_guard lock(c.state().m);
  return status_answer(c.state().resources.close(c.window(), rid));
}

constexpr Operation kResourceOperations[] = {
    {"resources.close", Exec::Main, close_resource},
};

}  // namespace

std::span<const Operation> resource_operations() { return kResourceOperations; }

}  // namespace selka::shell_plugins
