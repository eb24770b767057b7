// Microphone users: the name reduction and the filters as tables over the
// pure selection, the one-query-at-a-time lock with its texts, and the whole
// query against a private PulseAudio server with real recording clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "platform/facilities.hpp"
#include "microphone_usage/microphone_users.hpp"
#include "platform/sound_server/sound_server.hpp"
#include "support/private_services.hpp"

namespace selka::microphone_usage {
namespace {

using platform::sound_server::CaptureStream;
using platform::sound_server::SimulatedSoundServer;

// application_name trims the name, then strips the known helper endings, including two in a row,
// and trims what is left. If removing an ending would leave nothing, the trimmed name is kept.
// Matching is case-sensitive and applies only at the end.
TEST(ApplicationName, SuffixTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Slack Helper (Renderer)", "Slack"},
      {"Zoom Helper (GPU) Helper", "Zoom"},         // two suffixes, one after the other
      {"  Teams Helper (Plugin)  ", "Teams"},         // trimmed both ends first
      {"Chrome  Helper", "Chrome"},                   // white space left after removal is trimmed
      {"ChromeHelper", "Chrome"},                     // no separator needed
      {"Helper", "Helper"},                           // nothing would be left
      {"Helper (GPU)", "Helper (GPU)"},
      {"Selka Graphics and Media", "Selka"},
      {"Browser Web Content", "Browser"},
      {"Audio ModuleHost", "Audio"},
      {"Audio Module Host", "Audio"},
      {"Sync Networking", "Sync"},
      {"helper", "helper"},                           // case-sensitive
      {"Helper Tools", "Helper Tools"},               // only endings count
      {"", ""},
      {" \t\u00a0", ""},                              // all white space (Unicode's)
  };
  for (const auto& c : cases) EXPECT_EQ(application_name(c.in), c.out) << "input: '" << c.in << "'";
}

// Builds a capture stream from properties. By default it is running and has no process id, so the
// own-process check has nothing to match.
CaptureStream stream(std::map<std::string, std::string> props, bool running = true,
                     std::optional<std::int64_t> pid = std::nullopt) {
  return CaptureStream{pid, std::move(props), running};
}

// This program's names and identifier. The filter table shows names matching in any case and after
// helper endings are removed.
const OwnApplication kOwn{{"Selka", "selka"}, "com.drennet.selka"};
// An own-process check that never matches, for tests that are about the other filters.
bool never_own(std::int64_t) { return false; }

// Each case runs one stream through select_users. The identifier is taken from application.id,
// then the portal app id, then the process binary. The name falls back to the identifier, and a
// blank name becomes empty. System identifiers are dropped unless permitted, and so are audio
// tools.
TEST(SelectUsers, FilterTable) {
  struct Case {
    const char* what;
    CaptureStream s;
    std::vector<MicrophoneUser> expected;
  } cases[] = {
      {"a recording application", stream({{"application.id", "org.example.Rec"}, {"application.name", "Rec"}}),
       {{"org.example.Rec", "Rec"}}},
      {"not running (corked or suspended)", stream({{"application.id", "org.example.Rec"}}, false), {}},
      {"own process", stream({{"application.id", "org.example.Rec"}}, true, 4242), {}},
      {"no identifier at all", stream({{"application.name", "Rec"}}), {}},
      {"portal id when there is no application id",
       stream({{"pipewire.access.portal.app_id", "org.example.Flat"}, {"application.name", "Flat"}}),
       {{"org.example.Flat", "Flat"}}},
      {"the binary last", stream({{"application.process.binary", "arecord"}}), {{"arecord", "arecord"}}},
      {"no name: the identifier is the name", stream({{"application.id", "org.example.Bare"}}),
       {{"org.example.Bare", "org.example.Bare"}}},
      {"blank name stays blank", stream({{"application.id", "org.example.Blank"}, {"application.name", "  "}}),
       {{"org.example.Blank", ""}}},
      {"own identifier", stream({{"application.id", "com.drennet.selka"}, {"application.name", "X"}}), {}},
      {"own name, other case", stream({{"application.id", "org.other"}, {"application.name", "SELKA"}}), {}},
      {"own name with a helper suffix",
       stream({{"application.id", "org.other"}, {"application.name", "Selka Graphics and Media"}}), {}},
      {"system identifier", stream({{"application.id", "com.apple.coreaudiod"}, {"application.name", "d"}}), {}},
      {"system prefix alone", stream({{"application.id", "COM.APPLE."}, {"application.name", "d"}}), {}},
      {"permitted system identifier in other case",
       stream({{"application.id", "Com.Apple.FaceTime"}, {"application.name", "FaceTime"}}),
       {{"Com.Apple.FaceTime", "FaceTime"}}},
      {"permitted identifier with more after it",
       stream({{"application.id", "com.apple.facetime.x"}, {"application.name", "F"}}), {}},
      {"com.apple without the dot is no system identifier",
       stream({{"application.id", "com.applex"}, {"application.name", "A"}}), {{"com.applex", "A"}}},
      {"audio tool, other case and white space",
       stream({{"application.id", "com.obsproject.Studio"}, {"application.name", " OBS Studio "}}), {}},
      {"a name that only contains a tool name",
       stream({{"application.id", "org.example.Krispy"}, {"application.name", "Krispy Notes"}}),
       {{"org.example.Krispy", "Krispy Notes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only pid 4242 counts as this program's process, matching the "own process" case.
    auto got = select_users({c.s}, kOwn, [](std::int64_t pid) { return pid == 4242; });
    EXPECT_EQ(got, c.expected);
  }
}

// Duplicate identifiers collapse into one entry named after the first stream. The comparison is
// case-sensitive, so org.A stays a separate user.
TEST(SelectUsers, OneEntryPerIdentifierNamedAfterTheFirst) {
  auto got = select_users({stream({{"application.id", "org.a"}, {"application.name", "First"}}),
                           stream({{"application.id", "org.a"}, {"application.name", "Second"}}),
                           stream({{"application.id", "org.A"}, {"application.name", "Third"}})},
                          kOwn, never_own);
  EXPECT_EQ(got, (std::vector<MicrophoneUser>{{"org.a", "First"}, {"org.A", "Third"}}));
}

// is_same_or_descendant(pid, ancestor) is true for this process and for a spawned child, and false
// for this process's parent.
TEST(OwnProcess, ThisProcessAndItsChildrenButNotItsParent) {
  EXPECT_TRUE(is_same_or_descendant(::getpid(), ::getpid()));
  pid_t child = testing::spawn_child({"/bin/sleep", "30"});
  ASSERT_GT(child, 0);
  EXPECT_TRUE(is_same_or_descendant(child, ::getpid()));
  EXPECT_FALSE(is_same_or_descendant(::getppid(), ::getpid()));
  // A process from spawn_detached is expected not to descend from this one, unlike one from
  // spawn_child.
  pid_t stranger = testing::spawn_detached({"/bin/sleep", "30"});
  ASSERT_GT(stranger, 0);
  EXPECT_FALSE(is_same_or_descendant(stranger, ::getpid()));
  // Stops both sleepers, which would otherwise keep running for 30 seconds.
  testing::stop_process(child);
  testing::stop_process(stranger);
}

// Installs a simulated sound server with one recording stream. TearDown clears any poison left on
// the global query lock so that later tests start with a usable lock.
class QueryLock : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_shared<SimulatedSoundServer>();
    server_->set_streams({stream({{"application.id", "org.example.Rec"}, {"application.name", "Rec"}})});
    // The scope is kept in the optional for the fixture's lifetime, keeping the simulated server
    // installed until teardown.
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.sound_server = server_; }));
  }
  void TearDown() override { MICROPHONE_QUERY.clear_poison(); }
  std::shared_ptr<SimulatedSoundServer> server_;
  std::optional<platform::FacilitiesScope> facilities_;
};

TEST_F(QueryLock, ASecondQueryWhileOneRunsIsRefusedAndTheFirstStillAnswers) {
  // Holding the server makes the first query block while it holds the lock. waiting() == 1
  // confirms it got there before the second query is tried.
  server_->hold(true);
  auto first = std::async(std::launch::async, [] { return microphone_users(kOwn); });
  ASSERT_TRUE(testing::eventually([&] { return server_->waiting() == 1; }));
  // The second query uses try_lock, so it fails at once with the lock's error text instead of
  // waiting.
  auto second = microphone_users(kOwn);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Microphone usage query unavailable: try_lock failed because the operation would block");
  // Releasing the server lets the first query finish with the single stream's user.
  server_->hold(false);
  auto answer = first.get();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, (std::vector<MicrophoneUser>{{"org.example.Rec", "Rec"}}));
  EXPECT_TRUE(microphone_users(kOwn));  // free again
}

TEST_F(QueryLock, AQueryThatFailedInsidePoisonsEveryLaterOne) {
  // Once the lock is poisoned, every query fails with the poisoned-lock text. The loop shows the
  // first failure does not clear the poison.
  MICROPHONE_QUERY.poison();
  for (int i = 0; i < 2; ++i) {
    auto r = microphone_users(kOwn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Microphone usage query unavailable: poisoned lock: another task failed inside");
  }
}

TEST_F(QueryLock, AServerFailureIsTheStatusText) {
  // The server's failure status, 10 here, appears in the error text.
  server_->fail_with(10);
  auto r = microphone_users(kOwn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "PulseAudio process list query failed with status 10");
}

// ---- against a private PulseAudio server -----------------------------------------

class PrivateServer : public ::testing::Test {
 protected:
  // Skips unless parec exists and a private PulseAudio server with a null source named mic can
  // start. PULSE_SERVER points clients at that server, and the real Pulse sound server is
  // installed with kPatience as its time limit.
  void SetUp() override {
    if (auto missing = testing::missing_program("/usr/bin/parec")) GTEST_SKIP() << *missing;
    pulse_.emplace(std::vector<std::string>{
        "load-module module-null-source source_name=mic description=Mic",
        "set-default-source mic"});
    if (pulse_->skip_reason()) GTEST_SKIP() << *pulse_->skip_reason();
    env_.set("PULSE_SERVER", pulse_->address());
    // The query's limit only bounds a hang of the private server here.
    facilities_.emplace(platform::FacilitiesScope::altered(
        [](platform::Facilities& f) { f.sound_server = platform::sound_server::make_pulse_sound_server(testing::kPatience); }));
  }
  // Stops every client the test spawned, including after an assertion has ended the test early.
  void TearDown() override {
    for (pid_t pid : clients_) testing::stop_process(pid);
  }

  // Command line for a raw parec recording from mic on the private server, carrying the given
  // application id and name as stream properties.
  std::vector<std::string> parec(const std::string& id, const std::string& name) {
    return {"/usr/bin/parec", "--server=" + pulse_->address(), "--device=mic", "--raw",
            "--property=application.id=" + id, "--property=application.name=" + name};
  }
  // Counts the capture streams the installed sound server reports; a failed query counts as zero.
  std::size_t streams() {
    auto s = platform::facilities()->sound_server->capture_streams();
    return s ? s->size() : 0;
  }

  std::optional<testing::PrivatePulse> pulse_;
  testing::ScopedEnv env_;
  std::vector<pid_t> clients_;
  std::optional<platform::FacilitiesScope> facilities_;
};

TEST_F(PrivateServer, ListsOtherRecordersButNotCorkedOnesNorThisProgramsChildren) {
  // "Dictaphone Helper" is expected back as "Dictaphone" once the helper ending is removed.
  clients_.push_back(testing::spawn_detached(parec("org.example.Dictaphone", "Dictaphone Helper")));
  clients_.push_back(testing::spawn_detached(parec("org.example.Meeting", "Meeting")));
  // The corked recorder opens a stream that is not running, so it is expected to be filtered out.
  clients_.push_back(testing::spawn_detached(
      {SELKA_CORKED_RECORDER, pulse_->address(), "mic", "application.id=org.example.Corked", "application.name=Corked"}));
  // Like the web engine's capture process: a child of this program.
  clients_.push_back(testing::spawn_child(parec("org.example.OwnChild", "Own Child")));
  // All four streams, the corked one included, must be visible before the query. That way a
  // missing user cannot just be a client still starting.
  ASSERT_TRUE(testing::eventually([&] { return streams() == 4; })) << "streams seen: " << streams();

  auto users = microphone_users(kOwn);
  ASSERT_TRUE(users) << users.error();
  // Sorted by identifier so the check does not depend on the order the server lists streams in.
  std::sort(users->begin(), users->end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
  EXPECT_EQ(*users, (std::vector<MicrophoneUser>{{"org.example.Dictaphone", "Dictaphone"},
                                                  {"org.example.Meeting", "Meeting"}}));
}

TEST_F(PrivateServer, NoServerIsAnEmptyList) {
  // A socket path that does not exist gives an empty list, not an error.
  env_.set("PULSE_SERVER", "unix:/nonexistent/selka-no-server");
  auto users = microphone_users(kOwn);
  ASSERT_TRUE(users) << users.error();
  EXPECT_TRUE(users->empty());
}

TEST_F(PrivateServer, AServerThatStopsAnsweringCannotHoldTheQuery) {
  // A second scope with a 200 ms limit takes the place of the fixture's for this test only.
  platform::FacilitiesScope slow(platform::FacilitiesScope::altered([](platform::Facilities& f) {
    f.sound_server = platform::sound_server::make_pulse_sound_server(std::chrono::milliseconds(200));
  }));
  // SIGSTOP freezes the server so it stops answering. SIGCONT resumes it right after the query, so
  // teardown can still stop it normally.
  ASSERT_EQ(::kill(pulse_->pid(), SIGSTOP), 0);
  auto users = microphone_users(kOwn);
  ::kill(pulse_->pid(), SIGCONT);
  // Unreachable within the limit: answered as no server, and the lock is free.
  ASSERT_TRUE(users) << users.error();
  EXPECT_TRUE(users->empty());
  EXPECT_TRUE(MICROPHONE_QUERY.try_lock().has_value());
}

}  // namespace
}  // namespace selka::microphone_usage
