// Fuzzes a target for a bounded time in builds without libFuzzer: starts
// from the seed files and feeds byte-level mutations of them (changed,
// inserted and removed bytes, repeated runs, pieces of other seeds), drawn
// from a fixed random seed. A crash leaves the input that caused it in
// ./crash-input.
//   TARGET_mutate MAX_INPUTS MAX_SECONDS FOLDER_OR_FILE...
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::string g_current;  // the input being run, for the crash handler

extern "C" void keep_crash_input(int signal) {
  int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    (void)!::write(fd, g_current.data(), g_current.size());
    ::close(fd);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

std::string mutate(std::string s, const std::vector<std::string>& seeds, std::mt19937_64& random) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const int steps = 1 + static_cast<int>(pick(8));
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(5)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 1: s.insert(at, 1, static_cast<char>(pick(256))); break;
      case 2:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 3:
        if (!s.empty()) {
          const std::size_t from = pick(s.size());
          const std::string run = s.substr(from, 1 + pick(16));
          for (std::size_t n = 1 + pick(32); n > 0; --n) s.insert(at, run);
        }
        break;
      default: {
        const std::string& other = seeds[pick(seeds.size())];
        const std::size_t from = pick(other.size() + 1);
        s.insert(at, other.substr(from, 1 + pick(64)));
      }
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " MAX_INPUTS MAX_SECONDS FOLDER_OR_FILE...\n";
    return 2;
  }
  const long max_inputs = std::atol(argv[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(argv[2]));
  auto inputs = selka::fuzz::read_inputs(argc, argv, 3);
  if (!inputs) return 1;
  const std::vector<std::string> seeds = std::move(*inputs);
  if (seeds.empty()) {
    std::cerr << "no seeds found\n";
    return 1;
  }
  for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(s, keep_crash_input);
  std::mt19937_64 random(20260613);
  long count = 0;
  for (; count < max_inputs && std::chrono::steady_clock::now() < deadline; ++count) {
    const std::string& seed = seeds[count % seeds.size()];
    g_current = count < static_cast<long>(seeds.size()) ? seed : mutate(seed, seeds, random);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(g_current.data()), g_current.size());
  }
  std::cout << "ran " << count << " inputs\n";
  return 0;
}
