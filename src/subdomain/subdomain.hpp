// The company host the application loads and the files of its data folder:
// read by the environment's dialog and start-up, and by the search index,
// which names its domains and its marker after the host. It sits below the
// features so that both can reach it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace selka::subdomain {

// What subdomain.json holds.
struct StoredSubdomain {
  std::string host;
};

inline constexpr std::string_view kFileName = "subdomain.json";
// The most subdomain.json may hold: one host name.
inline constexpr std::size_t kFileLimit = 64 * 1024;

// Texts the user sees when a host cannot be used.
inline constexpr std::string_view kEmptyMessage = "Enter a subdomain, for example test.";
inline constexpr std::string_view kPortMessage = "Leave the port out \u2014 Selka always uses https.";
inline constexpr std::string_view kNoHomeMessage = "No home directory";

// A file of the application-data folder by name; nothing when no folder can
// be named (neither XDG_DATA_HOME nor HOME). Nothing is created or checked.
// Any thread.
std::optional<std::filesystem::path> data_file(std::string_view name);

// Turns what the user typed into a company host, or the message that says
// why it is not one.
Result<std::string> normalize(std::string_view input);

// The company host from subdomain.json, read and normalised on every call;
// the base domain whenever that fails. Any thread.
std::string current_host();

// Writes subdomain.json whole (temporary file, then rename); the message of
// a failure otherwise.
Status save(std::string_view host);

}  // namespace selka::subdomain
