// The GUI test programs' entry point. The private home comes first, before
// GTK, GLib or a test reads a folder from the environment. A broken pipe
// (a program under test, a page's server or a bus that went away while a
// test wrote to it) fails that write rather than ending the whole program.
#include <gtest/gtest.h>

#include <csignal>

#include "gui_support.hpp"

int main(int argc, char** argv) {
  selka::gui_test::make_private_home();
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
