// The marker file spotlight-index.json: for which company host the index was
// last written, and whether a wipe of the whole index is still outstanding.
// It is read and rewritten from the command workers, the index's completions
// and the main thread, so every read-modify-write happens under one lock,
// every write goes through a temporary file and a rename, and each pending
// wipe that is written moves a generation counter on: a step that began
// before the latest wipe was marked can tell, and leaves the marker alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace selka::spotlight {

// The marker's content.
struct StoredIndexHost {
  std::string host;
  bool is_wipe_pending = false;

  // Exactly one JSON value: an object (`host` required, `is_wipe_pending`
  // false when absent, other keys skipped, a repeated key or a wrong type
  // refused) or an array of the two in order (the second may be left out).
  static Result<StoredIndexHost> deserialize(std::string_view text);
};

inline constexpr std::string_view kMarkerFileName = "spotlight-index.json";
// The most the marker may hold: one host name and a flag.
inline constexpr std::size_t kMarkerFileLimit = 64 * 1024;

// The file's text: pretty JSON, `host` then `is_wipe_pending`, no final line
// break.
std::string marker_text(const StoredIndexHost& marker);

// Held while the marker is read, changed or acted upon.
using MarkerLock = std::unique_lock<std::mutex>;
MarkerLock lock_marker();

// With the lock held.
std::optional<StoredIndexHost> stored_marker(const MarkerLock& held);
void write_marker(const MarkerLock& held, const StoredIndexHost& marker);
void remove_marker(const MarkerLock& held);
// Writes a pending marker (keeping the stored host, else the current one)
// and answers the new generation.
std::uint64_t mark_wipe_pending(const MarkerLock& held);
// How many pending wipes were marked in this process so far.
std::uint64_t wipe_generation(const MarkerLock& held);

// The same, each in one hold of the lock. No marker is every case in which
// the file cannot be read or is refused; every failure to write or remove
// is ignored; without a data folder nothing is read or written.
std::optional<StoredIndexHost> stored_marker();
void write_marker(const StoredIndexHost& marker);
void mark_wipe_pending();

}  // namespace selka::spotlight
