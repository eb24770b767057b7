#include <gtest/gtest.h>

#include "updater/archive_install.hpp"
#include "support.hpp"

namespace selka::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using E = ArchiveEntry;

// An installation "app" inside a temporary prefix, with an old tree.
class ArchiveInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "lib");
    fs::create_directories(root_ / "share");
    test::write_text(root_ / "selka", "old program");
    test::write_text(root_ / "old.txt", "old");
    test::write_text(root_ / "lib" / "libold.so", "old library");
    old_tree_ = test::snapshot(root_);
  }

  // What lies beside the installation: only the installation itself.
  std::vector<std::string> prefix_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix_.path())) names.push_back(e.path().filename().string());
    return names;
  }

  test::TempDir prefix_{"install"};
  fs::path root_ = prefix_.path() / "app";
  test::Tree old_tree_;
};

TEST_F(ArchiveInstall, ReplacesTheOldTreeWhole) {
  auto archive = test::make_archive({
      {"./", E::Dir, "", 0755},
      {"./selka", E::File, "new program", 0755},
      {"./new.txt", E::File, "new"},
      {"./lib/", E::Dir, "", 0755},
      {"./lib/libnew.so.1", E::File, "new library"},
      {"./lib/libnew.so", E::Symlink, "libnew.so.1"},
      {"bin/", E::Dir, "", 0755},
      {"bin/selka-copy", E::Hardlink, "./selka"},
      {"bin/program", E::Symlink, "../selka"},
  });
  auto ok = install_archive(archive, root_, "selka");
  ASSERT_TRUE(ok) << ok.error();

  const test::Tree expected = {
      {"selka", "f new program"},
      {"new.txt", "f new"},
      {"lib", "d"},
      {"lib/libnew.so.1", "f new library"},
      {"lib/libnew.so", "l libnew.so.1"},
      {"bin", "d"},
      {"bin/selka-copy", "f new program"},
      {"bin/program", "l ../selka"},
  };
  EXPECT_EQ(test::snapshot(root_), expected);
  EXPECT_TRUE((fs::status(root_ / "selka").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"}) << "no staging or old tree left beside";
}

TEST_F(ArchiveInstall, RefusesArchivesThatLeadOutsideOrLackTheProgram) {
  const ArchiveEntry program{"selka", E::File, "new program", 0755};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a \"..\" entry", test::make_archive({program, {"../escape", E::File, "x"}}),
       "entry \"../escape\" leads outside the installation"},
      {"\"..\" inside a path", test::make_archive({program, {"lib/../../escape", E::File, "x"}}),
       "entry \"lib/../../escape\" leads outside the installation"},
      {"an absolute path", test::make_archive({program, {(prefix_.path() / "escape").string(), E::File, "x"}}),
       "has an absolute path"},
      {"a link above the root", test::make_archive({program, {"up", E::Symlink, "../escape"}}),
       "link \"up\" leads outside the installation"},
      {"an absolute link", test::make_archive({program, {"etc", E::Symlink, "/etc"}}),
       "link \"etc\" leads outside the installation"},
      {"a chain of links that passes above the root",
       test::make_archive({program, {"a", E::Dir, ""}, {"a/s", E::Symlink, ".."}, {"t", E::Symlink, "a/s/../escape"}}),
       "link \"t\" leads outside the installation"},
      {"a hard link above the root", test::make_archive({program, {"h", E::Hardlink, "../app/selka"}}),
       "entry \"../app/selka\" leads outside the installation"},
      {"a hard link to a file the archive does not hold", test::make_archive({program, {"h", E::Hardlink, "old.txt"}}),
       "hard link \"h\" does not point to a file of the archive"},
      {"a device-like entry", test::make_archive({program, {"pipe", E::Fifo, ""}}),
       "entry \"pipe\" is not a file, folder or link"},
      {"no program", test::make_archive({{"other", E::File, "x"}}), "the archive does not contain selka"},
      {"bytes that are no archive", test::to_bytes("definitely not a tar archive, not even gzip"), "unreadable archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = install_archive(c.archive, root_, "selka");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_EQ(test::snapshot(root_), old_tree_) << "the old tree is untouched";
    EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"}) << "nothing written beside";
  }
}

TEST_F(ArchiveInstall, SwapRestoresTheOldTreeWhenTheNewOneCannotMoveIn) {
  const fs::path staging = prefix_.path() / "staging";
  const fs::path aside = prefix_.path() / "aside";
  fs::create_directories(staging);
  test::write_text(staging / "selka", "new program");

  struct Case {
    const char* name;
    int failing_call;  // 1: moving the old tree aside, 2: moving the new one in
    std::string error;
  };
  const Case cases[] = {
      {"the old tree cannot move aside", 1, "could not move the old installation aside"},
      {"the new tree cannot move in", 2, "could not move the new installation in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto rename = [&](const fs::path& from, const fs::path& to) -> std::error_code {
      if (++calls == c.failing_call) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      fs::rename(from, to, ec);
      return ec;
    };
    auto result = detail::swap_in(root_, staging, aside, rename);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    EXPECT_EQ(test::snapshot(root_), old_tree_);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(staging / "selka"));
  }
}

}  // namespace
}  // namespace selka::updater
