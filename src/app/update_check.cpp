#include "app/update_check.hpp"

#include "app/update_check_service.hpp"
#include "json/record.hpp"
#include "runtime/runtime.hpp"
#include "windows/call_session.hpp"

namespace selka::app {

namespace {

// One background attempt; schedules the next unless it announced an update.
// Between attempts only a weak reference is kept, so a task left behind by an
// application that has ended stops instead of keeping it alive.
void update_check_attempt(std::weak_ptr<shell::ShellCore> weak) {
  auto core = weak.lock();
  if (!core) return;
  shell::ShellHandle app(std::move(core));
  auto found = on_blocking_pool([&app] { return find_update(app); });
  if (found && *found) {
    (void)app.broadcast_event("update-available", json::write_compact(json::Value((*found)->version())));
    return;
  }
  runtime::clock().call_after(kUpdateCheckInterval, [weak = std::move(weak)]() mutable {
    runtime::spawn_async_task([weak = std::move(weak)]() mutable { update_check_attempt(std::move(weak)); });
  });
}

}  // namespace

void spawn_update_check(shell::ShellHandle app) {
  runtime::spawn_async_task([weak = std::weak_ptr<shell::ShellCore>(app.core())]() mutable {
    update_check_attempt(std::move(weak));
  });
}

Result<std::optional<std::string>> check_for_app_update(shell::ShellHandle app) {
  auto found = on_blocking_pool([&app] { return find_update(app); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>((*found)->version());
}

Status install_app_update(shell::ShellHandle app) {
  if (windows::has_open_call_session()) return fail(kCallActiveUpdateBlocked);
  auto found = on_blocking_pool([&app] { return find_update(app); });
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return fail(kNoUpdateAvailable);
  FoundUpdate& update = **found;
  auto archive = on_blocking_pool([&update] { return update.updater->download(update.descriptor); });
  if (!archive) return std::unexpected(std::move(archive.error()));
  // The download can take minutes: a call that began meanwhile must not be
  // cut by the restart.
  if (windows::has_open_call_session()) return fail(kCallActiveUpdateBlocked);
  auto installed = on_blocking_pool([&update, &archive] { return update.updater->install(update.descriptor, **archive); });
  archive->reset();
  if (!installed) return std::unexpected(std::move(installed.error()));
  app->restart();
  return {};
}

std::vector<commands::CommandDescriptor> update_commands() {
  using namespace commands;
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("check_for_app_update", Mode::Async, check_for_app_update, Handle{}));
  rows.push_back(make_command("install_app_update", Mode::Async, install_app_update, Handle{}));
  return rows;
}

}  // namespace selka::app
