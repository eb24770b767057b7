// The file the user picks in the save panel is written as that file: a pipe
// receives the text, a file with more names keeps them all, a file the user
// may not write is refused. Root may write anything, so the writes run in a
// child process as the unprivileged user "nobody".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/save_file.hpp"
#include "util/atomic_file.hpp"

namespace selka::cmds_test {
namespace {

namespace fs = std::filesystem;

struct Write {
  std::string name;  // a file in the folder
  std::string text;
};

// Runs each write as `user` in a forked child and hands back what each
// answered: "ok" or the error text.
std::map<std::string, std::string> write_as(const passwd& user, const fs::path& dir, const std::vector<Write>& writes) {
  int results[2];
  if (::pipe(results) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(results[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
    std::string out;
    for (const auto& w : writes) {
      auto r = app::write_text(dir / w.name, w.text);
      out += w.name + '\t' + (r ? std::string("ok") : r.error()) + '\n';
    }
    (void)!::write(results[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(results[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(results[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::map<std::string, std::string> answers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto tab = line.find('\t');
    answers[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return answers;
}

std::string content(const fs::path& path) {
  auto text = util::read_file(path);
  return text ? *text : "(unreadable)";
}

void write_file(const fs::path& path, const std::string& text, mode_t mode, const passwd& owner) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
  (void)!::chown(path.c_str(), owner.pw_uid, owner.pw_gid);
}

TEST(SaveFileTarget, ChosenFilesAreWrittenAsWhatTheyAre) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user; an unprivileged run cannot show these";
  const passwd* found = ::getpwnam("nobody");
  if (!found) GTEST_SKIP() << "there is no user \"nobody\" to write as";
  const passwd nobody = *found;

  std::string pattern = (fs::temp_directory_path() / "selka-save-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path dir = root / "chosen";
  fs::create_directories(dir);
  ::chmod(root.c_str(), 0755);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(::chown(dir.c_str(), nobody.pw_uid, nobody.pw_gid), 0);

  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::chown((dir / "pipe").c_str(), nobody.pw_uid, nobody.pw_gid), 0);
  write_file(dir / "linked", "the old linked text", 0644, nobody);
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "other-name").c_str()), 0);
  // Read-only in a folder the user may write: renaming over it would work,
  // writing to it must not.
  write_file(dir / "read-only", "kept as it was", 0444, nobody);
  write_file(dir / "plain", "an old text that is longer than the new one", 0640, nobody);
  struct stat plain_before {};
  ASSERT_EQ(::stat((dir / "plain").c_str(), &plain_before), 0);

  // Held open for reading, so that the writer's open does not wait.
  const int reader = ::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  auto answers = write_as(nobody, dir,
                          {{"pipe", "into the pipe"},
                           {"linked", "new linked text"},
                           {"read-only", "must not land"},
                           {"plain", "new plain"},
                           {"fresh", "a new file"}});

  std::string piped;
  char buf[256];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) piped.append(buf, static_cast<std::size_t>(n));
  ::close(reader);

  EXPECT_EQ(answers["pipe"], "ok");
  EXPECT_EQ(piped, "into the pipe");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced by a file";

  EXPECT_EQ(answers["linked"], "ok");
  EXPECT_EQ(content(dir / "linked"), "new linked text");
  EXPECT_EQ(content(dir / "other-name"), "new linked text");
  ASSERT_EQ(::stat((dir / "linked").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);

  EXPECT_EQ(answers["read-only"], "Permission denied (os error 13)");
  EXPECT_EQ(content(dir / "read-only"), "kept as it was");
  ASSERT_EQ(::stat((dir / "read-only").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);

  // A plain file with one name is still replaced whole, keeping its mode.
  EXPECT_EQ(answers["plain"], "ok");
  EXPECT_EQ(content(dir / "plain"), "new plain");
  ASSERT_EQ(::stat((dir / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_NE(st.st_ino, plain_before.st_ino) << "a plain file is replaced, not rewritten in place";

  EXPECT_EQ(answers["fresh"], "ok");
  EXPECT_EQ(content(dir / "fresh"), "a new file");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"fresh", "linked", "other-name", "pipe", "plain", "read-only"}));

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace selka::cmds_test
