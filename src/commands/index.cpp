/*
 * Builds a sorted name index over a fixed list of command descriptors and dispatches calls by
 * name. Each command answers on the dispatching thread, in an async task or on a blocking worker,
 * according to its mode. Construction throws logic_error for an empty, dotted or duplicate name,
 * or for a row that find cannot reach, so a bad table fails before any call arrives.
 */
#include "commands/index.hpp"

#include <algorithm>
#include <stdexcept>

#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "shell_plugins/shell_plugins.hpp"

namespace selka::commands {

namespace {

using Entry = std::pair<std::string_view, std::size_t>;

// A success is written as compact JSON and resolved, and an error is rejected as it is.
void answer(const shell::CommandCall& call, const Result<json::Value>& result) {
  if (result) call.reply.resolve_json(json::write_compact(*result));
  else call.reply.reject(result.error());
}

}  // namespace

CommandIndex::CommandIndex(std::vector<CommandDescriptor> rows) : rows_(std::move(rows)) {
  by_name_.reserve(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    std::string_view name = rows_[i].name;
    if (name.empty()) throw std::logic_error("a command without a name");
    if (shell_plugins::is_plugin_key(name))
      throw std::logic_error("command " + std::string(name) + " has a dot: its calls would go to the platform services");
    by_name_.emplace_back(name, i);
  }
  std::ranges::sort(by_name_, {}, &Entry::first);
  // After sorting, equal names sit next to each other, so one adjacent scan finds any duplicate.
  auto dup = std::ranges::adjacent_find(by_name_, {}, &Entry::first);
  if (dup != by_name_.end()) throw std::logic_error("two commands named " + std::string(dup->first));
  if (!rows_.empty()) {
    // The length bounds let find reject early, e.g. with names from 4 to 17 characters, "ab" is
    // refused without a search.
    auto [shortest, longest] = std::ranges::minmax(by_name_, {}, [](const Entry& e) { return e.first.size(); });
    shortest_ = shortest.first.size();
    longest_ = longest.first.size();
  }
  // Whatever find() skips, it must never skip a row of its own.
  for (const CommandDescriptor& row : rows_)
    if (find(row.name) != &row) throw std::logic_error("command " + std::string(row.name) + " cannot be found");
}

const CommandDescriptor* CommandIndex::find(std::string_view name) const {
  if (name.size() < shortest_ || name.size() > longest_) return nullptr;
  auto it = std::ranges::lower_bound(by_name_, name, {}, &Entry::first);
  if (it == by_name_.end() || it->first != name) return nullptr;
  // Returns a pointer into rows_ through the position kept in the index entry.
  return &rows_[it->second];
}

bool CommandIndex::dispatch(shell::CommandCall call) const {
  const CommandDescriptor* command = find(call.command);
  // False for an unknown name, so the caller can route the call elsewhere.
  if (!command) return false;
  // An index outlives the calls it dispatches (the program's own is static).
  switch (command->mode) {
    case Mode::Sync:
      // Sync commands run and answer on the thread that called dispatch.
      answer(call, command->invoke(call));
      break;
    case Mode::Async:
      // The command pointer is captured and the call moved into the task, which answers when it
      // finishes.
      runtime::spawn_async_task([command, call = std::move(call)]() mutable { answer(call, command->invoke(call)); });
      break;
    case Mode::Blocking:
      runtime::spawn_blocking([command, call = std::move(call)]() mutable { answer(call, command->invoke(call)); });
      break;
  }
  return true;
}

}  // namespace selka::commands
