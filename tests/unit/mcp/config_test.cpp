/*
 * Tests reading, saving and editing mcp.json under the fixture's data directory. Reading is all or
 * nothing: bad JSON, trailing text, a repeated known member, a wrong type, a port outside 0..65535
 * or a missing required nested member gives the whole defaults. Unknown keys are ignored, and both
 * object and positional array forms are read. Saving writes a fixed indented layout with a 0700
 * folder and a 0600 file, never shows a readable temporary, survives being killed midway, and
 * keeps the old file when it fails. A reading is kept between calls only while the file shows no
 * change, and edit_config serializes concurrent read-modify-write edits.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "mcp/config.hpp"
#include "mcp_test_support.hpp"

namespace selka::mcp {
namespace {

using testing::BridgeTest;
namespace fs = std::filesystem;

// Defaults with one member changed, used as expected records.
McpConfig enabled() {
  McpConfig c;
  c.is_enabled = true;
  return c;
}
McpConfig with_port(std::uint16_t port) {
  McpConfig c;
  c.port = port;
  return c;
}

// what labels the trace, text is the exact file content, and expected is the whole record
// load_config must return for it.
struct TextCase {
  const char* what;
  std::string text;
  McpConfig expected;
};

// Every text the reader meets, and the record it must give. Where a fault
// must give the whole defaults, the text also sets other members, so that a
// reader falling back only for the nested record would show.
std::vector<TextCase> text_cases() {
  const McpConfig defaults;
  McpConfig list_policy;
  list_policy.destination_policy.mode = "list";
  McpConfig consent_two;
  consent_two.consent.presence = "auto";
  consent_two.consent.calling = "auto";
  McpConfig later_override;
  later_override.consent.overrides = {{"place_call", "auto"}};
  McpConfig free_texts;
  // The consent aggregate order is presence, calling, records, overrides. Mode texts are not
  // validated on reading, so "ASK", "sometimes" and " ask" come back unchanged.
  free_texts.consent = {"ASK", "sometimes", " ask", {{"Zeta", "never"}}};
  free_texts.destination_policy = {"List", {"+41 44", "+41 44", ""}};
  McpConfig full_array;
  full_array.is_enabled = true;
  full_array.port = 8080;
  full_array.token = "tok";
  full_array.consent = {"auto", "ask", "auto", {{"set_dnd", "ask"}}};
  full_array.destination_policy = {"list", {"100"}};
  // Expected for the short array form: the empty token and the missing records and destination
  // policy all equal the defaults.
  McpConfig short_arrays;
  short_arrays.is_enabled = true;
  short_arrays.port = 2000;
  short_arrays.consent.presence = "auto";
  short_arrays.consent.calling = "auto";
  McpConfig tokened;
  tokened.is_enabled = true;
  tokened.token = "abc";

  // Sets two members, so a fallback to the defaults cannot be mistaken for a partial read.
  const std::string good = R"("isEnabled":true,"token":"abc")";
  // Ports 0 and 80 are read as stored even though mcp_set_port refuses them. Only integer forms
  // are accepted, so 1.0 and 1e3 fail. White space after the document is allowed, any other text
  // is not. Array forms are positional (isEnabled, port, token, consent, destinationPolicy) and
  // may drop trailing members. The consent array takes two to four members and the policy array
  // one or two. A repeated override key keeps the later value, while repeated unknown keys are
  // ignored.
  return {
      {"empty file", "", defaults},
      {"white space only", " \t\r\n ", defaults},
      {"not JSON", "isEnabled=true", defaults},
      {"null document", "null", defaults},
      {"empty object", "{}", defaults},
      {"empty array", "[]", defaults},
      {"only isEnabled", R"({"isEnabled":true})", enabled()},
      {"token and white space after", "{" + good + "}\n\t \r\n", tokened},
      {"trailing text", "{" + good + "} x", defaults},
      {"second document", "{" + good + "}{}", defaults},
      {"duplicate port, both valid", R"({"isEnabled":true,"port":2000,"port":2001})", defaults},
      {"duplicate isEnabled", R"({"isEnabled":true,"isEnabled":true})", defaults},
      {"null isEnabled", "{" + good + R"(,"isEnabled":null})", defaults},
      {"null token", R"({"isEnabled":true,"token":null})", defaults},
      {"isEnabled as number", R"({"isEnabled":1,"token":"abc"})", defaults},
      {"isEnabled as string", R"({"isEnabled":"true","token":"abc"})", defaults},
      {"port 0", R"({"port":0})", with_port(0)},
      {"port 80", R"({"port":80})", with_port(80)},
      {"port 65535", R"({"port":65535})", with_port(65535)},
      {"port 65536", "{" + good + R"(,"port":65536})", defaults},
      {"port 70000", "{" + good + R"(,"port":70000})", defaults},
      {"port -1", "{" + good + R"(,"port":-1})", defaults},
      {"port 17520.5", "{" + good + R"(,"port":17520.5})", defaults},
      {"port 1.0", "{" + good + R"(,"port":1.0})", defaults},
      {"port 1e3", "{" + good + R"(,"port":1e3})", defaults},
      {"port as string", "{" + good + R"(,"port":"2000"})", defaults},
      {"consent with two groups", R"({"consent":{"presence":"auto","calling":"auto"}})", consent_two},
      {"consent without presence", "{" + good + R"(,"consent":{"calling":"ask"}})", defaults},
      {"consent without calling", "{" + good + R"(,"consent":{"presence":"ask"}})", defaults},
      {"consent with calling twice", "{" + good + R"(,"consent":{"presence":"ask","calling":"ask","calling":"ask"}})",
       defaults},
      {"consent null", "{" + good + R"(,"consent":null})", defaults},
      {"override value not a text", "{" + good + R"(,"consent":{"presence":"ask","calling":"ask","overrides":{"x":1}}})",
       defaults},
      {"override named twice: the later counts",
       R"({"consent":{"presence":"ask","calling":"ask","overrides":{"place_call":"ask","place_call":"auto"}}})",
       later_override},
      {"policy with only mode", R"({"destinationPolicy":{"mode":"list"}})", list_policy},
      {"policy without mode", "{" + good + R"(,"destinationPolicy":{"numbers":[]}})", defaults},
      {"policy number not a text", "{" + good + R"(,"destinationPolicy":{"mode":"list","numbers":[1]}})", defaults},
      {"unknown keys at every level, repeated and in other case",
       R"({"IsEnabled":true,"extra":1,"extra":[1],"consent":{"presence":"ask","calling":"ask","Records":"auto","x":null},)"
       R"("destinationPolicy":{"mode":"list","MODE":"any","more":{}}})",
       list_policy},
      {"free mode texts kept as they are",
       R"({"consent":{"presence":"ASK","calling":"sometimes","records":" ask","overrides":{"Zeta":"never"}},)"
       R"("destinationPolicy":{"mode":"List","numbers":["+41 44","+41 44",""]}})",
       free_texts},
      {"array forms, every member",
       R"([true,8080,"tok",["auto","ask","auto",{"set_dnd":"ask"}],["list",["100"]]])", full_array},
      {"array forms with trailing members missing", R"([true,2000,"",["auto","auto"]])", short_arrays},
      {"top array with too many members", R"([true,2000,"",["ask","ask"],["any"],1])", defaults},
      {"consent array too short", R"([true,2000,"tok",["ask"]])", defaults},
      {"consent array too long", R"([true,2000,"tok",["ask","ask","ask",{},1]])", defaults},
      {"policy array without mode", R"([true,2000,"tok",["ask","ask"],[]])", defaults},
      {"policy array too long", R"([true,2000,"tok",["ask","ask"],["any",[],1]])", defaults},
      {"invalid UTF-8 in a text", "{" + good + ",\"consent\":{\"presence\":\"\xff\",\"calling\":\"ask\"}}", defaults},
      {"invalid UTF-8 outside texts", "{" + good + "}\xc3", defaults},
  };
}

// Each case overwrites the same file, so a kept reading from the previous case would make a case
// fail.
TEST_F(BridgeTest, FileTextsGiveTheirRecordsOrTheWholeDefaults) {
  for (const auto& c : text_cases()) {
    SCOPED_TRACE(c.what);
    write_file(c.text);
    EXPECT_EQ(load_config(handle_), c.expected) << c.text;
  }
}

// A missing file, a folder at the file's path, and no data directory at all (config_path empty)
// each give the defaults.
TEST_F(BridgeTest, MissingOrUnreadableFileGivesTheDefaults) {
  EXPECT_EQ(load_config(handle_), McpConfig::defaults());
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load_config(handle_), McpConfig::defaults());
  fs::remove(file());
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(config_path(handle_).has_value());
  EXPECT_EQ(load_config(handle_), McpConfig::defaults());
}

// The reading is kept between calls while the file stays as it was; any
// change must still be seen by the next call.
class KeptReadingTest : public BridgeTest {
 protected:
  // Rewrites the file in place (same inode), same length, and puts its
  // modification time back: only the change time can tell.
  void rewrite_in_place(const std::string& text) {
    // Opening in and out neither truncates nor replaces the file, so the inode stays the same.
    // Equal-length texts keep the size. utimensat restores the access and modification times, so
    // only the change time differs.
    struct stat before{};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    {
      std::fstream out(file(), std::ios::in | std::ios::out | std::ios::binary);
      out.seekp(0);
      out << text;
      ASSERT_TRUE(out.good());
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    struct stat after{};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
  }
};

// Both texts are 13 bytes long, as rewrite_in_place requires for an unchanged size.
const std::string kPort2001 = R"({"port":2001})";
const std::string kPort2002 = R"({"port":2002})";

// Written and rewritten within one tick of the file clock, the times can
// be identical: a reading of a file that changed this recently is not kept.
TEST_F(KeptReadingTest, AChangeWithinTheSameTickIsSeen) {
  // The load comes right after writing, so the reading is not kept, and the rewrite is seen
  // although size, inode and modification time are unchanged.
  write_file(kPort2001);
  EXPECT_EQ(load_config(handle_).port, 2001);
  rewrite_in_place(kPort2002);
  EXPECT_EQ(load_config(handle_).port, 2002);
}

// A settled file (the file clock is the system's real time, so this waits
// for it) is kept; a replacement or an in-place rewrite is seen at once.
TEST_F(KeptReadingTest, ASettledReadingIsKeptUntilTheFileChanges) {
  write_file(kPort2001);
  // Waits over two seconds so the file is no longer recent on the file clock and its reading can
  // be kept. The two equal loads that follow read that kept state.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(load_config(handle_).port, 2001);
  EXPECT_EQ(load_config(handle_).port, 2001);
  rewrite_in_place(kPort2002);
  EXPECT_EQ(load_config(handle_).port, 2002);
  // save_config replaces the file, and the next load must see 2003; removing the file must bring
  // back the defaults at once.
  ASSERT_TRUE(save_config(handle_, with_port(2003)));
  EXPECT_EQ(load_config(handle_).port, 2003);
  fs::remove(file());
  EXPECT_EQ(load_config(handle_), McpConfig::defaults());
}

// The layout uses two-space indents and fixed key order, writes empty members as {} and [], and
// ends with no final newline.
TEST_F(BridgeTest, DefaultRecordIsWrittenByteForByte) {
  ASSERT_TRUE(save_config(handle_, McpConfig::defaults()));
  EXPECT_EQ(read_file(),
            "{\n"
            "  \"isEnabled\": false,\n"
            "  \"port\": 17520,\n"
            "  \"token\": \"\",\n"
            "  \"consent\": {\n"
            "    \"presence\": \"ask\",\n"
            "    \"calling\": \"ask\",\n"
            "    \"records\": \"ask\",\n"
            "    \"overrides\": {}\n"
            "  },\n"
            "  \"destinationPolicy\": {\n"
            "    \"mode\": \"any\",\n"
            "    \"numbers\": []\n"
            "  }\n"
            "}");
}

TEST_F(BridgeTest, RecordWithOverridesAndNumbersIsWrittenByteForByteAndReadsBack) {
  McpConfig c;
  c.is_enabled = true;
  c.port = 1024;
  c.token = "a\"b\\c\x01 \xc3\xa9";
  c.consent = {"auto", "ask", "Ask", {{"set_dnd", "auto"}, {"place_call", "ask"}, {"Zeta", "auto"}}};
  c.destination_policy = {"list", {"+41 44 123", "100", "100"}};
  ASSERT_TRUE(save_config(handle_, c));
  EXPECT_EQ(read_file(),
            "{\n"
            "  \"isEnabled\": true,\n"
            "  \"port\": 1024,\n"
            "  \"token\": \"a\\\"b\\\\c\\u0001 \xc3\xa9\",\n"
            "  \"consent\": {\n"
            "    \"presence\": \"auto\",\n"
            "    \"calling\": \"ask\",\n"
            "    \"records\": \"Ask\",\n"
            "    \"overrides\": {\n"
            "      \"Zeta\": \"auto\",\n"
            "      \"place_call\": \"ask\",\n"
            "      \"set_dnd\": \"auto\"\n"
            "    }\n"
            "  },\n"
            "  \"destinationPolicy\": {\n"
            "    \"mode\": \"list\",\n"
            "    \"numbers\": [\n"
            "      \"+41 44 123\",\n"
            "      \"100\",\n"
            "      \"100\"\n"
            "    ]\n"
            "  }\n"
            "}");
  EXPECT_EQ(load_config(handle_), c);
  EXPECT_EQ(serialize(c.consent), R"({"presence":"auto","calling":"ask","records":"Ask","overrides":)"
                                  R"({"Zeta":"auto","place_call":"ask","set_dnd":"auto"}})");
  EXPECT_EQ(serialize(c.destination_policy), R"({"mode":"list","numbers":["+41 44 123","100","100"]})");
}

// Unknown keys at both levels are read past and not kept, so saving what was loaded drops them.
TEST_F(BridgeTest, UnknownKeysAreGoneAfterTheNextSave) {
  write_file(R"({"isEnabled":true,"version":2,"consent":{"presence":"ask","calling":"ask","note":"x"}})");
  ASSERT_TRUE(save_config(handle_, load_config(handle_)));
  EXPECT_EQ(read_file().find("version"), std::string::npos);
  EXPECT_EQ(read_file().find("note"), std::string::npos);
  EXPECT_TRUE(load_config(handle_).is_enabled);
}

// Returns only the permission bits, or 0 when stat fails, for example after the entry was renamed
// away.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// With umask 0, created entries get exactly the mode requested, so any privacy must come from
// save_config itself. TearDown restores the previous mask.
class UmaskZero : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    saved_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(saved_);
    BridgeTest::TearDown();
  }
  mode_t saved_ = 0;
};

// The first save creates the folder at 0700 and the file at 0600.
TEST_F(UmaskZero, SavedFileIsPrivateFromItsCreationOn) {
  // An observer lists the folder while saves run; any entry it ever sees
  // readable by others (a temporary included) is a leak of the token.
  const fs::path dir = file().parent_path();
  ASSERT_TRUE(save_config(handle_, enabled()));
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::vector<std::string> leaks;
  // Lists the folder repeatedly while 120 saves run. Every entry it sees, temporaries included,
  // must have no group or other bits. seen > 0 proves the listing actually caught entries, and
  // leaks is read only after join.
  std::thread observer([&] {
    while (!done) {
      std::error_code ec;
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const mode_t m = mode_of(it->path());
        if (m == 0) continue;  // renamed away between listing and stat
        ++seen;
        if (m & 0077) leaks.push_back(it->path().filename().string() + " " + std::to_string(m));
      }
    }
  });
  McpConfig c = enabled();
  for (int i = 0; i < 120; ++i) {
    c.token = "token-" + std::to_string(i);
    ASSERT_TRUE(save_config(handle_, c));
  }
  done = true;
  observer.join();
  EXPECT_GT(seen.load(), 0);
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  EXPECT_EQ(mode_of(file()), 0600u);
}

// write_file_atomic with mode 0666 leaves a wide file under umask 0, and the save must narrow it
// to 0600.
TEST_F(UmaskZero, ExistingWideFileBecomesPrivateOnSave) {
  fs::create_directories(file().parent_path());
  ASSERT_TRUE(util::write_file_atomic(file(), "{}", 0666));
  ASSERT_EQ(mode_of(file()), 0666u);
  ASSERT_TRUE(save_config(handle_, enabled()));
  EXPECT_EQ(mode_of(file()), 0600u);
}

// The child saves forever with token and file length changing each time, and the parent kills it
// at a delay that grows 397 µs per round. The defaults have isEnabled false and an empty token, so
// a half-written file falling back to defaults would fail the checks on the reloaded record.
TEST_F(BridgeTest, KilledSaveLoopNeverLeavesAFileThatReadsAsDefaults) {
  McpConfig first = enabled();
  first.token = "first";
  ASSERT_TRUE(save_config(handle_, first));
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      McpConfig c = enabled();
      c.destination_policy.mode = "list";
      for (unsigned i = 0;; ++i) {
        c.token = "token-" + std::to_string(i);
        c.destination_policy.numbers.assign(i % 50, "+41 44 668 18 00");  // files of changing length
        (void)save_config(handle_, c);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 397 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const McpConfig after = load_config(handle_);
    EXPECT_TRUE(after.is_enabled);
    EXPECT_FALSE(after.token.empty());
    EXPECT_EQ(mode_of(file()), 0600u);
  }
}

// Without XDG_DATA_HOME and HOME there is no data directory. A plain file named blocker under
// root_ makes folder creation fail with "Not a directory", and a folder at the file's path makes
// the replacement fail with "Is a directory". The last failing save must leave the stored "kept"
// token readable.
TEST_F(BridgeTest, SaveFailuresGiveTheirTextsAndKeepTheOldFile) {
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(save_config(handle_, enabled()).error(), "no application data directory");

  // The folder cannot be made: a file stands where a parent folder should be.
  const fs::path blocker = root_ / "blocker";
  { std::ofstream(blocker) << "x"; }
  ::setenv("XDG_DATA_HOME", (blocker / "data").c_str(), 1);
  EXPECT_EQ(save_config(handle_, enabled()).error(), "Not a directory (os error 20)");

  // The file cannot be replaced: a folder stands in its place.
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  fs::create_directories(file() / "inner");
  EXPECT_EQ(save_config(handle_, enabled()).error(), "Is a directory (os error 21)");
  fs::remove_all(file());

  write_file(R"({"isEnabled":true,"token":"kept"})");
  ::setenv("XDG_DATA_HOME", (blocker / "data").c_str(), 1);
  EXPECT_FALSE(save_config(handle_, McpConfig::defaults()));
  ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
  EXPECT_EQ(load_config(handle_).token, "kept");
}

// Six threads add 15 distinct override keys each. All 90 are present only if every edit reads the
// latest saved record and no save overwrites another's.
TEST_F(BridgeTest, OverlappingEditsNeverLoseEachOthersWrite) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = edit_config(handle_, [&](McpConfig& c) -> Result<Edit> {
          c.consent.overrides["tool-" + std::to_string(t) + "-" + std::to_string(i)] = "auto";
          return Edit::Save;
        });
        EXPECT_TRUE(r) << (r ? "" : r.error());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_config(handle_).consent.overrides.size(), std::size_t{kThreads * kEach});
}

// Keep returns the edited record (port 2000) without writing it. A closure returning an error
// passes that error through, and nothing is written in either case.
TEST_F(BridgeTest, EditThatKeepsOrFailsWritesNothing) {
  auto kept = edit_config(handle_, [](McpConfig& c) -> Result<Edit> {
    c.port = 2000;
    return Edit::Keep;
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->port, 2000);
  EXPECT_FALSE(fs::exists(file()));
  auto refused = edit_config(handle_, [](McpConfig&) -> Result<Edit> {
    return fail("no");
  });
  EXPECT_EQ(refused.error(), "no");
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace selka::mcp
