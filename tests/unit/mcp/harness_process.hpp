// selka-harness, the whole program on the headless shell, as a child
// process driven over its standard input and output, with its agent bridge
// enabled on a port through its own settings file. Given an open-files
// limit, the program starts under it (through prlimit), as a desktop
// session would start it under its own.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/patience.hpp"
#include "support/private_services.hpp"

namespace selka::mcp::testing {

class HarnessProcess {
 public:
  // `home` holds the program's HOME ("home") and data folder ("data").
  HarnessProcess(const std::string& program, const std::filesystem::path& home, std::uint16_t port,
                 std::string_view token, std::optional<unsigned> open_files = std::nullopt,
                 std::optional<unsigned> hard_open_files = std::nullopt) {
    namespace fs = std::filesystem;
    const fs::path folder = home / "data" / "com.drennet.selka";
    fs::create_directories(folder);
    fs::create_directories(home / "home");
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    {
      std::ofstream settings(folder / "mcp.json");
      settings << R"({"isEnabled":true,"port":)" << port << R"(,"token":")" << token << R"("})";
    }
    fs::permissions(folder / "mcp.json", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    const std::vector<std::string> env = selka::testing::environment_with(
        {"HOME=" + (home / "home").string(), "XDG_DATA_HOME=" + (home / "data").string()});
    std::vector<std::string> args;
    if (open_files) {
      // The hard limit as given, else the soft one: the program may raise
      // its soft limit up to it as it starts.
      args = {"prlimit",
              "--nofile=" + std::to_string(*open_files) + ":" + std::to_string(hard_open_files.value_or(*open_files)),
              "--"};
    }
    args.push_back(program);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = selka::testing::spawn_with(args, env, in[0], out[1], -1);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }

  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  // The program ends of itself after "exit"; one that hangs is ended.
  ~HarnessProcess() {
    stop_draining();
    if (to_) {
      (void)op(R"({"op":"exit"})");
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ <= 0) return;
    if (!selka::testing::eventually([this] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; })) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0 && to_ && from_; }
  pid_t pid() const { return pid_; }

  // One operation and its answer line; from any thread.
  std::string op(std::string_view line) {
    std::lock_guard lock(m_);
    std::fprintf(to_, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(to_);
    char* text = nullptr;
    std::size_t size = 0;
    const ssize_t n = ::getline(&text, &size, from_);
    std::string answer = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    std::free(text);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  // The harness keeps every event and request for its readers: a long run
  // reads them away as they come, so that its records do not grow.
  void start_draining() {
    draining_ = true;
    drainer_ = std::thread([this] {
      while (draining_) {
        (void)op(R"({"op":"events"})");
        (void)op(R"({"op":"log","ops":[]})");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void stop_draining() {
    draining_ = false;
    if (drainer_.joinable()) drainer_.join();
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  std::mutex m_;
  std::atomic<bool> draining_{false};
  std::thread drainer_;
};

}  // namespace selka::mcp::testing
