// The page-command registry: exact name match over the descriptor table,
// then decoding and the body, on the main thread or in a task.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "app/registry.hpp"
#include "shell/shell.hpp"

namespace selka::app {

// Every command the program answers (command_table.cpp).
const std::vector<CommandDescriptor>& command_table();

// A set of descriptors looked up by exact name. Lookup allocates nothing.
class CommandIndex {
 public:
  explicit CommandIndex(std::vector<CommandDescriptor> rows);
  const CommandDescriptor* find(std::string_view name) const;
  // Runs the call: synchronous commands are answered before this returns,
  // asynchronous ones from a task. False when no command has the name (the
  // call is then left unanswered for the shell).
  bool dispatch(shell::CommandCall call) const;
  const std::vector<CommandDescriptor>& rows() const { return rows_; }

 private:
  std::vector<CommandDescriptor> rows_;
  std::vector<std::pair<std::string_view, std::size_t>> by_name_;  // sorted
};

// The shell's page-command handler over command_table().
bool dispatch_command(shell::CommandCall call);

}  // namespace selka::app
