#include "util/unusable_file.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>

namespace selka::util {
namespace {

// Never destroyed: settings may be read by threads that outlive main.
std::mutex& reported_m = *new std::mutex;
std::map<std::string, std::string>& reported = *new std::map<std::string, std::string>;

}  // namespace

void report_unusable_file(const std::filesystem::path& path, std::string_view problem, std::string_view fallback) {
  // The readers' texts may end a sentence; the line goes on after them.
  if (problem.ends_with('.')) problem.remove_suffix(1);
  const std::string line = fmt::format("selka: {}: {}; {}\n", path.string(), problem, fallback);
  {
    std::lock_guard lock(reported_m);
    std::string& last = reported[path.string()];
    if (last == line) return;
    last = line;
  }
  std::fputs(line.c_str(), stderr);
}

void forget_unusable_file(const std::filesystem::path& path) {
  std::lock_guard lock(reported_m);
  reported.erase(path.string());
}

}  // namespace selka::util
