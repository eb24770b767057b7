// A stand-in for the key-mapping tool that behaves like a talkative system
// tool: it prints a line on standard output and one on standard error, and
// reads its standard input to the end before it exits. Each run appends one
// line to "<its path>.runs":
//   args=<arguments joined by '|'> stdin=<bytes read> fds=<fd>=<target>,...
// so a test can see what it was given, what it could read and which
// descriptors it held (its own directory listing aside).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/held_descriptors.hpp"

int main(int argc, char** argv) {
  const std::string fds = selka::testing::held_descriptors(",");
  // A line that looks like an answer, so that a reader of the program's
  // output that got it would be put off by one.
  std::printf("{\"ok\":\"printed by the key-mapping tool\"}\n");
  std::fflush(stdout);
  std::fprintf(stderr, "key-mapping tool: property set\n");
  std::size_t got = 0;
  char buf[4096];
  for (ssize_t n; (n = read(0, buf, sizeof buf)) > 0;) got += static_cast<std::size_t>(n);

  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? "|" : "") + std::string(argv[i]);
  const std::string line = "args=" + args + " stdin=" + std::to_string(got) + " fds=" + fds + "\n";
  const std::string runs = std::string(argv[0]) + ".runs";
  const int out = open(runs.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return 1;
  (void)!write(out, line.data(), line.size());
  close(out);
  return 0;
}
