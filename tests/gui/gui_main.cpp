// The GUI test programs' entry point. The private home comes first, before
// GTK, GLib or a test reads a folder from the environment. A broken pipe
// (a program under test, a page's server or a bus that went away while a
// test wrote to it) fails that write rather than ending the whole program.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "gui_support.hpp"

int main(int argc, char** argv) {
  const auto home = selka::gui_test::make_private_home();
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  // Not left in the temporary folder run after run; a web process that has
  // not ended yet may still write there, so what cannot go stays.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return result;
}
