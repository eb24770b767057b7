#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <utility>
#include <optional>
#include <system_error>
#include <vector>

#include "support/temp_home.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"
#include "util/unusable_file.hpp"

namespace selka::util {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// As a program writes a file whole: a new file in its place.
void write_by_rename(const fs::path& p, const std::string& bytes) {
  std::ofstream(p.string() + ".new", std::ios::binary) << bytes;
  fs::rename(p.string() + ".new", p);
}

// Each name in the folder, and what it holds.
std::map<std::string, std::string> contents_of(const fs::path& dir) {
  std::map<std::string, std::string> now;
  for (const auto& name : names_in(dir)) now[name] = read_file(dir / name).value_or("(unreadable)");
  return now;
}

class AtomicFile : public selka::testing::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    dir_ = root_ / "files";
    fs::create_directory(dir_);
  }
  void TearDown() override {
    ::umask(saved_umask_);
    TempHome::TearDown();
  }
  fs::path dir_;
  mode_t saved_umask_ = ::umask(022);
};

TEST_F(AtomicFile, CreatesWithExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask, mode;
  };
  for (Case c : {Case{000, 0600}, Case{077, 0644}, Case{022, 0600}, Case{000, 0644}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    ::umask(c.umask);
    fs::path p = dir_ / "secret.json";
    fs::remove(p);
    ASSERT_TRUE(write_file_atomic(p, "{\"token\":\"x\"}", c.mode));
    EXPECT_EQ(mode_of(p), c.mode);
    EXPECT_EQ(read_file(p).value(), "{\"token\":\"x\"}");
  }
}

TEST_F(AtomicFile, ReplacesOldContentAndLeavesNoTemporaryFile) {
  fs::path p = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomic(p, std::string(100000, 'a'), 0644));
  ASSERT_TRUE(write_file_atomic(p, "short", 0644));
  EXPECT_EQ(read_file(p).value(), "short");
  ASSERT_TRUE(write_file_atomic(dir_ / "empty", "", 0600));
  EXPECT_EQ(read_file(dir_ / "empty").value(), "");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"empty", "settings.json"}));
}

TEST_F(AtomicFile, ParentIsAFileFailsWithOsErrorText) {
  fs::path blocker = dir_ / "blocker";
  ASSERT_TRUE(write_file_atomic(blocker, "x", 0644));
  auto r = write_file_atomic(blocker / "child.json", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(os_error_text(r.error()), "Not a directory (os error 20)");
}

TEST_F(AtomicFile, FailedRenameRemovesTemporaryAndKeepsTarget) {
  // The target is a non-empty folder: the temporary file is written, then
  // the rename fails.
  fs::path target = dir_ / "taken";
  fs::create_directory(target);
  ASSERT_TRUE(write_file_atomic(target / "inside", "keep", 0644));
  auto r = write_file_atomic(target, "data", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EISDIR) << os_error_text(r.error());
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"taken"});
  EXPECT_EQ(read_file(target / "inside").value(), "keep");
}

TEST_F(AtomicFile, UnwritableFolderGivesPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into any folder";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = write_file_atomic(dir_ / "f", "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(os_error_text(r.error()), "Permission denied (os error 13)");
}

TEST_F(AtomicFile, EnsureDirCreatesParentsWithMode) {
  ::umask(0);
  const mode_t before = mode_of(dir_);
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(ensure_dir(deep, 0700));
  for (const auto& p : {dir_ / "a", dir_ / "a" / "b", deep}) EXPECT_EQ(mode_of(p), 0700u) << p;
  EXPECT_EQ(mode_of(dir_), before) << "an existing folder keeps its mode";
  EXPECT_TRUE(ensure_dir(deep, 0700)) << "existing folder is fine";
  ASSERT_TRUE(write_file_atomic(dir_ / "file", "x", 0644));
  auto r = ensure_dir(dir_ / "file", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(os_error_text(r.error()), "File exists (os error 17)");
  r = ensure_dir(dir_ / "file" / "sub", 0700);
  ASSERT_FALSE(r);
  EXPECT_EQ(os_error_text(r.error()), "Not a directory (os error 20)");
}

TEST_F(AtomicFile, ReadMissingFileIsNotFound) {
  auto r = read_file(dir_ / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), ENOENT);
}

// Only a regular file within the limit is read, and nothing waits on the
// file: a named pipe with no writer answers at once.
TEST_F(AtomicFile, ReadTakesOnlyARegularFileWithinItsLimit) {
  std::ofstream(dir_ / "ten") << "0123456789";
  ::mkfifo((dir_ / "pipe").c_str(), 0600);
  fs::create_directory(dir_ / "folder");
  struct Case {
    fs::path path;
    std::size_t limit;
    std::optional<std::error_code> error;  // none: read whole
  };
  const Case cases[] = {
      {dir_ / "ten", 10, std::nullopt},
      {dir_ / "ten", 9, make_error_code(FileError::too_large)},
      {dir_ / "pipe", 10, make_error_code(FileError::not_regular)},
      {dir_ / "folder", 10, std::error_code(EISDIR, std::system_category())},
      // Says it is empty and holds more: the limit holds while it is read.
      {"/proc/self/status", 16, make_error_code(FileError::too_large)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " within " + std::to_string(c.limit));
    auto r = read_file(c.path, c.limit);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, "0123456789");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().message();
    }
  }
}

// A file given a second name (a copy kept aside) only while it is the file
// that was read: not once another has taken its name, or it has changed, or
// it is gone; then the name keeps what it had. Where it cannot be linked (on
// another disk, reached through a link, or where /proc is not mounted) it
// is moved, and checked once moved.
TEST_F(AtomicFile, KeepsAsOnlyTheFileThatWasRead) {
  // Another disk for the file the link leads to, when the machine has one.
  std::optional<selka::testing::TempDir> other_disk;
  struct stat here {}, shm {};
  if (::stat("/dev/shm", &shm) == 0 && ::stat(dir_.c_str(), &here) == 0 && shm.st_dev != here.st_dev) {
    selka::testing::ScopedEnv env;
    env.set("TMPDIR", "/dev/shm");
    other_disk.emplace("other-disk");
  }
  const fs::path file = dir_ / "f.json", copy = dir_ / "f.json.unreadable";
  struct Case {
    const char* name;
    bool on_other_disk;
    std::function<void()> meanwhile;  // between the read and the keeping
    std::optional<KeptAs> kept;       // none: refused
    bool without_proc = false;        // the link through the descriptor fails
  };
  const auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
  const Case cases[] = {
      {"unchanged", false, [] {}, KeptAs::Linked},
      {"replaced by a write", false,
       [&] {
         write(dir_ / "new", "{}");
         fs::rename(dir_ / "new", file);
       },
       KeptAs::NotThere},
      {"changed in place", false, [&] { std::ofstream(file, std::ios::app) << "more"; }, KeptAs::NotThere},
      {"removed", false, [&] { fs::remove(file); }, KeptAs::NotThere},
      {"on another disk", true, [] {}, KeptAs::Moved},
      {"without /proc", false, [] {}, KeptAs::Moved, true},
      {"without /proc, replaced by a write", false,
       [&] {
         write(dir_ / "new", "{}");
         fs::rename(dir_ / "new", file);
       },
       KeptAs::NotThere, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.on_other_disk && !other_disk) {
      std::cout << "no other disk at /dev/shm: the move is not tried\n";
      continue;
    }
    fs::remove(file);
    write(copy, "older copy");
    const fs::path target = c.on_other_disk ? other_disk->path() / "f.json" : file;
    write(target, "{\"cut short");
    if (c.on_other_disk) fs::create_symlink(target, file);
    std::optional<FileIdentity> read;
    ASSERT_TRUE(read_file(file, 1024, &read));
    ASSERT_TRUE(read);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    c.meanwhile();
    const std::string now = fs::exists(file) ? read_file(file).value() : "";

    set_keep_file_test_hooks({.without_proc = c.without_proc});
    auto kept = keep_file_as(file, *read, copy);
    set_keep_file_test_hooks({});
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, *c.kept);
    if (*kept == KeptAs::NotThere) {
      EXPECT_EQ(read_file(copy).value(), "older copy");
      EXPECT_EQ(fs::exists(file) ? read_file(file).value() : "", now) << "the file's name changed";
    } else {
      struct stat held {};
      ASSERT_EQ(::stat(copy.c_str(), &held), 0);
      EXPECT_EQ(held.st_ino, before.st_ino);
      EXPECT_EQ(read_file(copy).value(), "{\"cut short");
      EXPECT_EQ(fs::exists(fs::symlink_status(file)), *kept == KeptAs::Linked);
    }
    // Nothing of the keeping is left under another name.
    EXPECT_EQ(names_in(dir_).size(), fs::exists(fs::symlink_status(file)) ? 2u : 1u)
        << ::testing::PrintToString(names_in(dir_));
  }
  // A folder never takes the name.
  fs::remove(file);
  fs::create_directory(file);
  auto folder = identify_file(file);
  ASSERT_TRUE(folder);
  auto kept = keep_file_as(file, *folder, copy);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().value(), EISDIR);
}

// Runs `work` in a process of its own, as a start of the program is one,
// and says whether it ended well. Its standard error (the lines about the
// damaged file) goes nowhere.
bool in_a_process_of_its_own(const std::function<bool()>& work) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, STDERR_FILENO);
    ::_exit(work() ? 0 : 1);
  }
  int status = -1;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// No name held by a keeping outlives it, and the start's sweep removes a
// held name that is a second name of the file or of its copy: its bytes are
// kept there. A rename between two names of one file does nothing and says
// it succeeded, so where the copy's name already led to the file (a
// keeping whose write then failed, kept aside again by the next start; two
// programs keeping one file at once) the held name stayed for good; once
// the file's name was free, the sweep put the old damaged bytes back under
// it, after a reset, and over a newer copy at the next keeping.
TEST_F(AtomicFile, NoHeldNameOutlivesItsKeeping) {
  const fs::path file = dir_ / "f.json", copy = dir_ / "f.json.unreadable";
  const std::string damaged = "{\"cut short", newer = "[\"newer damage", settings = "{}";
  // A start of the program: the sweep, the file read and found damaged,
  // then its settings written. Where the write is refused (the disk full,
  // as a file-size limit of 0 makes it for this process), the damaged file
  // has been kept aside and stays in its place too.
  const auto start = [&](bool write_refused = false) {
    return in_a_process_of_its_own([&] {
      remove_temporary_leftovers(dir_);
      if (auto text = read_stored_file(file, 1024, "the defaults are used"); text && text->text != settings)
        report_unusable_file(file, text->file, "not JSON", "the defaults are used");
      if (write_refused) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return false;
      }
      return static_cast<bool>(write_stored_file(file, settings, 0600, std::nullopt, 1024)) != write_refused;
    });
  };
  // A name as a keeping of a process that has ended holds the file.
  const auto held_by_an_ended_process = [&] {
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    return dir_ / (".f.json.held." + std::to_string(ended) + ".0.1");
  };
  // The damaged file kept aside again where its copy's name already leads
  // to it, by the link or, without /proc, by the move.
  const auto keep_again = [&](bool without_proc) {
    write_by_rename(file, damaged);
    fs::create_hard_link(file, copy);
    const auto read = identify_file(file);
    ASSERT_TRUE(read);
    set_keep_file_test_hooks({.without_proc = without_proc});
    EXPECT_EQ(keep_file_as(file, *read, copy), without_proc ? KeptAs::Moved : KeptAs::Linked);
    set_keep_file_test_hooks({});
  };
  struct Case {
    const char* name;
    std::function<void()> steps;
    std::map<std::string, std::string> left;
  };
  const Case cases[] = {
      {"a keeping whose rename meets the file itself", [&] { keep_again(false); },
       {{"f.json", damaged}, {"f.json.unreadable", damaged}}},
      {"a keeping whose move meets the file itself", [&] { keep_again(true); }, {{"f.json.unreadable", damaged}}},
      {"a held name that is a second name of the copy, the file's name taken",
       [&] {
         write_by_rename(copy, damaged);
         fs::create_hard_link(copy, held_by_an_ended_process());
         write_by_rename(file, settings);
         remove_temporary_leftovers(dir_);
       },
       {{"f.json", settings}, {"f.json.unreadable", damaged}}},
      {"a held name that is a second name of the copy, the file's name free",
       [&] {
         write_by_rename(copy, damaged);
         fs::create_hard_link(copy, held_by_an_ended_process());
         remove_temporary_leftovers(dir_);
       },
       {{"f.json.unreadable", damaged}}},
      {"a held name beside its copy, then a newer damaged file kept and the file removed",
       [&] {
         write_by_rename(copy, damaged);
         fs::create_hard_link(copy, held_by_an_ended_process());
         write_by_rename(file, newer);
         EXPECT_TRUE(start());
         fs::remove(file);
         EXPECT_TRUE(start());
       },
       {{"f.json", settings}, {"f.json.unreadable", newer}}},
      {"a write refused after the keeping, the next start, then a reset",
       [&] {
         write_by_rename(file, damaged);
         EXPECT_TRUE(start(true)) << "the write was not refused";
         EXPECT_EQ(read_file(copy).value_or(""), damaged);
         EXPECT_TRUE(start());
         EXPECT_TRUE(start());
         // The user removes the file and its copy to start afresh.
         fs::remove(file);
         fs::remove(copy);
         EXPECT_TRUE(start());
       },
       {{"f.json", settings}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.steps();
    EXPECT_EQ(contents_of(dir_), c.left);
  }
}

// The step at which a child of the test ends, as a kill there would end it,
// and the file that takes the name of the one kept once it has been found.
KeepStep g_stop_at = KeepStep::Linked;
std::optional<std::pair<fs::path, fs::path>> g_replace;  // with what, where
void stop_there(KeepStep step) {
  if (step == KeepStep::Found && g_replace) fs::rename(g_replace->first, g_replace->second);
  if (step == g_stop_at) ::_exit(0);
}

// A keeping ended at each of its steps (its process killed there), by the
// link and, where /proc cannot be used, by the move, then the next start's
// sweep: the file being kept is never lost. It is under its own name or the
// copy's, or, where another file has taken its name since, under the name
// it was held by; the older copy, and a file that took the name, stay too.
TEST_F(AtomicFile, AKeepingEndedAtAnyStepLosesNoFile) {
  const fs::path file = dir_ / "f.json", copy = dir_ / "f.json.unreadable";
  const std::string damaged = "{\"cut short", older = "older copy", other = "{\"other\":1}";
  struct Case {
    const char* name;
    bool without_proc;
    KeepStep step;
    bool replaced_before;  // another file takes the name once the keeping has found the file
    bool taken_after;      // another file takes the name between the kill and the sweep
    std::string at_file;   // what the file's name holds after the sweep
    bool held_stays;       // the file held keeps a name of its own
  };
  const Case cases[] = {
      {"linked", false, KeepStep::Linked, false, false, damaged, false},
      {"linked, the name taken since", false, KeepStep::Linked, false, true, other, true},
      {"moved, before the check", true, KeepStep::Moved, false, false, damaged, false},
      {"moved and checked, before it takes the copy's name", true, KeepStep::Checked, false, false, damaged, false},
      {"moved and checked, the name taken since", true, KeepStep::Checked, false, true, other, true},
      {"moved another file that took the name", true, KeepStep::FoundAnother, true, false, other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    write_by_rename(copy, older);
    write_by_rename(file, damaged);
    std::optional<FileIdentity> read;
    ASSERT_TRUE(read_file(file, 1024, &read));
    if (c.replaced_before) std::ofstream(dir_ / "other", std::ios::binary) << other;
    const pid_t child = ::fork();
    if (child == 0) {
      g_stop_at = c.step;
      if (c.replaced_before) g_replace.emplace(dir_ / "other", file);
      set_keep_file_test_hooks({.at = stop_there, .without_proc = c.without_proc});
      (void)keep_file_as(file, *read, copy);
      ::_exit(1);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the keeping never reached the step";
    if (c.taken_after) write_by_rename(file, other);
    const std::vector<std::string> left = names_in(dir_);

    remove_temporary_leftovers(dir_);
    std::map<std::string, std::string> now = contents_of(dir_);
    const std::string said = ::testing::PrintToString(now) + " after the kill left " + ::testing::PrintToString(left);
    EXPECT_EQ(now.size(), c.held_stays ? 3u : 2u) << said;
    EXPECT_EQ(now["f.json"], c.at_file) << said;
    EXPECT_EQ(now["f.json.unreadable"], older) << said;
    // The file the keeping had in hand: the damaged one, or the one that
    // took its name before.
    const std::string& in_hand = c.replaced_before ? other : damaged;
    EXPECT_TRUE(std::ranges::any_of(now, [&](const auto& entry) { return entry.second == in_hand; })) << said;
  }
}

}  // namespace
}  // namespace selka::util
