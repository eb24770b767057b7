// Every file the program keeps in its data folder, put there broken in each
// way a file can be: the start is not held up, one line names the file, and
// the program's next write keeps the broken file beside it first, as it
// was; a file the program may not read, or a folder in the file's place, is
// left alone and the write is refused. A second program that found the same
// broken file keeps nothing aside over the copy the first made; a broken
// file that another took the place of after the read is the one kept
// aside; and the lines show what a terminal would act on escaped. The program runs as selka-harness, as
// the unprivileged user when the test runs as root; the desktop's search
// store, which the harness plays with a simulator, is the program's own
// store in this process (in a child of it for the unprivileged user).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "json/value.hpp"
#include "platform/search_index/search_index.hpp"
#include "support/patience.hpp"
#include "support/private_services.hpp"
#include "support/temp_home.hpp"
#include "util/unicode.hpp"

namespace selka::app {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The folder of XDG_DATA_HOME in a program's home, by its name there.
constexpr std::string_view kDataHome = "data";

// selka-harness in a home of its own (root/home, root/data or the data home
// named, root/config), its standard input and output a line at a time, its
// standard error kept.
class Harness {
 public:
  Harness(const fs::path& root, bool as_nobody, std::string_view data_home = kDataHome) {
    const std::vector<std::string> env = selka::testing::environment_with(
        {"HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / data_home).string(),
         "XDG_CONFIG_HOME=" + (root / "config").string()});
    std::vector<std::string> args;
    if (as_nobody)
      args = {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody), "--clear-groups"};
    args.emplace_back(SELKA_HARNESS);
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = selka::testing::spawn_with(args, env, in[0], out[1], err[1]);
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    in_ = in[1];
    out_ = out[0];
    errors_reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        std::lock_guard lock(m_);
        errors_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

  ~Harness() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errors_reader_.joinable()) errors_reader_.join();
    if (out_ >= 0) ::close(out_);
  }

  // One operation and its answer; nothing when none comes (a hung program).
  std::optional<std::string> op(const std::string& line) {
    const std::string sent = line + "\n";
    if (::write(in_, sent.data(), sent.size()) != static_cast<ssize_t>(sent.size())) return std::nullopt;
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + selka::testing::kPatience;
    for (char c = 0; c != '\n';) {
      pollfd p{out_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      if (::read(out_, &c, 1) != 1) return std::nullopt;
      answer += c;
    }
    answer.pop_back();
    return answer;
  }

  // Ends the input (the harness then ends the program as `exit` does) and
  // waits for the process; its status.
  std::optional<int> finish() {
    ::close(std::exchange(in_, -1));
    int status = 0;
    if (!selka::testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return std::nullopt;
    exited_ = true;
    errors_reader_.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool started() const { return pid_ > 0; }
  std::string errors() {
    std::lock_guard lock(m_);
    return errors_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool exited_ = false;
  std::mutex m_;
  std::string errors_;
  std::thread errors_reader_;
};

// ---- the files, and what makes the program write each --------------------------

struct StoredFile {
  const char* name;
  // A sound content; "@" stands for a character inside one of its texts.
  std::string sound;
  // Harness lines after which the program has written the file (a start
  // that never ends does not count: the last may end the program).
  std::vector<std::string> writes;
  bool search_store = false;  // written and read by the store in this process instead
  // Lines with which a second program writes after the first, where the
  // same lines would leave the first's file as it is.
  std::vector<std::string> second_writes = {};
};

void PrintTo(const StoredFile& file, std::ostream* out) { *out << file.name; }

const std::string kCall = R"({"op":"call","origin":"https://selka.example",)";

const StoredFile kFiles[] = {
    {"mcp.json",
     R"({"isEnabled":false,"port":17521,"token":"0123456789abcdef0123456789abcde@","consent":{"presence":"auto","calling":"ask"}})",
     {kCall + R"("cmd":"mcp_set_consent","args":{"group":"calling","mode":"auto"}})"}},
    {"subdomain.json", R"({"host":"acm@.selka.example"})",
     {R"({"op":"dialogs","answers":["acme"]})", R"({"op":"menu","id":"subdomain"})"},
     false,
     {R"({"op":"dialogs","answers":["acne"]})", R"({"op":"menu","id":"subdomain"})"}},
    {"main-window-geometry.json", R"({"width":900.0,"height":800.0,"x":100.0,"y":50.0,"note":"@"})",
     {R"({"op":"user","label":"main","action":"move","x":300,"y":200})", R"({"op":"exit"})"}},
    {".window-state.json", R"({"status-popup":{"width":300,"height":200,"x":10,"y":20},"note":"@"})",
     {R"({"op":"create_window","label":"status-popup","width":320,"height":240})", R"({"op":"exit"})"}},
    {"spotlight-index.json", R"({"host":"selka.example","is_wipe_pending":false,"note":"@"})",
     {kCall + R"("cmd":"spotlight_index","args":{"items":[{"identifier":"c-1","kind":"contact","title":"Ann"}]}})",
      R"({"op":"search_index"})"}},
    {"search-items.json",
     R"({"domains":{"contact":[{"id":"c-@","title":"Ann","display_name":"Ann","description":null,"keywords":[],"phone_numbers":[]}]}})",
     {},
     true},
};

// ---- the ways a file is broken ----------------------------------------------------

enum class Damage { NamedPipe, HugeSparse, Folder, CutShort, NotUtf8, WrongShape, NotReadable };

struct Broken {
  const char* name;
  Damage damage;
};

void PrintTo(const Broken& broken, std::ostream* out) { *out << broken.name; }

const Broken kDamages[] = {
    {"NamedPipe", Damage::NamedPipe}, {"HugeSparse", Damage::HugeSparse}, {"Folder", Damage::Folder},
    {"CutShort", Damage::CutShort},   {"NotUtf8", Damage::NotUtf8},       {"WrongShape", Damage::WrongShape},
    {"NotReadable", Damage::NotReadable},
};

constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30;  // 4 GiB, nothing of it on disk

std::string with_character(std::string text, char c) {
  text.replace(text.find('@'), 1, 1, c);
  return text;
}

// The bytes put in the file's place (none for a pipe, a folder or the huge file).
std::optional<std::string> damage_file(const fs::path& file, Damage damage, const std::string& sound) {
  const std::string good = with_character(sound, 'x');
  const auto put = [&](const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
    return std::optional<std::string>(bytes);
  };
  switch (damage) {
    case Damage::NamedPipe: ::mkfifo(file.c_str(), 0600); return std::nullopt;
    case Damage::HugeSparse:
      std::ofstream(file, std::ios::binary).flush();
      fs::resize_file(file, kHuge);
      return std::nullopt;
    case Damage::Folder: fs::create_directory(file); return std::nullopt;
    case Damage::CutShort: return put(good.substr(0, good.size() / 2));
    case Damage::NotUtf8: return put(with_character(sound, '\xff'));
    case Damage::WrongShape: return put(R"("only a text")");
    case Damage::NotReadable: {
      auto bytes = put(good);
      fs::permissions(file, fs::perms::none, fs::perm_options::replace);
      return bytes;
    }
  }
  return std::nullopt;
}

std::optional<std::string> file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of `errors` that name `file`.
std::vector<std::string> lines_naming(const std::string& errors, const fs::path& file) {
  std::vector<std::string> out;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);)
    if (line.find(file.string()) != std::string::npos) out.push_back(line);
  return out;
}

// The harness's lines that make the program write the file.
void write_through(Harness& harness, const std::vector<std::string>& writes) {
  for (const auto& line : writes)
    if (!harness.op(line)) break;  // the program ended (an exit, a restart)
}

// The whole folder tree, owned by the unprivileged user who runs the program.
void hand_over(const fs::path& root) {
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    ::lchown(it->path().c_str(), kNobody, kNobody);
  ::lchown(root.c_str(), kNobody, kNobody);
}

// Whether the unprivileged user can start the harness where it was built.
bool nobody_can_run_the_harness() {
  return std::system(("setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" + std::string(SELKA_HARNESS) +
                      "'")
                         .c_str()) == 0;
}

// Where the data folder is: in its place, or moved to another disk (here
// another folder) and reached through a link in its place.
enum class DataFolder { InItsPlace, Linked };

void PrintTo(DataFolder where, std::ostream* out) { *out << (where == DataFolder::Linked ? "linked" : "in its place"); }

// A folder holding the program's home and its data folder, this under the
// data home named.
struct ProgramHome {
  explicit ProgramHome(std::string_view tag, DataFolder where = DataFolder::InItsPlace,
                       std::string_view data_home = kDataHome)
      : dir(tag), data(dir.path() / data_home / "com.drennet.selka") {
    fs::create_directories(dir.path() / "home");
    if (where == DataFolder::InItsPlace) {
      fs::create_directories(data);
      return;
    }
    fs::create_directories(moved);
    fs::create_directories(data.parent_path());
    fs::create_directory_symlink(moved, data);
  }
  selka::testing::TempDir dir;
  const fs::path data;
  const fs::path moved = dir.path() / "elsewhere" / "com.drennet.selka";
};

// The desktop's search store on the file (without a bus: only the store is
// at stake).
std::shared_ptr<platform::search_index::DesktopIndex> open_search_store(const fs::path& file, const fs::path& no_bus) {
  return platform::search_index::make_desktop_index(file, "unix:path=" + no_bus.string());
}

// The store reads its broken file, if it has not yet, and takes one change:
// what went wrong, or nothing.
std::string change_search_store(platform::search_index::DesktopIndex& index, bool refused) {
  if (!index.items().empty()) return "a broken store gave items";
  std::promise<std::optional<std::string>> written;
  index.index_items({platform::search_index::Item{"c-2", "contact", "Bo", "Bo", std::nullopt, {}, {}}},
                    [&](const std::optional<std::string>& error) { written.set_value(error); });
  auto done = written.get_future();
  if (done.wait_for(selka::testing::kPatience) != std::future_status::ready) return "the change never ended";
  if (done.get().has_value() != refused) return refused ? "the change was not refused" : "the change failed";
  return "";
}

// The desktop's search store reads its file and takes one change, in this
// process or, as the unprivileged user, in a child of it; what it said on
// standard error. Failures are the test's.
std::string use_search_store(const fs::path& file, const fs::path& no_bus, bool refused, bool as_nobody) {
  const auto use = [&]() -> std::string { return change_search_store(*open_search_store(file, no_bus), refused); };
  if (!as_nobody) {
    ::testing::internal::CaptureStderr();
    const std::string fault = use();
    EXPECT_EQ(fault, "");
    return ::testing::internal::GetCapturedStderr();
  }
  // A process of its own for the user it runs as; its standard error comes
  // back through a pipe, its fault as its status.
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return "";
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    const std::string fault = use();
    if (!fault.empty()) std::fprintf(stderr, "fault: %s\n", fault.c_str());
    std::fflush(stderr);
    ::_exit(fault.empty() ? 0 : 1);
  }
  ::close(err[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = -1;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  return said;
}

class StoredFiles : public ::testing::TestWithParam<std::tuple<StoredFile, Broken>> {};

TEST_P(StoredFiles, AreNeverWaitedOnAndKeptAsideBeforeTheyAreReplaced) {
  const auto& [stored, broken] = GetParam();
  const bool root = ::geteuid() == 0;
  const bool as_nobody = root && broken.damage == Damage::NotReadable;
  const bool left_alone = broken.damage == Damage::Folder || broken.damage == Damage::NotReadable;
  if (as_nobody && !stored.search_store && !nobody_can_run_the_harness())
    GTEST_SKIP() << "the unprivileged user cannot reach " << SELKA_HARNESS;

  ProgramHome home("stored");
  const fs::path& dir = home.dir.path();
  const fs::path file = home.data / stored.name;
  const auto damaged = damage_file(file, broken.damage, stored.sound);
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);
  if (as_nobody) hand_over(dir);

  std::string errors;
  if (stored.search_store) {
    errors = use_search_store(file, dir / "no-bus", left_alone, as_nobody);
  } else {
    Harness harness(dir, as_nobody);
    ASSERT_TRUE(harness.started());
    // The first answer comes once the start-up is over.
    ASSERT_TRUE(harness.op(R"({"op":"app"})")) << "the start never ended:\n" << harness.errors();
    write_through(harness, stored.writes);
    EXPECT_TRUE(harness.finish());
    errors = harness.errors();
  }

  const auto named = lines_naming(errors, file);
  ASSERT_FALSE(named.empty()) << errors;
  EXPECT_TRUE(named.front().starts_with("selka: " + file.string() + ": ")) << named.front();
  const fs::path aside = file.string() + ".unreadable";
  if (left_alone) {
    // Said once at the start, and at each write it refused.
    EXPECT_GE(named.size(), 2u) << errors;
    EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
    struct stat after {};
    ASSERT_EQ(::lstat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (damaged) {
      EXPECT_EQ(file_bytes(file), damaged);
    }
    return;
  }
  EXPECT_EQ(named.size(), 1u) << errors;
  EXPECT_NE(named.front().find("kept as " + aside.string()), std::string::npos) << named.front();
  // Kept as it was: the same file, its bytes and all.
  struct stat kept {};
  ASSERT_EQ(::lstat(aside.c_str(), &kept), 0) << "nothing was kept aside";
  EXPECT_EQ(kept.st_ino, before.st_ino);
  EXPECT_EQ((kept.st_mode & S_IFMT), (before.st_mode & S_IFMT));
  if (broken.damage == Damage::HugeSparse) {
    EXPECT_EQ(static_cast<std::uintmax_t>(kept.st_size), kHuge);
  }
  if (damaged) {
    EXPECT_EQ(file_bytes(aside), damaged);
  }
  // And the program's own file in its place.
  struct stat now {};
  ASSERT_EQ(::lstat(file.c_str(), &now), 0);
  EXPECT_TRUE(S_ISREG(now.st_mode));
  EXPECT_NE(now.st_ino, before.st_ino);
}

INSTANTIATE_TEST_SUITE_P(Broken, StoredFiles, ::testing::Combine(::testing::ValuesIn(kFiles), ::testing::ValuesIn(kDamages)),
                         [](const auto& info) {
                           std::string name = std::get<0>(info.param).name;
                           std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                           return name + "_" + std::get<1>(info.param).name;
                         });

// Two programs on one home (the GUI program and selka-harness, or two
// machines that share it) both found the file broken. The first to write
// keeps it aside and writes its own; the second, at its write, keeps aside
// nothing over that copy: the copy holds the broken bytes still, never the
// first program's sound file, and the second writes its own file.
class SecondProgram : public ::testing::TestWithParam<StoredFile> {};

TEST_P(SecondProgram, KeepsNothingAsideOverTheCopyOfTheBrokenFile) {
  const StoredFile& stored = GetParam();
  ProgramHome home("second");
  const fs::path& dir = home.dir.path();
  const fs::path file = home.data / stored.name;
  const fs::path aside = file.string() + ".unreadable";
  const auto damaged = damage_file(file, Damage::CutShort, stored.sound);
  struct stat broken {}, first_wrote {};
  ASSERT_EQ(::lstat(file.c_str(), &broken), 0);

  std::string second_said;
  if (stored.search_store) {
    // The first program's store runs in a child: it reads the file, then
    // takes its change once the second, this process's, has read it too.
    int ready[2], go[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t first = ::fork();
    if (first == 0) {
      // Its go ends with this process's end, whatever becomes of the test.
      ::close(ready[0]);
      ::close(go[1]);
      auto index = open_search_store(file, dir / "no-bus");
      const bool read = index->items().empty();
      char c = 0;
      const bool told = ::write(ready[1], "r", 1) == 1 && ::read(go[0], &c, 1) == 1;
      ::_exit(read && told && change_search_store(*index, false).empty() ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    const bool first_read = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    ::testing::internal::CaptureStderr();
    auto index = open_search_store(file, dir / "no-bus");
    const bool second_read = index->items().empty();
    const bool told = ::write(go[1], "g", 1) == 1;
    ::close(go[1]);
    int status = -1;
    ::waitpid(first, &status, 0);
    const bool first_wrote_its_own = ::lstat(file.c_str(), &first_wrote) == 0;
    const std::string fault = change_search_store(*index, false);
    second_said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first_read && second_read && told);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first program's change failed";
    ASSERT_TRUE(first_wrote_its_own);
    EXPECT_EQ(fault, "");
  } else {
    Harness first(dir, false), second(dir, false);
    ASSERT_TRUE(first.started() && second.started());
    // Each has read the file by its first answer, the end of its start.
    ASSERT_TRUE(first.op(R"({"op":"app"})")) << first.errors();
    ASSERT_TRUE(second.op(R"({"op":"app"})")) << second.errors();
    write_through(first, stored.writes);
    EXPECT_TRUE(first.finish());
    ASSERT_EQ(::lstat(file.c_str(), &first_wrote), 0);
    write_through(second, stored.second_writes.empty() ? stored.writes : stored.second_writes);
    EXPECT_TRUE(second.finish());
    second_said = second.errors();
  }
  ASSERT_NE(first_wrote.st_ino, broken.st_ino) << "the first program did not write its own file";
  struct stat kept {};
  ASSERT_EQ(::lstat(aside.c_str(), &kept), 0) << "nothing was kept aside";
  EXPECT_NE(kept.st_ino, first_wrote.st_ino) << "the first program's file was kept aside over the broken one";
  EXPECT_EQ(kept.st_ino, broken.st_ino);
  EXPECT_EQ(file_bytes(aside), damaged);
  struct stat now {};
  ASSERT_EQ(::lstat(file.c_str(), &now), 0);
  EXPECT_TRUE(S_ISREG(now.st_mode));
  EXPECT_NE(now.st_ino, first_wrote.st_ino) << "the second program did not write its own file";
  // The second said the file was broken when it read it, and nothing more.
  EXPECT_EQ(lines_naming(second_said, file).size(), 1u) << second_said;
}

INSTANTIATE_TEST_SUITE_P(Broken, SecondProgram, ::testing::ValuesIn(kFiles), [](const auto& info) {
  std::string name = info.param.name;
  std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  return name;
});

// A broken file that another broken file took the place of after the
// program read it (another program's, an editor's): the program's write
// keeps aside the one it finds there, with a line that names it, and never
// overwrites it unseen. The second is broken another way, so that its line
// is its own.
class ReplacedBeforeTheWrite : public ::testing::TestWithParam<StoredFile> {};

TEST_P(ReplacedBeforeTheWrite, TheFileInItsPlaceAtTheWriteIsKeptAside) {
  const StoredFile& stored = GetParam();
  ProgramHome home("replaced");
  const fs::path& dir = home.dir.path();
  const fs::path file = home.data / stored.name;
  const fs::path aside = file.string() + ".unreadable";
  (void)damage_file(file, Damage::CutShort, stored.sound);

  Harness harness(dir, false);
  ASSERT_TRUE(harness.started());
  ASSERT_TRUE(harness.op(R"({"op":"app"})")) << harness.errors();
  // Another broken file takes its place, as a write by rename does.
  const fs::path next = home.data / "next";
  const auto replacing = damage_file(next, Damage::WrongShape, stored.sound);
  fs::rename(next, file);
  struct stat replaced {};
  ASSERT_EQ(::lstat(file.c_str(), &replaced), 0);
  write_through(harness, stored.writes);
  EXPECT_TRUE(harness.finish());
  const std::string errors = harness.errors();

  struct stat kept {};
  ASSERT_EQ(::lstat(aside.c_str(), &kept), 0) << "nothing was kept aside\n" << errors;
  EXPECT_EQ(kept.st_ino, replaced.st_ino) << errors;
  EXPECT_EQ(file_bytes(aside), replacing);
  struct stat now {};
  ASSERT_EQ(::lstat(file.c_str(), &now), 0);
  EXPECT_TRUE(S_ISREG(now.st_mode));
  EXPECT_NE(now.st_ino, replaced.st_ino) << "the program did not write its own file";
  // One line for each broken file, each saying where it is kept.
  const auto named = lines_naming(errors, file);
  ASSERT_EQ(named.size(), 2u) << errors;
  for (const auto& line : named) EXPECT_NE(line.find("kept as " + aside.string()), std::string::npos) << line;
}

// The files the program writes as selka-harness runs it: the store of the
// desktop's search, which reads its file once, is left out.
std::vector<StoredFile> program_files() {
  std::vector<StoredFile> files;
  std::ranges::copy_if(kFiles, std::back_inserter(files), [](const StoredFile& f) { return !f.search_store; });
  return files;
}

INSTANTIATE_TEST_SUITE_P(Broken, ReplacedBeforeTheWrite, ::testing::ValuesIn(program_files()), [](const auto& info) {
  std::string name = info.param.name;
  std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  return name;
});

// Control characters in a stored value, and in the data folder's own path
// control characters, bidirectional controls and a lone byte, reach the
// line that names the file written as the JSON reader's excerpts write them
// (<U+001B>, a byte as <0x9B>), never raw: a terminal would act on them (a
// new title, a cleared screen, text shown in another order).
struct Controls {
  const char* name;
  std::string content;  // with a value the line quotes, where the file's reader quotes one
  std::string shown;    // what the line shows of the content
};

void PrintTo(const Controls& controls, std::ostream* out) { *out << controls.name; }

const Controls kControls[] = {
    {"mcp.json", R"({"port":"\u001b[2J"})", R"(string "<U+001B>[2J")"},
    {"subdomain.json", R"({"host":"\u001b]0;TITLE\u0007\u001b[2J"})", "<U+001B>]0;title<U+0007><U+001B>[2j"},
    {"main-window-geometry.json", R"({"width":"\u009b2J","height":800.0,"x":0.0,"y":0.0})", R"(string "<U+009B>2J")"},
    {".window-state.json", R"("\u001b[2J")", "not a JSON object"},
    {"spotlight-index.json", R"({"host":"selka.example","is_wipe_pending":"\u001b[2J\u007f"})",
     R"(string "<U+001B>[2J<U+007F>")"},
    {"search-items.json", R"({"domains":"\u001b[2J"})", "no object of domains"},
};

// A data home whose name sets a title, clears the screen (in UTF-8, and as
// the lone byte 8-bit terminals take for CSI) and turns the text after it
// right to left; and how it is shown.
const std::string kControlHome = "data\x1b]0;TITLE\x07\xc2\x9b" "2J\x9b" "2J\xe2\x80\xae" "lmth";
const std::string kControlHomeShown = "data<U+001B>]0;TITLE<U+0007><U+009B>2J<0x9B>2J<U+202E>lmth";

// Whether the text holds what a terminal would act on, other than a line's
// end: C0, DEL, C1 in its UTF-8 form, a bidirectional control, or a byte
// outside well-formed UTF-8.
bool has_raw_control(std::string_view text) {
  if (!util::is_valid_utf8(text)) return true;
  for (std::string_view bidi : {"\xd8\x9c", "\xe2\x80\x8e", "\xe2\x80\x8f", "\xe2\x80\xaa", "\xe2\x80\xab",
                                "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x81\xa7",
                                "\xe2\x81\xa8", "\xe2\x81\xa9"})
    if (text.find(bidi) != std::string_view::npos) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xe0) == 0x80) return true;
  }
  return false;
}

class ControlCharacters : public ::testing::TestWithParam<Controls> {};

TEST_P(ControlCharacters, AreShownEscapedInTheLineThatNamesTheFile) {
  const Controls& controls = GetParam();
  const StoredFile& stored =
      *std::ranges::find_if(kFiles, [&](const StoredFile& f) { return std::string_view(f.name) == controls.name; });
  ProgramHome home("controls", DataFolder::InItsPlace, kControlHome);
  const fs::path& dir = home.dir.path();
  const fs::path file = home.data / controls.name;
  std::ofstream(file, std::ios::binary) << controls.content;

  std::string errors;
  if (stored.search_store) {
    errors = use_search_store(file, dir / "no-bus", false, false);
  } else {
    Harness harness(dir, false, kControlHome);
    ASSERT_TRUE(harness.started());
    ASSERT_TRUE(harness.op(R"({"op":"app"})"));
    write_through(harness, stored.writes);
    EXPECT_TRUE(harness.finish());
    errors = harness.errors();
  }
  // Failures print what was said as a C string, escaped.
  const std::string said = ::testing::PrintToString(errors);
  EXPECT_FALSE(has_raw_control(errors)) << said;
  const fs::path shown_file = dir / kControlHomeShown / "com.drennet.selka" / controls.name;
  const auto named = lines_naming(errors, shown_file);
  ASSERT_FALSE(named.empty()) << said;
  EXPECT_TRUE(named.front().starts_with("selka: " + shown_file.string() + ": ")) << said;
  EXPECT_NE(named.front().find(controls.shown), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(StoredValues, ControlCharacters, ::testing::ValuesIn(kControls), [](const auto& info) {
  std::string name = info.param.name;
  std::erase_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
  return name;
});

// The agent bridge turned on without a token yet, in a data folder the
// program may not write: the bridge stays off, and its status and one line
// say why, naming the file and the system's error. The line shows the
// control characters of the folder's path escaped.
struct DataHome {
  std::string name, shown;
};

void PrintTo(const DataHome& home, std::ostream* out) { *out << home.shown; }

class BridgeToken : public ::testing::TestWithParam<DataHome> {};

TEST_P(BridgeToken, ABridgeThatCannotSaveItsTokenSaysWhyItDidNotStart) {
  const bool as_nobody = ::geteuid() == 0;  // root writes anywhere
  if (as_nobody && !nobody_can_run_the_harness())
    GTEST_SKIP() << "the unprivileged user cannot reach " << SELKA_HARNESS;
  const DataHome& data_home = GetParam();
  ProgramHome home("readonly", DataFolder::InItsPlace, data_home.name);
  const fs::path& dir = home.dir.path();
  const fs::path& data = home.data;
  const fs::path file = data / "mcp.json";
  std::ofstream(file) << R"({"isEnabled":true,"port":17599})";
  if (as_nobody) hand_over(dir);
  fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);

  Harness harness(dir, as_nobody, data_home.name);
  ASSERT_TRUE(harness.started());
  ASSERT_TRUE(harness.op(R"({"op":"app"})"));
  // The start runs on a worker: asked again until it has given up.
  std::optional<std::string> status;
  ASSERT_TRUE(selka::testing::eventually([&] {
    status = harness.op(kCall + R"("cmd":"mcp_status"})");
    return status && status->find(R"("lastError":null)") == std::string::npos;
  })) << (status ? *status : "no answer");
  const auto why = [](const fs::path& path) {
    return "the new token cannot be saved in " + path.string() + ": Permission denied (os error 13)";
  };
  EXPECT_NE(status->find(R"("isRunning":false)"), std::string::npos) << *status;
  EXPECT_NE(status->find(R"("lastError":)" + json::write_compact(json::Value(why(file)))), std::string::npos)
      << *status;
  EXPECT_NE(status->find(R"("token":null)"), std::string::npos) << *status;
  EXPECT_EQ(harness.finish(), 0);
  const std::string errors = harness.errors();
  EXPECT_FALSE(has_raw_control(errors)) << ::testing::PrintToString(errors);
  const fs::path shown = dir / data_home.shown / "com.drennet.selka" / "mcp.json";
  const auto named = lines_naming(errors, shown);
  EXPECT_NE(std::ranges::find(named, "selka: the agent bridge did not start: " + why(shown)), named.end())
      << ::testing::PrintToString(errors);
}

INSTANTIATE_TEST_SUITE_P(StoredFileWrites, BridgeToken,
                         ::testing::Values(DataHome{std::string(kDataHome), std::string(kDataHome)},
                                           DataHome{kControlHome, kControlHomeShown}),
                         [](const auto& info) {
                           return info.param.name == kDataHome ? "InAPlainFolder" : "InAFolderWithControlCharacters";
                         });

// What writes cut short by the end of their process left (a temporary file
// of the program's pattern, a copy of the settings and its token maybe) is
// gone once the program has started again; anything else stays. The same
// when the data folder was moved to another disk and linked back: the start
// clears the folder the program reads and writes.
class Leftovers : public ::testing::TestWithParam<DataFolder> {};

TEST_P(Leftovers, AStartRemovesTheLeftoversOfWritesCutShortAndNothingElse) {
  // A process that has ended: its number names no running process now.
  const pid_t ended = selka::testing::spawn_with({"/bin/true"}, selka::testing::environment_with({}), -1, -1, -1);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = std::to_string(ended), alive = std::to_string(::getppid());

  ProgramHome home("leftovers", GetParam());
  const fs::path& dir = home.dir.path();
  const fs::path& data = home.data;
  const std::vector<std::string> gone = {
      ".mcp.json.tmp." + dead + ".0.1734300000123",
      "..window-state.json.tmp." + dead + ".3.9",
      ".main-window-geometry.json.tmp." + dead + ".12.44",
  };
  const std::vector<std::string> kept = {
      "notes.txt",
      "mcp.json.tmp." + dead + ".0.1",           // no leading dot
      ".mcp.json.tmp." + dead + ".x.1",          // not a number
      ".mcp.json.tmp." + dead + ".1",            // one number short
      ".tmp." + dead + ".1.2",                   // no name
      ".mcp.json.tmp.99999999999999999999.1.2",  // no process id can be so large
      ".mcp.json.tmp." + alive + ".0.1",         // a process that still runs may still write it
  };
  for (const auto& name : gone) std::ofstream(data / name) << R"({"token":"0123"})";
  for (const auto& name : kept) std::ofstream(data / name) << "x";
  fs::create_directory(data / (".mcp.json.tmp." + dead + ".5.6"));  // a folder is no leftover
  fs::create_symlink(dir / "home", data / (".subdomain.json.tmp." + dead + ".7.8"));

  Harness harness(dir, false);
  ASSERT_TRUE(harness.started());
  ASSERT_TRUE(harness.op(R"({"op":"app"})"));
  EXPECT_EQ(harness.finish(), 0);
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(data / name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::is_directory(data / (".mcp.json.tmp." + dead + ".5.6")));
  EXPECT_TRUE(fs::is_symlink(data / (".subdomain.json.tmp." + dead + ".7.8")));
  EXPECT_TRUE(fs::is_directory(dir / "home"));
  EXPECT_EQ(fs::is_symlink(data), GetParam() == DataFolder::Linked);
}

INSTANTIATE_TEST_SUITE_P(StoredFileWrites, Leftovers,
                         ::testing::Values(DataFolder::InItsPlace, DataFolder::Linked), [](const auto& info) {
                           return info.param == DataFolder::Linked ? "InAFolderReachedThroughALink" : "InItsFolder";
                         });

}  // namespace
}  // namespace selka::app
