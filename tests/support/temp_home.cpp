/*
 * Environment variables that come back on scope exit, temporary folders removed even when locked,
 * and the home fixtures built from them. PrivateHome owns a TempDir and a ScopedEnv and points the
 * home variables into the folder. TempHome makes one PrivateHome per test and restores its own
 * env_ first.
 */
#include "temp_home.hpp"

#include <cstdlib>
#include <system_error>

namespace selka::testing {

std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void restore_env(const char* name, const std::optional<std::string>& value) {
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

void ScopedEnv::set(const char* name, std::optional<std::string> value) {
  bool seen = false;
  // Only the first set saves the old value, so restore brings back the value from before any set.
  for (const auto& [saved, old] : saved_) seen = seen || saved == name;
  if (!seen) saved_.emplace_back(name, get_env(name));
  restore_env(name, value);
}

void ScopedEnv::restore() {
  // Last set first, so that a variable set twice ends with its first value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) restore_env(it->first.c_str(), it->second);
  saved_.clear();
}

TempDir::TempDir(std::string_view tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("selka-" + std::string(tag) + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX in place, hence data(); a failure throws with errno.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  // canonical resolves any symbolic link in the temporary folder's path.
  path_ = std::filesystem::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken the owner's rights away to provoke a failure.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Owner rights back on every folder let remove_all enter and empty it; errors go into ec, so
    // the destructor never throws.
    if (it->is_directory(ec)) std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

PrivateHome::PrivateHome(std::string_view tag) : dir_(tag) {
  env_.set("HOME", (root() / "home").string());
  env_.set("XDG_DATA_HOME", (root() / "data").string());
  env_.set("XDG_CONFIG_HOME", (root() / "config").string());
  std::filesystem::create_directories(root() / "home");
}

void PrivateHome::add_cache_and_runtime() {
  std::filesystem::create_directories(root() / "cache");
  std::filesystem::create_directories(root() / "runtime");
  // owner_all replaces the mode, leaving 0700.
  std::filesystem::permissions(root() / "runtime", std::filesystem::perms::owner_all);
  env_.set("XDG_CACHE_HOME", (root() / "cache").string());
  env_.set("XDG_RUNTIME_DIR", (root() / "runtime").string());
}

void TempHome::SetUp() {
  home_.emplace("home");
  root_ = home_->root();
}

void TempHome::TearDown() {
  // The suite's variables come back before the home's own, then the folder goes.
  env_.restore();
  home_.reset();
}

}  // namespace selka::testing
