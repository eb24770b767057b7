// A recording stand-in for the settings program, installed as the opener
// for one test (see opener_standin.cpp).
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/facilities.hpp"
#include "platform/settings_panes/settings_panes.hpp"
#include "support/patience.hpp"

namespace selka::test_opener {

namespace fs = std::filesystem;

class StandInOpener {
 public:
  explicit StandInOpener(const fs::path& dir) : path_(dir / "settings-opener") {
    fs::copy_file(SELKA_OPENER_STANDIN, path_, fs::copy_options::overwrite_existing);
    fs::permissions(path_, fs::perms::owner_all);
    scope_.emplace(::selka::platform::FacilitiesScope::altered(
        [&](::selka::platform::Facilities& f) { f.settings_opener = path_.string(); }));
  }
  ~StandInOpener() { release(); }
  const fs::path& path() const { return path_; }

  // The stand-in stays alive until release().
  void hold() { std::ofstream(path_.string() + ".hold") << "1"; }
  void release() { fs::remove(path_.string() + ".hold"); }

  // The record of the last start (waits for it, a hang bounded); empty if
  // none.
  std::map<std::string, std::string> take_record() {
    const fs::path record = path_.string() + ".record";
    selka::testing::eventually([&] { return fs::exists(record); });
    std::map<std::string, std::string> out;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    fs::remove(record);
    return out;
  }

 private:
  fs::path path_;
  std::optional<::selka::platform::FacilitiesScope> scope_;
};

// Children of this process that ended and were never waited for.
inline int zombie_children() {
  int zombies = 0;
  const std::string me = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (state == "Z" && ppid == me) ++zombies;
  }
  return zombies;
}

}  // namespace selka::test_opener
