// The updater's HTTPS client (libcurl): one GET, collected whole in memory,
// within limits that the page cannot change.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace selka::updater {

struct HttpsLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer slower than low_speed_bytes per second for low_speed_time
  // ends with an error, so a stalled server cannot hold the updater.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  std::size_t max_bytes = 0;
  int max_redirects = 5;
  // Replaces the system's certificate authorities (tests only).
  std::optional<std::filesystem::path> ca_file;
};

// Called for every received chunk: its length and the announced total length
// when the server gave one.
using ChunkCallback = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;

// GET over HTTPS only, redirects to HTTPS only. A status outside 200..299, a
// body over max_bytes and every transfer error are errors.
Result<std::vector<std::uint8_t>> https_get(const std::string& url, const HttpsLimits& limits,
                                            const ChunkCallback& on_chunk = {});

// True for an absolute https URL with a host.
bool is_https_url(const std::string& url);

}  // namespace selka::updater
