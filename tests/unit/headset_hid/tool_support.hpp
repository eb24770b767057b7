// The talkative stand-in for the key-mapping tool (hotkey_tool_standin.cpp),
// installed for one test, and what its runs wrote down.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "headset_hid/suppression.hpp"

namespace selka::headset_hid::testing {

class StandInTool {
 public:
  explicit StandInTool(const std::filesystem::path& dir) : path_(dir / "hidutil") {
    std::filesystem::copy_file(SELKA_HOTKEY_TOOL_STANDIN, path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    set_hidutil_path(path_.string());
  }
  ~StandInTool() { set_hidutil_path(""); }
  StandInTool(const StandInTool&) = delete;
  StandInTool& operator=(const StandInTool&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // One entry per run: "args", "stdin" and "fds" ("0=/dev/null,1=pipe:[..],...").
  std::vector<std::map<std::string, std::string>> runs() const {
    std::vector<std::map<std::string, std::string>> out;
    std::ifstream in(path_.string() + ".runs");
    for (std::string line; std::getline(in, line);) {
      std::map<std::string, std::string> run;
      // args=... stdin=N fds=...: the arguments may hold blanks, the rest not.
      const auto stdin_at = line.rfind(" stdin=");
      const auto fds_at = line.rfind(" fds=");
      if (!line.starts_with("args=") || stdin_at == std::string::npos || fds_at == std::string::npos) continue;
      run["args"] = line.substr(5, stdin_at - 5);
      run["stdin"] = line.substr(stdin_at + 7, fds_at - stdin_at - 7);
      run["fds"] = line.substr(fds_at + 5);
      out.push_back(std::move(run));
    }
    return out;
  }

  // A run's descriptors: number -> target.
  static std::map<int, std::string> descriptors(const std::string& fds) {
    std::map<int, std::string> out;
    std::size_t start = 0;
    while (start < fds.size()) {
      std::size_t end = fds.find(',', start);
      if (end == std::string::npos) end = fds.size();
      const std::string item = fds.substr(start, end - start);
      const auto eq = item.find('=');
      if (eq != std::string::npos) out[std::stoi(item.substr(0, eq))] = item.substr(eq + 1);
      start = end + 1;
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace selka::headset_hid::testing
