// On-demand benchmark: launch to offline page loaded (median of 5 starts)
// and peak PSS of the whole process tree (the app and its web and network
// processes), for the application against a bare WebKitGTK window that
// loads the same page. Starts alternate between the two; each start gets a
// fresh home folder.
//
//   NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a build/tests/gui/launch_bench
// (both variables keep a headless machine from looking for desktop services
// on each start, which only adds noise to both sides).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "stats.hpp"
#include "support/patience.hpp"

namespace {

constexpr int kStarts = 5;
// How long the tree is watched after the page has loaded, for its peak.
constexpr auto kSettle = std::chrono::milliseconds(1500);
using selka::testing::kPatience;

// Uses the same clock and formula as the t_ns the bare WebKit program prints, so the launch time
// in start is a difference of two readings of one system-wide monotonic clock.
std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The process and all its descendants.
std::set<pid_t> tree_of(pid_t root) {
  // Every process in /proc is mapped to its parent first, and descendants are then gathered from
  // this snapshot. A process started after the scan counts only from the next sample.
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      // Entries such as "self" or "sys" give 0 with atoi and are skipped.
      const pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      // The command name may hold spaces; the parent comes after ") S ".
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(proc);
  }
  std::set<pid_t> tree{root};
  // Passes repeat until one adds nothing, since the map is ordered by pid and a grandchild with a
  // lower pid than its parent is seen before that parent joins the tree.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent)
      if (tree.count(ppid) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

// Reads smaps_rollup word by word and skips the rest of each line. It returns the "Pss:" value in
// KiB, or 0 when the file cannot be read or has no such line, for instance once the process is
// gone.
std::int64_t pss_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  std::int64_t value = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> value;
      return value;
    }
    rollup.ignore(1 << 20, '\n');
  }
  return 0;
}

struct Run {
  double launch_ms = 0;
  double peak_pss_mib = 0;
  bool ok = false;
};

std::string fresh_home() {
  std::string pattern = "/tmp/selka-launch-XXXXXX";
  // mkdtemp replaces the XXXXXX in pattern's own buffer, so pattern names the created folder
  // afterwards.
  if (!mkdtemp(pattern.data())) std::abort();
  for (const char* sub : {"/data", "/config", "/cache", "/runtime"}) mkdir((pattern + sub).c_str(), 0700);
  return pattern;
}

Run start(const std::vector<std::string>& argv, const std::string& exit_line) {
  const std::string home = fresh_home();
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
  // t0 is taken before fork, so the launch time includes fork and exec.
  const std::int64_t t0 = monotonic_ns();
  pid_t pid = fork();
  // The child gets its own home and XDG folders and the two pipes as standard input and output.
  // The O_CLOEXEC originals close at exec, while dup2's copies stay open. Exit status 127 means
  // execv failed.
  if (pid == 0) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);

  std::atomic<bool> sampling{true};
  std::atomic<std::int64_t> peak{0};
  // A second thread sums the PSS of the whole tree about every 10 ms and keeps the highest sum,
  // while this thread reads the child's output.
  std::thread sampler([&] {
    while (sampling) {
      std::int64_t total = 0;
      for (pid_t p : tree_of(pid)) total += pss_kib(p);
      if (total > peak) peak = total;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  Run run;
  FILE* out = fdopen(from_child[0], "r");
  char* line = nullptr;
  size_t cap = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline && getline(&line, &cap, out) > 0) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.contains("loaded")) continue;
    if (j["loaded"].get<std::string>().starts_with("selka-offline://")) {
      run.launch_ms = static_cast<double>(j["t_ns"].get<std::int64_t>() - t0) / 1e6;
      run.ok = true;
      break;
    }
  }
  free(line);
  // Sampling goes on for kSettle after the load, or after a failed wait, so memory the web and
  // network processes take afterwards still counts toward the peak.
  std::this_thread::sleep_for(kSettle);
  sampling = false;
  sampler.join();
  run.peak_pss_mib = static_cast<double>(peak.load()) / 1024.0;
  [[maybe_unused]] ssize_t w = write(to_child[1], exit_line.data(), exit_line.size());
  close(to_child[1]);
  int status = 0;
  // A child that has not exited within the eventually wait after its exit line is killed and then
  // reaped.
  if (!selka::testing::eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  fclose(out);
  std::string rm = "rm -rf " + home;
  [[maybe_unused]] int rc = std::system(rm.c_str());
  return run;
}

}  // namespace

int main() {
  // With SIGPIPE ignored, writing the exit line to a child that is already gone fails with an
  // error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> ours = {SELKA_GUI_APP, "--test-main-url=http://127.0.0.2:9/", "--test-control",
                                         "--test-report-loads"};
  const std::vector<std::string> bare = {SELKA_BARE_WEBKIT};
  std::vector<double> ours_ms, bare_ms, ours_pss, bare_pss;
  // Each round starts ours and then bare, so both see the same machine state; any failed start
  // returns 1 before the summary.
  for (int i = 0; i < kStarts; ++i) {
    for (bool mine : {true, false}) {
      Run r = mine ? start(ours, "{\"op\":\"exit\",\"code\":0}\n") : start(bare, "exit\n");
      std::printf("start %d %-5s %s launch %8.1f ms  peak PSS %7.1f MiB\n", i + 1, mine ? "ours" : "bare",
                  r.ok ? "ok " : "FAIL", r.launch_ms, r.peak_pss_mib);
      if (!r.ok) return 1;
      (mine ? ours_ms : bare_ms).push_back(r.launch_ms);
      (mine ? ours_pss : bare_pss).push_back(r.peak_pss_mib);
    }
  }
  // For 5 starts, quantile 0.5 by nearest rank takes ceil(2.5) = 3, the third smallest value.
  selka::bench::report_ratio("launch to offline page", selka::bench::quantile(ours_ms, 0.5),
                             selka::bench::quantile(bare_ms, 0.5), 1.2, "ms");
  selka::bench::report_ratio("peak PSS of process tree", selka::bench::quantile(ours_pss, 0.5),
                             selka::bench::quantile(bare_pss, 0.5), 1.2, "MiB");
  return 0;
}
