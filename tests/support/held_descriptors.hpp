// For the stand-in programs the tests install in place of a system tool:
// the descriptors the process holds, as "fd=target" items joined by
// `separator` (its own listing of /proc/self/fd left out), so that a test
// can see what the program under test let it inherit.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <string>

namespace selka::testing {

inline std::string held_descriptors(const char* separator) {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::stoi(entry->d_name);
    if (fd == dirfd(dir)) continue;
    char target[512] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    (void)readlink(link.c_str(), target, sizeof target - 1);
    out += (out.empty() ? "" : separator) + std::to_string(fd) + "=" + target;
  }
  closedir(dir);
  return out;
}

}  // namespace selka::testing
