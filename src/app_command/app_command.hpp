// The queue through which popup pages hand commands to the page of "main":
// a popup files a request (its own request id and a command id), "main" is
// brought forward and told that requests wait; the main page takes them,
// carries them out and acknowledges each, or empties the queue. Neither id
// is interpreted here. In memory only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::app_command {

// Beyond this many the oldest request makes room for a new one.
inline constexpr std::size_t kCapacity = 8;
// A request this old or older is gone (on the runtime clock, which stands
// still while the machine sleeps).
inline constexpr runtime::Duration kLifetime = std::chrono::seconds(60);

inline constexpr std::string_view kEmptyIdError = "A command request needs both a request id and a command id";
inline constexpr std::string_view kUnavailableError = "The command queue is unavailable";
inline constexpr std::string_view kPendingEvent = "app-command-pending";

// The argument of request_app_command.
struct AppCommandPayload {
  std::string request_id;
  std::string command_id;
};

// One pending request as the main page takes it.
struct AppCommandRequest {
  std::string request_id;
  std::string command_id;
  bool operator==(const AppCommandRequest&) const = default;
};

struct QueuedRequest {
  std::string request_id;
  std::string command_id;
  runtime::TimePoint created;
};

// Oldest first; at most kCapacity entries, no two with one request id.
extern runtime::Poisonable<std::vector<QueuedRequest>> QUEUE;

// Files a request, brings "main" forward and signals its page, also for a
// request id already queued (which is not queued twice). Any thread.
Status request(const shell::ShellHandle& app, const AppCommandPayload& payload);
// The unexpired requests, oldest first; they stay queued.
std::vector<AppCommandRequest> take_pending();
// Removes the request with that id; an unknown id changes nothing.
void acknowledge(std::string_view request_id);
void clear();

std::vector<commands::CommandDescriptor> commands();

}  // namespace selka::app_command

namespace selka::json {

template <>
struct RecordSpec<app_command::AppCommandPayload> {
  static constexpr std::string_view name = "AppCommandPayload";
  static const std::vector<Field<app_command::AppCommandPayload>>& fields();
};

template <>
struct RecordSpec<app_command::AppCommandRequest> {
  static constexpr std::string_view name = "AppCommandRequest";
  static const std::vector<Field<app_command::AppCommandRequest>>& fields();
};

}  // namespace selka::json
