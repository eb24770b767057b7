/*
 * Looks up page commands by exact name and answers them. The CommandIndex constructor sorts (name,
 * row) pairs once and throws on a duplicate name. find drops names outside the length bounds and
 * binary-searches the rest. dispatch runs the body inline or in a spawned task, then resolves the
 * reply with compact JSON on success or rejects it with the error.
 */
#include "app/dispatch.hpp"

#include <algorithm>
#include <stdexcept>

#include "json/record.hpp"
#include "runtime/runtime.hpp"

namespace selka::app {

namespace {

// Command names are 8 to 35 bytes; anything else cannot match.
constexpr std::size_t kShortestName = 8;
constexpr std::size_t kLongestName = 35;

void answer(const shell::CommandCall& call, const CommandResult& result) {
  if (result) call.reply.resolve_json(json::write_compact(*result));
  else call.reply.reject(result.error());
}

}  // namespace

CommandIndex::CommandIndex(std::vector<CommandDescriptor> rows) : rows_(std::move(rows)) {
  by_name_.reserve(rows_.size());
  // These views point into the names in rows_, so rows_ must not change after construction.
  for (std::size_t i = 0; i < rows_.size(); ++i) by_name_.emplace_back(rows_[i].name, i);
  std::ranges::sort(by_name_, {}, &std::pair<std::string_view, std::size_t>::first);
  auto dup = std::ranges::adjacent_find(by_name_, {}, &std::pair<std::string_view, std::size_t>::first);
  if (dup != by_name_.end()) throw std::logic_error("two commands named " + std::string(dup->first));
}

const CommandDescriptor* CommandIndex::find(std::string_view name) const {
  // A name that is 7 or 36 bytes long fails here before the search, so a command with such a name
  // could never be found.
  if (name.size() < kShortestName || name.size() > kLongestName) return nullptr;
  auto it = std::ranges::lower_bound(by_name_, name, {}, &std::pair<std::string_view, std::size_t>::first);
  if (it == by_name_.end() || it->first != name) return nullptr;
  return &rows_[it->second];
}

bool CommandIndex::dispatch(shell::CommandCall call) const {
  const CommandDescriptor* command = find(call.command);
  if (!command) return false;
  if (command->mode == Mode::Sync) {
    answer(call, command->invoke(call));
    return true;
  }
  // An index outlives the calls it dispatches (the program's own is static).
  runtime::spawn_async_task([command, call = std::move(call)]() mutable { answer(call, command->invoke(call)); });
  return true;
}

bool dispatch_command(shell::CommandCall call) {
  static const CommandIndex index(command_table());
  return index.dispatch(std::move(call));
}

}  // namespace selka::app
