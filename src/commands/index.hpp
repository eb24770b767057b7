// A set of command descriptors looked up by exact name, and the dispatch of
// a page call to the one it names: decoding and the body, on the calling
// thread, in a task or on the blocking pool as the command's mode says.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/registry.hpp"
#include "shell/shell.hpp"

namespace selka::commands {

// Lookup allocates nothing.
class CommandIndex {
 public:
  // Refuses (std::logic_error) a set holding a row that no call could
  // reach: a name given twice, an empty name, or one with a dot (calls whose
  // name holds a dot go to the platform services, never here).
  explicit CommandIndex(std::vector<CommandDescriptor> rows);
  const CommandDescriptor* find(std::string_view name) const;
  // Runs the call: synchronous commands are answered before this returns,
  // the others from the runtime. False when no command has the name (the
  // call is then left unanswered for the shell).
  bool dispatch(shell::CommandCall call) const;
  const std::vector<CommandDescriptor>& rows() const { return rows_; }

 private:
  std::vector<CommandDescriptor> rows_;
  std::vector<std::pair<std::string_view, std::size_t>> by_name_;  // sorted
  // The lengths of the shortest and the longest name: any other length is
  // refused before the search.
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace selka::commands
