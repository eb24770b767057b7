// A stand-in for the desktop's settings program. It records how it was
// started into "<its path>.record" (written whole, then renamed into
// place): its arguments, its process and session ids, and every descriptor
// it holds with its target. While "<its path>.hold" exists it stays alive
// (for a while, bounded like the tests' waits), so a test can see that
// nobody waited for it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/held_descriptors.hpp"
#include "support/patience.hpp"

int main(int argc, char** argv) {
  const std::string fds = selka::testing::held_descriptors(" ");
  std::string args;
  for (int i = 1; i < argc; ++i) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string self = argv[0];
  const std::string tmp = self + ".record.tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "args=%s\npid=%d\nsid=%d\nfds=%s\n", args.c_str(), getpid(), getsid(0), fds.c_str());
    std::fclose(f);
    std::rename(tmp.c_str(), (self + ".record").c_str());
  }
  const std::string hold = self + ".hold";
  selka::testing::eventually([&] { return access(hold.c_str(), F_OK) != 0; });
  return 0;
}
