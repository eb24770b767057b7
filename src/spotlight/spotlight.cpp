/*
 * Runs the page's search-index commands and the completions of the index's asynchronous
 * operations. Each step that changes the index checks or moves the wipe generation while holding
 * the marker lock, so a step that began before a later wipe leaves both the index and the marker
 * alone. Opened items pass between deliver_open and the page through PENDING_OPEN and the ready
 * flag.
 */
#include "platform/facilities.hpp"
#include "spotlight/spotlight.hpp"

#include <utility>

#include "config/window_labels.hpp"
#include "subdomain/subdomain.hpp"

namespace selka::spotlight {

namespace index_seam = ::selka::platform::search_index;

runtime::Poisonable<std::optional<std::string>> PENDING_OPEN;
std::atomic<bool> IS_OPEN_LISTENER_READY{false};

SpotlightSupport spotlight_support() {
  // Support depends only on whether the search service is served; whether indexing is available
  // right now is checked separately in spotlight_index.
  if (::selka::platform::facilities()->search_index->is_served()) return {true, std::nullopt};
  return {false, std::string(kBlockerIndexingUnavailable)};
}

Status spotlight_index(std::vector<SpotlightItem> items) {
  auto index = ::selka::platform::facilities()->search_index;
  if (!index->is_indexing_available()) return fail(kIndexingUnavailable);
  // Items the store could not keep would be answered as accepted and never
  // found: the call fails instead, before anything is deleted.
  if (auto problem = index->write_problem()) return fail(std::string(kCannotBeWritten) + *problem);
  std::uint64_t generation = 0;
  {
    auto held = lock_marker();
    auto marker = stored_marker(held);
    if (marker && marker->is_wipe_pending) {
      // The lock is released first because clear_all takes the same non-recursive mutex, and
      // holding it here would deadlock.
      held.unlock();
      platform::clear_all();
      return fail(kStillBeingCleared);
    }
    // Captured under the lock so that the completions can tell whether a wipe was marked after
    // this call was accepted.
    generation = wipe_generation(held);
  }
  std::vector<index_seam::Item> searchable;
  searchable.reserve(items.size());
  for (const auto& item : items) searchable.push_back(searchable_item(item));
  // Only kinds present in this batch are deleted; other kinds keep their items, and an empty batch
  // deletes no domain.
  std::vector<std::string> domains = domain_identifiers(items);
  std::string host = subdomain::current_host();
  // The host is captured at call time, so the marker later records that host even if the subdomain
  // changes before the completion runs.
  index->delete_domains(std::move(domains), [host = std::move(host), searchable = std::move(searchable),
                                             generation](const std::optional<std::string>& error) mutable {
    index_after_domain_delete(error, host, std::move(searchable), generation);
  });
  return {};
}

void spotlight_clear_kinds(const std::vector<std::string>& kinds) {
  std::vector<std::string> domains;
  domains.reserve(kinds.size());
  for (const auto& kind : kinds) domains.push_back(domain_identifier(kind));
  ::selka::platform::facilities()->search_index->delete_domains(std::move(domains), mark_wipe_pending_on_error);
}

std::optional<std::string> spotlight_take_pending_open() {
  auto slot = PENDING_OPEN.lock();
  // The page counts as ready even when the slot is poisoned, so later opens go out as events.
  IS_OPEN_LISTENER_READY.store(true, std::memory_order_release);
  if (slot.poisoned()) return std::nullopt;
  return std::exchange(*slot, std::nullopt);
}

void deliver_open(const shell::ShellHandle& app, const std::string& identifier) {
  {
    auto slot = PENDING_OPEN.lock();
    // The flag is tested while PENDING_OPEN is held, which is what makes store-or-send exclusive
    // with the page's first take.
    if (!IS_OPEN_LISTENER_READY.load(std::memory_order_acquire)) {
      // A poisoned slot drops the identifier.
      if (!slot.poisoned()) *slot = identifier;
      return;
    }
  }
  json::Value payload = json::Value::object();
  payload["identifier"] = identifier;
  (void)app.send_window_event(config::kMainWindowLabel, "spotlight-open", json::write_compact(payload));
}

void index_after_domain_delete(const std::optional<std::string>& error, const std::string& host,
                               std::vector<index_seam::Item> items, std::uint64_t generation) {
  auto held = lock_marker();
  if (error) {
    (void)mark_wipe_pending(held);
    return;
  }
  // A wipe marked since the call: the new items are dropped and the pending mark stays.
  if (wipe_generation(held) != generation) return;
  // Handed over in this hold of the lock, so a wipe marked next is queued
  // after them and takes them too.
  ::selka::platform::facilities()->search_index->index_items(std::move(items), [host, generation](const std::optional<std::string>& failed) {
    mark_indexed(failed, host, generation);
  });
}

void mark_indexed(const std::optional<std::string>& error, const std::string& host, std::uint64_t generation) {
  // A failed indexing leaves the marker as it was.
  if (error) return;
  auto held = lock_marker();
  if (wipe_generation(held) != generation) return;
  write_marker(held, StoredIndexHost{host, false});
}

void mark_wipe_pending_on_error(const std::optional<std::string>& error) {
  if (!error) return;
  auto held = lock_marker();
  (void)mark_wipe_pending(held);
}

void remove_marker_after_wipe(const std::optional<std::string>& error, std::uint64_t generation) {
  if (error) return;
  auto held = lock_marker();
  if (wipe_generation(held) != generation) return;
  remove_marker(held);
}

namespace platform {

void clear_all() {
  auto held = lock_marker();
  // The marker is set pending before the deletion is requested, so a crash mid-wipe leaves it
  // pending for clear_stale_index.
  const std::uint64_t generation = mark_wipe_pending(held);
  // Handed over in the same hold, so the index runs the wipes in the order
  // of their generations.
  ::selka::platform::facilities()->search_index->delete_all(
      [generation](const std::optional<std::string>& error) { remove_marker_after_wipe(error, generation); });
}

void clear_stale_index() {
  auto marker = stored_marker();
  // No marker, for example before anything was ever indexed, means nothing to clear.
  if (!marker) return;
  // A wipe left pending, or an index written for another host, is wiped in full.
  if (marker->is_wipe_pending || marker->host != subdomain::current_host()) clear_all();
}

}  // namespace platform

std::vector<commands::CommandDescriptor> commands() {
  using commands::Arg;
  using commands::Mode;
  return {
      commands::make_command("spotlight_support", Mode::Async, [] { return spotlight_support(); }),
      commands::make_command("spotlight_index", Mode::Async, spotlight_index,
                             Arg<std::vector<SpotlightItem>>{"items"}),
      commands::make_command("spotlight_clear_kinds", Mode::Async,
                             [](std::vector<std::string> kinds) { spotlight_clear_kinds(kinds); },
                             Arg<std::vector<std::string>>{"kinds"}),
      commands::make_command("spotlight_clear_all", Mode::Async, [] { platform::clear_all(); }),
      commands::make_command("spotlight_take_pending_open", Mode::Async, spotlight_take_pending_open),
  };
}

void reset_open_state() {
  auto slot = PENDING_OPEN.lock();
  *slot = std::nullopt;
  PENDING_OPEN.clear_poison();
  IS_OPEN_LISTENER_READY.store(false, std::memory_order_release);
}

}  // namespace selka::spotlight
