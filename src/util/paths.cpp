/*
 * Picks the application-data folder from the environment: an absolute XDG_DATA_HOME wins,
 * otherwise HOME's .local/share, each with the application id appended.
 */
#include "util/paths.hpp"

#include <cstdlib>

namespace selka::util {
namespace {

constexpr const char* kAppId = "com.drennet.selka";

}  // namespace

std::optional<std::filesystem::path> application_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    std::filesystem::path base(xdg);
    // A relative XDG_DATA_HOME is passed over without error, and the HOME fallback below is tried
    // instead.
    if (base.is_absolute()) return base / kAppId;
  }
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "share" / kAppId;
  return std::nullopt;
}

}  // namespace selka::util
