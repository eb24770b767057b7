// A private temporary folder per test, and HOME and the XDG folders pointing
// into it, so that no test touches the developer's files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace selka::testing {

// An environment variable's value, or nothing when it is unset.
std::optional<std::string> get_env(const char* name);
// Sets or (with nothing) unsets an environment variable.
void restore_env(const char* name, const std::optional<std::string>& value);

// Sets variables for its lifetime and puts the old values back at the end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { restore(); }
  // Remembers the variable's value the first time, then sets (or unsets) it.
  void set(const char* name, std::optional<std::string> value);
  void restore();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder "selka-<tag>-XXXXXX" under the system's temporary folder
// (its canonical path), removed with all it holds (even entries whose
// permissions were taken away) at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// HOME, XDG_DATA_HOME and XDG_CONFIG_HOME in a fresh folder "selka-<tag>-..."
// (root/home, root/data, root/config) for its lifetime; the home folder
// exists, the others are left to the code under test. The old values come
// back at the end, before the folder goes.
class PrivateHome {
 public:
  explicit PrivateHome(std::string_view tag = "home");
  // XDG_CACHE_HOME and XDG_RUNTIME_DIR as well (root/cache, root/runtime),
  // both made, the runtime folder private to the user as the XDG rules ask.
  void add_cache_and_runtime();
  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// A PrivateHome for the whole test executable, for suites whose tests share
// one application: ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment).
class TempHomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_.emplace(); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<PrivateHome> home_;
};

// A PrivateHome for each test.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The application-data folder under the temporary XDG_DATA_HOME.
  std::filesystem::path data_dir() const { return root_ / "data" / "com.drennet.selka"; }
  std::filesystem::path subdomain_file() const { return data_dir() / "subdomain.json"; }
  void write_subdomain_file(const std::string& bytes) const {
    std::filesystem::create_directories(data_dir());
    std::ofstream(subdomain_file(), std::ios::binary) << bytes;
  }
  std::optional<std::string> read_subdomain_file() const {
    std::ifstream in(subdomain_file(), std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static std::optional<std::string> get(const char* name) { return get_env(name); }
  static void restore(const char* name, const std::optional<std::string>& value) { restore_env(name, value); }

  // Further variables a suite points into root_ (restored at the end).
  ScopedEnv env_;
  std::filesystem::path root_;

 private:
  std::optional<PrivateHome> home_;
};

}  // namespace selka::testing

// The shell's own helpers name the fixture from util's test namespace.
namespace selka::util::testing {
using ::selka::testing::TempHome;
}
