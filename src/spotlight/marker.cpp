/*
 * Keeps the marker file and the process-wide wipe generation behind one mutex. The functions
 * taking a MarkerLock expect the caller to hold that lock, and the overloads without one take it
 * for a single call. Reading reports a file it cannot parse and treats it as absent.
 * mark_wipe_pending rewrites the file as pending and advances the counter that completions compare
 * against.
 */
#include "spotlight/marker.hpp"

#include <filesystem>

#include "json/record.hpp"
#include "subdomain/subdomain.hpp"
#include "util/unusable_file.hpp"

template <>
struct selka::json::RecordSpec<selka::spotlight::StoredIndexHost> {
  static constexpr std::string_view name = "StoredIndexHost";
  static const std::vector<Field<selka::spotlight::StoredIndexHost>>& fields() {
    using selka::spotlight::StoredIndexHost;
    // `host` is required and `is_wipe_pending` defaults to false, which matches what marker.hpp
    // promises of deserialize.
    static const std::vector<Field<StoredIndexHost>> f{
        field("host", &StoredIndexHost::host),
        defaulted_field("is_wipe_pending", &StoredIndexHost::is_wipe_pending),
    };
    return f;
  }
};

namespace selka::spotlight {

namespace {

// Guards both the marker file and g_wipe_generation, so a check of the counter and the write that
// follows happen as one step.
std::mutex g_marker_m;
// Guarded by g_marker_m.
std::uint64_t g_wipe_generation = 0;

}  // namespace

Result<StoredIndexHost> StoredIndexHost::deserialize(std::string_view text) {
  return json::read_record_text<StoredIndexHost>(text);
}

std::string marker_text(const StoredIndexHost& marker) {
  return json::write_pretty(json::write_record(marker));
}

MarkerLock lock_marker() { return MarkerLock(g_marker_m); }

// Without a marker nothing tells the index to be wiped at the next start.
constexpr std::string_view kFallback = "the search index is kept as it is";

// The lock argument is never read: it only requires the caller to be holding g_marker_m.
std::optional<StoredIndexHost> stored_marker(const MarkerLock&) {
  auto path = subdomain::data_file(kMarkerFileName);
  if (!path) return std::nullopt;
  auto text = util::read_stored_file(*path, kMarkerFileLimit, kFallback);
  if (!text) return std::nullopt;
  auto marker = StoredIndexHost::deserialize(text->text);
  if (!marker) {
    util::report_unusable_file(*path, text->file, marker.error(), kFallback);
    return std::nullopt;
  }
  // Reached only for a marker that parsed.
  util::forget_unusable_file(*path);
  return std::move(*marker);
}

void write_marker(const MarkerLock&, const StoredIndexHost& marker) {
  auto path = subdomain::data_file(kMarkerFileName);
  if (!path) return;
  // Folders with the usual permissions; a failure is said by the writer.
  (void)util::write_stored_file(*path, marker_text(marker), 0644, std::nullopt, kMarkerFileLimit);
}

void remove_marker(const MarkerLock&) {
  auto path = subdomain::data_file(kMarkerFileName);
  if (!path) return;
  util::remove_stored_file(*path);
}

std::uint64_t mark_wipe_pending(const MarkerLock& held) {
  auto stored = stored_marker(held);
  // A pending wipe keeps the host the index was last written for; only without a readable marker
  // does it fall back to the current host.
  std::string host = stored ? std::move(stored->host) : subdomain::current_host();
  write_marker(held, StoredIndexHost{std::move(host), true});
  // The counter advances even when no data folder exists and nothing was written, so completions
  // in this process still see the newer wipe.
  return ++g_wipe_generation;
}

std::uint64_t wipe_generation(const MarkerLock&) { return g_wipe_generation; }

std::optional<StoredIndexHost> stored_marker() {
  auto held = lock_marker();
  return stored_marker(held);
}

void write_marker(const StoredIndexHost& marker) {
  auto held = lock_marker();
  write_marker(held, marker);
}

void mark_wipe_pending() {
  auto held = lock_marker();
  (void)mark_wipe_pending(held);
}

}  // namespace selka::spotlight
