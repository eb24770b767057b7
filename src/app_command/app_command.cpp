/*
 * Keeps the popup-to-main command queue in QUEUE behind one lock. request checks both ids, prunes
 * expired entries and appends a new request id, evicting the oldest when full. After releasing the
 * lock it shows "main" and sends it kPendingEvent. take_pending prunes and copies without removing
 * anything, so entries leave only by expiry, eviction, acknowledge or clear.
 */
#include "app_command/app_command.hpp"

#include <algorithm>

#include "config/window_labels.hpp"
#include "windows/main_window.hpp"

namespace selka::json {

// Both records use the JSON keys "requestId" and "commandId".
const std::vector<Field<app_command::AppCommandPayload>>& RecordSpec<app_command::AppCommandPayload>::fields() {
  using P = app_command::AppCommandPayload;
  static const std::vector<Field<P>> f = {field("requestId", &P::request_id), field("commandId", &P::command_id)};
  return f;
}

const std::vector<Field<app_command::AppCommandRequest>>& RecordSpec<app_command::AppCommandRequest>::fields() {
  using R = app_command::AppCommandRequest;
  static const std::vector<Field<R>> f = {field("requestId", &R::request_id), field("commandId", &R::command_id)};
  return f;
}

}  // namespace selka::json

namespace selka::app_command {

runtime::Poisonable<std::vector<QueuedRequest>> QUEUE;

namespace {

// A reading earlier than an entry's creation (a clock replaced in a test)
// gives age zero rather than a negative one.
void drop_expired(std::vector<QueuedRequest>& queue, runtime::TimePoint now) {
  // With kLifetime at 60 s, an entry created at 100 s is kept at a reading of 159 s and dropped at
  // 160 s.
  std::erase_if(queue, [now](const QueuedRequest& q) { return now > q.created && now - q.created >= kLifetime; });
}

}  // namespace

Status request(const shell::ShellHandle& app, const AppCommandPayload& payload) {
  // Empty ids are refused before the queue is touched, so "main" is neither shown nor signalled.
  if (payload.request_id.empty() || payload.command_id.empty()) return fail(kEmptyIdError);
  {
    auto queue = QUEUE.lock();
    // A poisoned queue refuses the request, and nothing is shown or sent.
    if (queue.poisoned()) return fail(kUnavailableError);
    // Expired entries go first, so they never count toward the capacity below.
    drop_expired(*queue, runtime::clock().now());
    // A repeated request keeps the queued one, its command id and its age.
    if (std::ranges::none_of(*queue, [&](const QueuedRequest& q) { return q.request_id == payload.request_id; })) {
      // At kCapacity (8) the front entry, the oldest, is removed, so the queue never grows past
      // eight.
      if (queue->size() >= kCapacity) queue->erase(queue->begin());
      // Appending at the back keeps the vector ordered oldest first.
      queue->push_back({payload.request_id, payload.command_id, runtime::clock().now()});
    }
  }
  // Outside the lock: bringing "main" forward waits for the main thread.
  windows::show_main_window_for_command(app);
  (void)app.send_window_event(config::kMainWindowLabel, kPendingEvent);
  return {};
}

std::vector<AppCommandRequest> take_pending() {
  auto queue = QUEUE.lock();
  // A poisoned queue reads as empty; acknowledge and clear then change nothing.
  if (queue.poisoned()) return {};
  // Pruning here lets expired requests vanish on read even when no new request arrives.
  drop_expired(*queue, runtime::clock().now());
  std::vector<AppCommandRequest> out;
  out.reserve(queue->size());
  for (const auto& q : *queue) out.push_back({q.request_id, q.command_id});
  return out;
}

void acknowledge(std::string_view request_id) {
  auto queue = QUEUE.lock();
  if (queue.poisoned()) return;
  // At most one entry can match, since request never queues a duplicate id.
  std::erase_if(*queue, [request_id](const QueuedRequest& q) { return q.request_id == request_id; });
}

void clear() {
  auto queue = QUEUE.lock();
  if (queue.poisoned()) return;
  queue->clear();
}

// All four commands are asynchronous; acknowledge is reached through a lambda that passes the
// page's text on to its string_view parameter.
std::vector<commands::CommandDescriptor> commands() {
  using commands::Arg;
  using commands::Handle;
  using commands::make_command;
  using commands::Mode;
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("request_app_command", Mode::Async, request, Handle{}, Arg<AppCommandPayload>{"payload"}));
  rows.push_back(make_command("take_pending_app_commands", Mode::Async, take_pending));
  rows.push_back(make_command("acknowledge_app_command", Mode::Async,
                              [](const std::string& request_id) { acknowledge(request_id); },
                              Arg<std::string>{"requestId"}));
  rows.push_back(make_command("clear_app_commands", Mode::Async, clear));
  return rows;
}

}  // namespace selka::app_command
