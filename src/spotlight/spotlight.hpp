// The page's items in the system's search index: the five page commands, the
// full wipe and the start-up check, and the hand-over of an item the user
// opened from the search. The index itself is the platform's
// (platform/search_index/search_index.hpp); the marker file is marker.hpp's.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"
#include "spotlight/item.hpp"
#include "spotlight/marker.hpp"

namespace selka::spotlight {

// The answer of spotlight_support: whether the desktop's search is served
// the items, and why not when it is not.
struct SpotlightSupport {
  bool isSupported = false;
  std::optional<std::string> blocker;
};

inline constexpr std::string_view kBlockerIndexingUnavailable = "indexingUnavailable";
// The page's texts, with the Linux facility named where macOS names its own.
inline constexpr std::string_view kIndexingUnavailable = "Desktop search indexing is unavailable";
inline constexpr std::string_view kStillBeingCleared = "Desktop search index is still being cleared";
// Followed by what the store says is wrong.
inline constexpr std::string_view kCannotBeWritten = "Desktop search index cannot be written: ";

// The identifier of the latest item opened before the page was ready.
extern runtime::Poisonable<std::optional<std::string>> PENDING_OPEN;
// Set by the page's first spotlight_take_pending_open, for good. Written
// only with PENDING_OPEN held, so an opened item is either stored before
// the page takes it or sent as an event after.
extern std::atomic<bool> IS_OPEN_LISTENER_READY;

SpotlightSupport spotlight_support();

// Replaces, for each kind in the list, the items of that kind under the
// current host. Answers once the deletion is handed over; the rest happens
// in the deletion's completion.
Status spotlight_index(std::vector<SpotlightItem> items);

// Deletes the items of those kinds under the current host.
void spotlight_clear_kinds(const std::vector<std::string>& kinds);

// Marks the page ready and takes the stored identifier.
std::optional<std::string> spotlight_take_pending_open();

// An item the user opened (main thread): to the page at once as
// "spotlight-open" once it is ready, else stored for its first take.
void deliver_open(const shell::ShellHandle& app, const std::string& identifier);

// The completions of the index's operations.
// spotlight_index's deletion: with an error the wipe turns pending; without,
// the items are indexed, unless a wipe was marked after the call was
// accepted (`generation`): that wipe came later, so the items must not
// outlive it and its pending mark stays.
void index_after_domain_delete(const std::optional<std::string>& error, const std::string& host,
                               std::vector<selka::platform::search_index::Item> items, std::uint64_t generation);
// The indexing's: once the store holds the items, the marker is written
// clean for `host`, under the same test of `generation`; a store that could
// not keep them marks nothing.
void mark_indexed(const std::optional<std::string>& error, const std::string& host, std::uint64_t generation);
// spotlight_clear_kinds' deletion: an error turns the wipe pending.
void mark_wipe_pending_on_error(const std::optional<std::string>& error);
// The full wipe marked as `generation`: its success removes the marker,
// unless another wipe has been marked since.
void remove_marker_after_wipe(const std::optional<std::string>& error, std::uint64_t generation);

namespace platform {

// Marks the wipe pending and deletes every item of the program's. Returns at
// once.
void clear_all();

// At start-up, on the main thread: wipes an index left pending, or written
// for another company host.
void clear_stale_index();

}  // namespace platform

// The five page commands.
std::vector<commands::CommandDescriptor> commands();

// Forgets the opened-item state, so that a new application in the same
// process starts as the first did.
void reset_open_state();

}  // namespace selka::spotlight

template <>
struct selka::json::RecordSpec<selka::spotlight::SpotlightSupport> {
  static constexpr std::string_view name = "SpotlightSupport";
  static const std::vector<Field<selka::spotlight::SpotlightSupport>>& fields() {
    using selka::spotlight::SpotlightSupport;
    static const std::vector<Field<SpotlightSupport>> f{
        field("isSupported", &SpotlightSupport::isSupported),
        field("blocker", &SpotlightSupport::blocker),
    };
    return f;
  }
};
