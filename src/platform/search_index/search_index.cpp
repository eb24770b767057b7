/*
 * The parts shared by every index: the program's handlers for what the user picks in the desktop's
 * search, the term matching, and the simulator. The handlers live in one process-wide struct
 * behind a mutex. matching folds terms and fields to lower case and needs every term in some
 * field. The simulator changes its items at once under its mutex and logs each operation. It then
 * either posts the completion to its own thread or holds it until release(). settle() waits on
 * that thread until no posted completion is left.
 */
#include "platform/search_index/search_index.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/system_thread.hpp"
#include "util/unicode.hpp"

namespace selka::platform::search_index {

namespace {

// Made on first use by open_handlers() and shared by every index in the process; m guards both
// functions.
struct OpenHandlers {
  std::mutex m;
  std::function<void(const std::string&, std::uint32_t)> open;
  std::function<void(std::uint32_t)> launch;
};

OpenHandlers& open_handlers() {
  static OpenHandlers h;
  return h;
}

bool contains_folded(const std::string& folded_haystack, const std::string& folded_term) {
  return folded_haystack.find(folded_term) != std::string::npos;
}

// The terms must already be folded; each term may match a different field. For example, terms
// "ann" and "555" match an item titled "Anna" with the phone number "555-1234".
bool item_matches(const Item& item, const std::vector<std::string>& folded_terms) {
  std::vector<std::string> fields{util::to_lower_unicode(item.title), util::to_lower_unicode(item.display_name)};
  if (item.content_description) fields.push_back(util::to_lower_unicode(*item.content_description));
  for (const auto& k : item.keywords) fields.push_back(util::to_lower_unicode(k));
  for (const auto& p : item.phone_numbers) fields.push_back(util::to_lower_unicode(p));
  return std::ranges::all_of(folded_terms, [&](const std::string& term) {
    return std::ranges::any_of(fields, [&](const std::string& f) { return contains_folded(f, term); });
  });
}

}  // namespace

void set_open_handlers(std::function<void(const std::string&, std::uint32_t)> open,
                       std::function<void(std::uint32_t)> launch) {
  std::lock_guard lock(open_handlers().m);
  open_handlers().open = std::move(open);
  open_handlers().launch = std::move(launch);
}

// The handler is copied out under the lock and called after it is released, so a handler may call
// set_open_handlers without deadlocking on the mutex.
void item_opened(const std::string& identifier, std::uint32_t timestamp) {
  std::function<void(const std::string&, std::uint32_t)> open;
  {
    std::lock_guard lock(open_handlers().m);
    open = open_handlers().open;
  }
  if (open) open(identifier, timestamp);
}

void search_launched(std::uint32_t timestamp) {
  std::function<void(std::uint32_t)> launch;
  {
    std::lock_guard lock(open_handlers().m);
    launch = open_handlers().launch;
  }
  if (launch) launch(timestamp);
}

// Terms are trimmed and folded, and empty ones are dropped, so {" ", "Bo"} becomes {"bo"}. `seen`
// lists an identifier that occurs twice only at its first position.
std::vector<std::string> matching(const std::vector<Item>& items, const std::vector<std::string>& terms) {
  std::vector<std::string> folded;
  for (const auto& t : terms) {
    std::string f = util::to_lower_unicode(util::trim_unicode_white_space(t));
    if (!f.empty()) folded.push_back(std::move(f));
  }
  std::vector<std::string> out;
  // A search of nothing finds nothing, as the desktop expects of a provider.
  if (folded.empty()) return out;
  std::set<std::string> seen;
  for (const auto& item : items)
    if (item_matches(item, folded) && seen.insert(item.unique_identifier).second)
      out.push_back(item.unique_identifier);
  return out;
}

// ---- the simulator ------------------------------------------------------------

struct SimulatedIndex::Impl {
  struct Held {
    std::string what;
    Completion done;
    std::optional<std::string> error;
  };

  std::mutex m;
  bool available = true;
  std::vector<Item> items;
  std::vector<std::string> log;
  std::map<Operation, std::deque<std::string>> failures;
  bool holding = false;
  std::deque<Held> held;
  // Completions posted to the thread and not yet run.
  std::atomic<std::size_t> outstanding{0};
  // Last, so that it ends (running what was posted) before the rest goes.
  SystemThread thread;

  // failures[op] makes an empty queue on the first ask; each operation uses up at most one queued
  // error.
  std::optional<std::string> take_failure(Operation op) {
    auto& queue = failures[op];
    if (queue.empty()) return std::nullopt;
    std::string error = std::move(queue.front());
    queue.pop_front();
    return error;
  }

  // Called with m held.
  void finish(std::string what, Completion done, std::optional<std::string> error) {
    // A held completion keeps its log text for held() and is not counted in outstanding, so
    // settle() does not wait for it.
    if (holding) {
      held.push_back({std::move(what), std::move(done), std::move(error)});
      return;
    }
    // The count goes up before the post and down only after the completion returns. A completion
    // that starts another operation therefore raises the count before lowering its own, and
    // settle() never sees zero in between.
    ++outstanding;
    thread.post([this, done = std::move(done), error = std::move(error)] {
      if (done) done(error);
      --outstanding;
    });
  }
};

namespace {

std::string joined(const std::vector<std::string>& parts) {
  std::string out = "[";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out + "]";
}

}  // namespace

SimulatedIndex::SimulatedIndex() : impl_(std::make_unique<Impl>()) {}
SimulatedIndex::~SimulatedIndex() = default;

bool SimulatedIndex::is_indexing_available() {
  std::lock_guard lock(impl_->m);
  return impl_->available;
}

bool SimulatedIndex::is_served() {
  std::lock_guard lock(impl_->m);
  return impl_->available;
}

// Unlike the desktop's store, the change is made at once under m; a failed operation leaves the
// items untouched and logs " failed".
void SimulatedIndex::delete_domains(std::vector<std::string> domains, Completion done) {
  std::lock_guard lock(impl_->m);
  auto error = impl_->take_failure(Operation::DeleteDomains);
  std::string what = "delete_domains " + joined(domains);
  if (!error) {
    const std::set<std::string> gone(domains.begin(), domains.end());
    std::erase_if(impl_->items, [&](const Item& i) { return gone.contains(i.domain_identifier); });
  } else {
    what += " failed";
  }
  impl_->log.push_back(what);
  impl_->finish(std::move(what), std::move(done), std::move(error));
}

void SimulatedIndex::index_items(std::vector<Item> items, Completion done) {
  std::lock_guard lock(impl_->m);
  auto error = impl_->take_failure(Operation::IndexItems);
  std::vector<std::string> names;
  for (const auto& i : items) names.push_back(i.unique_identifier + "@" + i.domain_identifier);
  std::string what = "index " + joined(names);
  if (!error) {
    // As in the store, a unique identifier names one item: with items [a, b], indexing a' gives
    // [b, a'].
    for (auto& item : items) {
      std::erase_if(impl_->items, [&](const Item& i) { return i.unique_identifier == item.unique_identifier; });
      impl_->items.push_back(std::move(item));
    }
  } else {
    what += " failed";
  }
  impl_->log.push_back(what);
  impl_->finish(std::move(what), std::move(done), std::move(error));
}

void SimulatedIndex::delete_all(Completion done) {
  std::lock_guard lock(impl_->m);
  auto error = impl_->take_failure(Operation::DeleteAll);
  std::string what = "delete_all";
  if (!error) impl_->items.clear();
  else what += " failed";
  impl_->log.push_back(what);
  impl_->finish(std::move(what), std::move(done), std::move(error));
}

void SimulatedIndex::set_available(bool available) {
  std::lock_guard lock(impl_->m);
  impl_->available = available;
}

void SimulatedIndex::fail_next(Operation op, std::string error) {
  std::lock_guard lock(impl_->m);
  impl_->failures[op].push_back(std::move(error));
}

void SimulatedIndex::hold(bool held) {
  std::lock_guard lock(impl_->m);
  impl_->holding = held;
}

std::vector<std::string> SimulatedIndex::held() {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (const auto& h : impl_->held) out.push_back(h.what);
  return out;
}

// The entry is taken out under the lock, and the completion runs without it, so it can call back
// into the index. Later positions shift down by one.
bool SimulatedIndex::release(std::size_t position) {
  Impl::Held h;
  {
    std::lock_guard lock(impl_->m);
    if (position >= impl_->held.size()) return false;
    h = std::move(impl_->held[position]);
    impl_->held.erase(impl_->held.begin() + static_cast<std::ptrdiff_t>(position));
  }
  impl_->thread.post_and_wait([&h] {
    if (h.done) h.done(h.error);
  });
  return true;
}

// Releasing position 0 until none is left also runs completions that a released completion queued
// while holding was still on.
std::size_t SimulatedIndex::release_all() {
  std::size_t n = 0;
  while (release(0)) ++n;
  return n;
}

void SimulatedIndex::settle() {
  // A completion may hand the index a further operation, whose completion
  // is posted behind the wait: wait again until none is left.
  do {
    // An empty task returns only after every task posted before it has run.
    impl_->thread.post_and_wait([] {});
  } while (impl_->outstanding.load() > 0);
}

std::vector<std::string> SimulatedIndex::take_log() {
  std::lock_guard lock(impl_->m);
  return std::exchange(impl_->log, {});
}

std::vector<Item> SimulatedIndex::items() {
  std::lock_guard lock(impl_->m);
  return impl_->items;
}

// This runs the handler on the index's thread, as the real index does, and returns after it
// finishes.
void SimulatedIndex::open(const std::string& identifier, std::uint32_t timestamp) {
  impl_->thread.post_and_wait([identifier, timestamp] { item_opened(identifier, timestamp); });
}

void SimulatedIndex::launch(std::uint32_t timestamp) {
  impl_->thread.post_and_wait([timestamp] { search_launched(timestamp); });
}

}  // namespace selka::platform::search_index
