// The system's search index the page's items go to: items filed under a
// domain, deleted by domain or all at once, each operation answered later by
// a completion on a thread of the index's own. Linux has no system-wide
// index: the program keeps the items in a store of its own in the data
// folder and serves them to the desktop's search (GNOME Shell's search
// provider interface on the session bus). The simulator keeps the items in
// memory and lets tests and the harness fail operations and hold back their
// completions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::search_index {

// One searchable item with its attributes.
struct Item {
  std::string unique_identifier;
  std::string domain_identifier;
  std::string title;
  std::string display_name;
  std::optional<std::string> content_description;
  std::vector<std::string> keywords;
  std::vector<std::string> phone_numbers;
  bool operator==(const Item&) const = default;
};

// What a completion hears: nothing when the operation succeeded, else the
// index's error text.
using Completion = std::function<void(const std::optional<std::string>& error)>;

class Index {
 public:
  virtual ~Index() = default;
  // Whether items handed over are kept at all.
  virtual bool is_indexing_available() = 0;
  // Whether the desktop's search is served the kept items now.
  virtual bool is_served() = 0;
  // Why a change handed over now could not be kept (the store cannot be
  // written), or nothing when it can. Asked before anything is handed over;
  // an index in memory never refuses.
  virtual std::optional<std::string> write_problem() { return std::nullopt; }
  // Each operation is queued in call order and returns at once; its
  // completion runs later on the index's own thread, never inside the call.
  virtual void delete_domains(std::vector<std::string> domains, Completion done) = 0;
  virtual void index_items(std::vector<Item> items, Completion done) = 0;
  virtual void delete_all(Completion done) = 0;
};

// Where the user's choices in the desktop's search go, set by the program:
// an item opened (its unique identifier), or a search taken to the program,
// each with the time of the user's action as the desktop gives it (X server
// time; 0 when it gives none), which lets the program come forward.
// Called on the index's thread.
void set_open_handlers(std::function<void(const std::string& identifier, std::uint32_t timestamp)> open,
                       std::function<void(std::uint32_t timestamp)> launch);
void item_opened(const std::string& identifier, std::uint32_t timestamp);
void search_launched(std::uint32_t timestamp);

// The unique identifiers of the items that every term matches (a term
// matches when it occurs, ignoring case, in the title, the display name,
// the description, a keyword or a phone number), in item order, each once.
std::vector<std::string> matching(const std::vector<Item>& items, const std::vector<std::string>& terms);

// ---- the desktop's index ----------------------------------------------------

// The store in the data folder (`store_path`, or the data folder's
// "search-items.json" when not given), rewritten whole through a temporary
// file on every change, served on the session bus (or the bus at
// `bus_address`) under kBusName at kObjectPath. Without a data folder
// indexing is unavailable; without a bus the store still works and nothing
// is served.
inline constexpr const char* kBusName = "com.drennet.selka.SearchProvider";
inline constexpr const char* kObjectPath = "/com/drennet/selka/SearchProvider";
inline constexpr const char* kStoreFileName = "search-items.json";
// The most the store may hold, far above a company directory's items: a
// change that would make it larger is refused, since the store must be
// read back whole.
inline constexpr std::size_t kStoreFileLimit = 64u * 1024 * 1024;

class DesktopIndex : public Index {
 public:
  // True once the provider is served; false without a bus, or when the
  // time ran out.
  virtual bool wait_served(std::chrono::milliseconds limit) = 0;
  // What the store holds now, in file order.
  virtual std::vector<Item> items() = 0;
};

std::shared_ptr<DesktopIndex> make_desktop_index(std::optional<std::filesystem::path> store_path = std::nullopt,
                                                 std::optional<std::string> bus_address = std::nullopt);

// ---- the simulator ------------------------------------------------------------

enum class Operation { DeleteDomains, IndexItems, DeleteAll };

class SimulatedIndex final : public Index, public Simulator {
 public:
  SimulatedIndex();
  ~SimulatedIndex() override;

  bool is_indexing_available() override;
  bool is_served() override;
  void delete_domains(std::vector<std::string> domains, Completion done) override;
  void index_items(std::vector<Item> items, Completion done) override;
  void delete_all(Completion done) override;

  // ---- the system side ----
  // Indexing available and served (both true at first).
  void set_available(bool available);
  // The next operation of that kind fails with the text: nothing changes
  // and its completion hears the error. Queued per kind, in order.
  void fail_next(Operation op, std::string error);
  // Held: completions wait for release() instead of running.
  void hold(bool held);
  // The held completions, oldest first, as log texts.
  std::vector<std::string> held();
  // Runs the held completion at that position (0: the oldest) on the
  // index's thread and waits for it; false when there is none.
  bool release(std::size_t position = 0);
  // Runs every held completion, oldest first; how many ran.
  std::size_t release_all();
  // Waits until every completion posted so far has run, and those of the
  // operations they started in turn.
  void settle();
  // Every operation, in call order: "delete_domains [d1,d2]", "index
  // [id@domain,...]", "delete_all", with " failed" when it was made to fail.
  std::vector<std::string> take_log();
  std::vector<Item> items();
  // The user opens an item in the search, or takes a search to the program,
  // at the time given (X server time; 0: none given).
  void open(const std::string& identifier, std::uint32_t timestamp = 0);
  void launch(std::uint32_t timestamp = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace selka::platform::search_index
