/*
 * Tests install_archive on a temporary prefix holding an "app" folder set up as an earlier
 * installation, with a .installed-files list naming its files, its folders and itself. A good
 * archive must replace the tree whole and leave nothing beside it; bad archives, folders that are
 * not the program's own and failed folder swaps must leave the old tree and the prefix as they
 * were. detail::InstallHooks lets tests replace the swap and kill a forked installer after a
 * chosen step, to check that a whole program always remains and that the next update clears what
 * the killed one left. Table tests call reset() before each case so every case starts from the
 * same old tree.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/archive_install.hpp"
#include "support.hpp"

namespace selka::updater {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using E = ArchiveEntry;

// Small enough for a test to pass them with a few entries.
constexpr UnpackLimits kLimits{.max_bytes = 4096, .max_entries = 16};

// An installation "app" inside a temporary prefix: the program's own
// folder, with an old tree and its list.
class ArchiveInstall : public ::testing::Test {
 protected:
  // The snapshot is taken after the tree and its list are written, so comparing with old_tree_
  // covers the list file too.
  void SetUp() override {
    fs::create_directories(root_ / "lib");
    fs::create_directories(root_ / "share");
    test::write_text(root_ / "selka", "old program");
    test::write_text(root_ / "old.txt", "old");
    test::write_text(root_ / "lib" / "libold.so", "old library");
    // The list must name every file and folder, itself included; any name missing from it makes
    // the folder not the program's own.
    test::write_text(root_ / ".installed-files", "selka\nold.txt\nlib\nlib/libold.so\nshare\n.installed-files\n");
    old_tree_ = test::snapshot(root_);
  }

  // A fresh old installation, for each case of a table.
  void reset() {
    // Empties the whole prefix, not just root_, so staging folders left by a previous case go too.
    for (const auto& e : fs::directory_iterator(prefix_.path())) fs::remove_all(e.path());
    SetUp();
  }

  // What lies beside the installation.
  std::vector<std::string> prefix_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(prefix_.path())) names.push_back(e.path().filename().string());
    // Sorted so comparisons do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Installs `archive` in a child process that is killed as it passes `step`.
  void install_killed_at(const std::vector<std::uint8_t>& archive, detail::Step step) const {
    // The installer runs in a forked child, so the SIGKILL ends only the child and the test
    // process carries on.
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      detail::InstallHooks hooks;
      hooks.after = [step](detail::Step at) {
        // The hook runs as each step completes; raising SIGKILL at the chosen step ends the child
        // at once, with no cleanup of any kind.
        if (at == step) ::raise(SIGKILL);
      };
      (void)detail::install_archive(archive, root_, "selka", kLimits, hooks);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that exited normally never reached the step, and the test stops there.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the installer ran past its step";
  }

  test::TempDir prefix_{"install"};
  // Declared after prefix_, which members are initialised in order, so the prefix exists when
  // root_ is built from it.
  fs::path root_ = prefix_.path() / "app";
  test::Tree old_tree_;
  const ArchiveEntry program_{"selka", E::File, "new program", 0755};
  const std::vector<std::uint8_t> archive_ = test::make_archive({program_, {"new.txt", E::File, "new"}});
  // Tree values give a kind letter and content: "f text" for a file, "d" for a folder, "l target"
  // for a link.
  const test::Tree new_tree_ = {{"selka", "f new program"}, {"new.txt", "f new"}};
};

TEST_F(ArchiveInstall, ReplacesTheOldTreeWholeAndListsTheNewOne) {
  // Names with and without "./" must land in the same place; the hard link gets the program file's
  // content, and the archive's own .installed-files is replaced by the updater's list.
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
      {".installed-files", E::File, "selka\n"},  // the updater's own list takes its place
  });
  auto ok = install_archive(archive, root_, "selka", kLimits);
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
  EXPECT_EQ(test::listed_snapshot(root_), expected);
  // The 0755 mode from the archive is kept, so the owner execute bit is set.
  EXPECT_TRUE((fs::status(root_ / "selka").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // Only app is left: the staging folder and the old tree are both gone.
  EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"}) << "no staging or old tree left beside";

  // The folder the update made is the program's own in turn.
  ok = install_archive(archive_, root_, "selka", kLimits);
  // A second install into the updated folder succeeds only if the list the first update wrote
  // passes the ownership check.
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(test::listed_snapshot(root_), new_tree_);
}

TEST_F(ArchiveInstall, RefusesArchivesThatLeadOutsideOrLackTheProgramOrPassTheBounds) {
  const ArchiveEntry& program = program_;
  std::vector<ArchiveEntry> crowded{program};
  // The program plus 16 files makes 17 entries, one past max_entries.
  for (int i = 0; i < 16; ++i) crowded.push_back({"f" + std::to_string(i), E::File, ""});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    std::string error;
  };
  // The program file holds 11 bytes, so a 2048-byte a plus a 2038-byte b totals 4097, one past
  // 4096; a chain of links is refused when it passes above the root at any point, even when it
  // ends back inside.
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
      {"a chain that passes above the root and comes back in",
       test::make_archive({program, {"a/s", E::Symlink, ".."}, {"t", E::Symlink, "a/s/../app/selka"}}),
       "link \"t\" leads outside the installation"},
      {"a hard link above the root", test::make_archive({program, {"h", E::Hardlink, "../app/selka"}}),
       "entry \"../app/selka\" leads outside the installation"},
      {"a hard link to a file the archive does not hold", test::make_archive({program, {"h", E::Hardlink, "old.txt"}}),
       "hard link \"h\" does not point to a file of the archive"},
      // A hard link to a link is that link again, read from the hard link's own folder.
      {"a hard link to a name that became a link leading outside from elsewhere",
       test::make_archive({program, {"a/b/c", E::File, "x"}, {"a/b/c", E::Symlink, "../../victim"},
                           {"c", E::Hardlink, "a/b/c"}}),
       "hard link \"c\" does not point to a file of the archive"},
      {"a hard link to a name that became a folder",
       test::make_archive({program, {"f", E::File, "x"}, {"f", E::Dir, ""}, {"h", E::Hardlink, "f"}}),
       "hard link \"h\" does not point to a file of the archive"},
      {"a hard link to a file reached through a link",
       test::make_archive({program, {"sub/f", E::File, "x"}, {"d", E::Symlink, "sub"}, {"h", E::Hardlink, "d/f"}}),
       "hard link \"h\" does not point to a file of the archive"},
      {"a device-like entry", test::make_archive({program, {"pipe", E::Fifo, ""}}),
       "entry \"pipe\" is not a file, folder or link"},
      {"a name with a line break", test::make_archive({program, {"two\nlines", E::File, "x"}}),
       "entry \"two\nlines\" has a line break in its name"},
      {"a name that is not UTF-8", test::make_archive({program, {"latin1-\xe9", E::File, "x"}}),
       "an entry's name is not UTF-8 text"},
      {"zeros that gzip shrinks to a few bytes",
       test::make_archive({program, {"zeros", E::File, std::string(1 << 20, '\0')}}),
       "the archive unpacks to more than 4096 bytes"},
      {"files that pass the bound together by one byte",
       test::make_archive({program, {"a", E::File, std::string(2048, 'a')},
                           {"b", E::File, std::string(4096 - 2048 - program.content.size() + 1, 'b')}}),
       "the archive unpacks to more than 4096 bytes"},
      {"a sparse file whose hole passes the bound",
       test::make_archive({program, {"sparse", E::File, "data", 0644, std::uint64_t{1} << 30}}),
       "the archive unpacks to more than 4096 bytes"},
      {"one entry more than the bound", test::make_archive(crowded), "the archive holds more than 16 entries"},
      {"no program", test::make_archive({{"other", E::File, "x"}}), "the archive does not contain selka"},
      {"bytes that are no archive", test::to_bytes("definitely not a tar archive, not even gzip"), "unreadable archive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto result = install_archive(c.archive, root_, "selka", kLimits);
    if (result) {
      ADD_FAILURE() << "installed";
      continue;
    }
    // Errors are matched as substrings, so the absolute-path case need not spell the path.
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    // The plain snapshot takes in the list file as well, so a failed install must not touch it.
    EXPECT_EQ(test::snapshot(root_), old_tree_) << "the old tree is untouched";
    EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"}) << "nothing written beside";
  }
  // No file was written where the link in the hard-link case pointed.
  EXPECT_FALSE(fs::exists(prefix_.path() / "victim"));
}

// Each name counts as its last entry left it; the bounds hold up to their
// last byte and entry.
TEST_F(ArchiveInstall, InstallsWhatItsLastEntriesMakeAndWhatFillsTheBounds) {
  const ArchiveEntry& program = program_;
  // The "./" entry, the program, 13 files and last make exactly 16 entries; 13 × 300 + 11 = 3911
  // bytes, so last holds 185 and the total is exactly 4096.
  std::vector<ArchiveEntry> full{{"./", E::Dir, ""}, program};
  for (int i = 0; i < 13; ++i) full.push_back({"f" + std::to_string(i), E::File, std::string(300, 'x')});
  full.push_back({"last", E::File, std::string(4096 - 13 * 300 - program.content.size(), 'y')});
  test::Tree full_tree{{"selka", "f new program"}, {"last", "f " + full.back().content}};
  for (int i = 0; i < 13; ++i) full_tree["f" + std::to_string(i)] = "f " + std::string(300, 'x');

  struct Case {
    const char* name;
    std::vector<std::uint8_t> archive;
    test::Tree tree;
  };
  // For a name given twice, the later entry decides its kind; a link to a name no entry made is
  // installed as it stands.
  const Case cases[] = {
      {"a link that a file replaced",
       test::make_archive({program, {"a/s", E::Symlink, ".."}, {"x", E::Symlink, "a/s/../y"}, {"x", E::File, "x"}}),
       {{"selka", "f new program"}, {"a", "d"}, {"a/s", "l .."}, {"x", "f x"}}},
      {"a hard link to a name that was a link and is a file again",
       test::make_archive({program, {"f", E::Symlink, "selka"}, {"f", E::File, "x"}, {"h", E::Hardlink, "f"}}),
       {{"selka", "f new program"}, {"f", "f x"}, {"h", "f x"}}},
      {"a hard link to a hard link",
       test::make_archive({program, {"f", E::File, "x"}, {"g", E::Hardlink, "f"}, {"h", E::Hardlink, "g"}}),
       {{"selka", "f new program"}, {"f", "f x"}, {"g", "f x"}, {"h", "f x"}}},
      {"a link to a name no entry made", test::make_archive({program, {"later", E::Symlink, "plugins/none"}}),
       {{"selka", "f new program"}, {"later", "l plugins/none"}}},
      {"exactly as many bytes and entries as the bounds allow", test::make_archive(full), full_tree},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto result = install_archive(c.archive, root_, "selka", kLimits);
    if (!result) {
      ADD_FAILURE() << result.error();
      continue;
    }
    EXPECT_EQ(test::listed_snapshot(root_), c.tree);
  }
}

TEST_F(ArchiveInstall, RefusesAFolderThatIsNotTheProgramsOwn) {
  test::TempDir elsewhere{"elsewhere"};
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string error;  // after "the folder <root> is not the program's own: "; empty: installed
  };
  // The list may name files that no longer exist, but every file or folder present must be named
  // in it.
  const Case cases[] = {
      {"no list", [&] { fs::remove(root_ / ".installed-files"); },
       "it has no list of installed files (.installed-files)"},
      {"a file beside the program", [&] { test::write_text(root_ / "notes.txt", "mine"); },
       "\"notes.txt\" is not in its .installed-files"},
      {"a file in a folder of the program", [&] { test::write_text(root_ / "lib" / "plugin.so", "mine"); },
       "\"lib/plugin.so\" is not in its .installed-files"},
      {"an empty folder", [&] { fs::create_directory(root_ / "data"); }, "\"data\" is not in its .installed-files"},
      {"a link", [&] { fs::create_symlink(elsewhere.path(), root_ / "share" / "docs"); },
       "\"share/docs\" is not in its .installed-files"},
      {"a list that does not name itself",
       [&] { test::write_text(root_ / ".installed-files", "selka\nold.txt\nlib\nlib/libold.so\nshare\n"); },
       "\".installed-files\" is not in its .installed-files"},
      {"a link in the list's place",
       [&] {
         // The list is moved out and a link to it put in its place; a list reached through a link
         // counts as no list.
         fs::rename(root_ / ".installed-files", elsewhere.path() / "list");
         fs::create_symlink(elsewhere.path() / "list", root_ / ".installed-files");
       },
       "it has no list of installed files (.installed-files)"},
      {"a list that names files since removed", [&] { fs::remove(root_ / "old.txt"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.change();
    // Taken after the change, since the changed folder is what must be left as it was.
    const auto before = test::snapshot(root_);
    auto result = install_archive(archive_, root_, "selka", kLimits);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
      EXPECT_EQ(test::listed_snapshot(root_), new_tree_);
      continue;
    }
    if (result) {
      ADD_FAILURE() << "installed";
      continue;
    }
    // The whole message is compared, with the folder's path and the reason.
    EXPECT_EQ(result.error(), "the folder " + root_.string() + " is not the program's own: " + c.error);
    EXPECT_EQ(test::snapshot(root_), before) << "the folder is left exactly as it was";
    EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"}) << "nothing written beside";
  }
}

TEST_F(ArchiveInstall, KeepsTheOldTreeWhereTheFoldersCannotBeExchanged) {
  struct Case {
    const char* name;
    std::errc code;
    std::string error;
  };
  // std::errc::invalid_argument and std::errc::function_not_supported (EINVAL and ENOSYS) both
  // mean the file system cannot swap two folders, while device_or_resource_busy gets the general
  // swap error.
  const Case cases[] = {
      {"a file system without the exchange", std::errc::invalid_argument,
       "the file system of " + prefix_.path().string() + " cannot swap two folders in one step: "},
      {"a kernel without renameat2", std::errc::function_not_supported,
       "the file system of " + prefix_.path().string() + " cannot swap two folders in one step: "},
      {"a folder in use", std::errc::device_or_resource_busy, "could not swap the new installation in: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    detail::InstallHooks hooks;
    // The hook is called in place of swapping the folders and fails with the case's code.
    hooks.exchange = [&](const fs::path&, const fs::path&) { return std::make_error_code(c.code); };
    auto result = detail::install_archive(archive_, root_, "selka", kLimits, hooks);
    if (result) {
      ADD_FAILURE() << "installed";
      continue;
    }
    // starts_with, because the system's own text follows the prefix.
    EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
    EXPECT_EQ(test::snapshot(root_), old_tree_);
    // A failed swap still removes the staging folder.
    EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"}) << "the staging folder is gone";
  }
}

// A process killed at each point of an installation leaves one whole
// program, the old or the new, and the next update takes away whatever it
// left beside.
TEST_F(ArchiveInstall, AKillAtAnyStepLeavesAWholeProgram) {
  using detail::Step;
  const auto next = test::make_archive({{"selka", E::File, "next program", 0755}});
  // Steps in the installer's order: before Exchanged the old tree must still be in place, and from
  // Exchanged on the new one.
  const std::pair<Step, const char*> steps[] = {
      {Step::Staged, "staged"},   {Step::Unpacked, "unpacked"},   {Step::Listed, "listed"},
      {Step::Flushed, "flushed"}, {Step::Exchanged, "exchanged"}, {Step::OldRemoved, "old tree removed"},
  };
  for (const auto& [step, name] : steps) {
    SCOPED_TRACE(name);
    reset();
    install_killed_at(archive_, step);
    // A fatal failure inside install_killed_at returns only from that helper, so the test must
    // stop here itself.
    if (HasFatalFailure()) return;

    ASSERT_TRUE(fs::is_regular_file(root_ / "selka")) << "no program in place";
    // Relies on the order of Step's values to pick which tree must be present.
    if (step < Step::Exchanged) EXPECT_EQ(test::snapshot(root_), old_tree_);
    else EXPECT_EQ(test::listed_snapshot(root_), new_tree_);

    // The next update must succeed after a kill at any step and clear what the killed one left
    // beside.
    auto result = install_archive(next, root_, "selka", kLimits);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(test::listed_snapshot(root_), (test::Tree{{"selka", "f next program"}}));
    EXPECT_EQ(prefix_listing(), std::vector<std::string>{"app"});
  }
}

// What a killed update left beside the program (its staging folder, with
// folders in folders) goes with the next update, and nothing else does:
// not a name the updater cannot have made, not another folder's staging,
// and not what a link of the staging folder's name leads to.
TEST_F(ArchiveInstall, TheNextUpdateRemovesTheStagingFolderOfAKilledOne) {
  // Nested folders and a link inside the staging folder check that the cleanup removes a deep
  // tree.
  const auto deep = test::make_archive({
      {"selka", E::File, "new program", 0755},
      {"lib/", E::Dir, "", 0755},
      {"lib/plugins/", E::Dir, "", 0755},
      {"lib/plugins/audio/", E::Dir, "", 0755},
      {"lib/plugins/audio/libpulse.so", E::File, "plugin"},
      {"lib/plugins/audio/current", E::Symlink, "libpulse.so"},
      {"share/icons/", E::Dir, "", 0755},
      {"share/icons/selka.png", E::File, "icon"},
  });
  // Killed after Listed, before the swap, so the staging folder stays beside app.
  install_killed_at(deep, detail::Step::Listed);
  if (HasFatalFailure()) return;
  fs::path leftover;
  // The leftover is whatever entry in the prefix is not app.
  for (const auto& e : fs::directory_iterator(prefix_.path()))
    if (e.path() != root_) leftover = e.path();
  ASSERT_FALSE(leftover.empty()) << "the killed update left nothing";
  ASSERT_TRUE(leftover.filename().string().starts_with(".app.staging-")) << leftover;
  ASSERT_TRUE(fs::is_regular_file(leftover / "lib/plugins/audio/libpulse.so"));

  // Beside it, what the update has no business removing.
  test::TempDir elsewhere{"elsewhere"};
  test::write_text(elsewhere.path() / "kept.txt", "the user's own");
  // A link named like a staging folder: the update may remove the link but must not follow it.
  fs::create_directory_symlink(elsewhere.path(), prefix_.path() / ".app.staging-Link01");
  const std::vector<std::string> neighbours = {
      ".app.staging-abc12",   // shorter than mkdtemp makes
      ".app.staging-abc1234", // longer
      ".app.staging-abc_12",  // not its letters
      ".app.old-abc123",      // another kind of sibling
      ".apps.staging-abc123", // another folder's
      "app.staging-abc123",   // not hidden
  };
  for (const auto& name : neighbours) {
    fs::create_directories(prefix_.path() / name / "sub");
    test::write_text(prefix_.path() / name / "sub" / "file", "kept");
  }

  auto result = install_archive(archive_, root_, "selka", kLimits);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(test::listed_snapshot(root_), new_tree_);
  std::vector<std::string> expected = neighbours;
  expected.push_back("app");
  std::sort(expected.begin(), expected.end());
  // Only app and the untouched neighbours remain, so the killed update's staging folder and the
  // link are both gone.
  EXPECT_EQ(prefix_listing(), expected);
  EXPECT_EQ(test::snapshot(elsewhere.path()), (test::Tree{{"kept.txt", "f the user's own"}}))
      << "the link went, not what it leads to";
  for (const auto& name : neighbours)
    EXPECT_EQ(test::read_text(prefix_.path() / name / "sub" / "file"), "kept") << name;
}

}  // namespace
}  // namespace selka::updater
