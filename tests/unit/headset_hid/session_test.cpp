// Listing, starting and stopping headsets through the worker, with the
// scripted fake as the HID layer; the page commands through the registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/facilities.hpp"
#include "commands/index.hpp"
#include "headset_hid/commands.hpp"
#include "headset_hid/devices.hpp"
#include "loop_support.hpp"
#include "support/temp_home.hpp"

namespace selka::headset_hid {
namespace {

using testing::FakeHeadsetTest;
using testing::hex;
using testing::kPath;
using testing::sig;

// Builds one enumerated interface with the product fixed at 0x00ab. The defaults for page, usage
// and vendor describe an interface that the listing keeps.
platform::hid::DeviceInfo entry(std::string path, std::optional<std::u32string> name, std::uint16_t page = 0x0B,
                                std::uint16_t usage = 0x05, std::uint16_t vendor = 0x1234) {
  // Field order is path, vendor, product, page, usage, name. Because the product never varies, a
  // session's ids come out as {vendor, 0x00ab}, for example {0x1234, 0x00ab} with the default
  // vendor.
  return {std::move(path), vendor, 0x00ab, page, usage, std::move(name)};
}

// The fake as the program's HID layer, and the key-mapping tool as a script
// that writes down its arguments.
class Headsets : public FakeHeadsetTest {
 protected:
  // The base SetUp runs first, so `fake` exists before the facilities scope captures it. From then
  // on, list_devices and start_device reach the fake instead of the real HID layer.
  void SetUp() override {
    FakeHeadsetTest::SetUp();
    facilities_.emplace(platform::FacilitiesScope::altered([&](platform::Facilities& f) { f.hid = fake; }));
    const auto script = dir.path() / "hidutil";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\necho \"$5\" >> " << (dir.path() / "calls").string() << "\n";
    }
    // Without the execute bit, running the script would fail and every run would go unrecorded.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Points the production code at the script for the rest of the test.
    set_hidutil_path(script.string());
  }
  // The stop comes first, while the fake, the facilities and the script are still in place. Any
  // session left running therefore closes its device and lifts its keys before they go away. When
  // nothing is running, the stop has nothing to do, so its result is ignored.
  void TearDown() override {
    (void)stop_device();
    FakeHeadsetTest::TearDown();
    set_hidutil_path("");
    // An empty function brings back the default way of starting reader threads, replacing whatever
    // a test installed.
    set_reader_thread_start({});
    facilities_.reset();
  }
  // The mapping texts the tool was given, one per run.
  std::vector<std::string> tool_runs() {
    // If no tool ever ran, the `calls` file is missing, the stream fails and the result is empty.
    std::vector<std::string> out;
    std::ifstream in(dir.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Copies the session out while holding the SESSION lock; the result is empty when nothing is
  // started.
  std::optional<HeadsetSession> session() { return *SESSION.lock(); }
  // Kept optional so the scope can be built in SetUp, after the fake exists, and dropped in
  // TearDown.
  std::optional<platform::FacilitiesScope> facilities_;

  selka::testing::TempDir dir{"headset"};
};

// The empty mapping that gives the keys back, sent by a stop, by an undone start and by the
// start-up sweep.
const std::string kLift = R"({"UserKeyMapping":[]})";
// Each source value is the page shifted left by 32 bits ORed with the usage. For example, page
// 0x0B with usage 0x20 gives 0xb00000020. Mapping each one to 0x0 takes those three keys away from
// the system.
const std::string kSuppress =
    R"({"UserKeyMapping":[{"HIDKeyboardModifierMappingSrc":0xb00000020,"HIDKeyboardModifierMappingDst":0x0},)"
    R"({"HIDKeyboardModifierMappingSrc":0xb0000002f,"HIDKeyboardModifierMappingDst":0x0},)"
    R"({"HIDKeyboardModifierMappingSrc":0xc000000cf,"HIDKeyboardModifierMappingDst":0x0}]})";

// Eleven interfaces go in and eight come out. Two of them are dropped for their page or usage, and
// the second report of /dev/hidraw1 appears once. Names sort by their bytes, so " spaced " (a
// leading space) comes before "Headset", "Zeta" and "beta", because capitals sort before lower
// case. Equal names appear here in path order.
TEST_F(Headsets, TheListKeepsHeadsetsSortsByNameBytesAndDropsRepeatedIds) {
  const auto descriptor = hex(testing::kTypicalHeadset);
  fake->plug(entry("/dev/hidraw4", U"beta"), descriptor);
  fake->plug(entry("/dev/hidraw1", U"Zeta"), descriptor);
  fake->plug(entry("/dev/hidraw1", U"Zeta"), descriptor);  // the same interface reported twice
  // A name of blanks only, like a missing name, is replaced by "Headset". A name with text keeps
  // its outer blanks, as " spaced " shows.
  fake->plug(entry("/dev/hidraw2", U"   "), descriptor);
  fake->plug(entry("/dev/hidraw3", std::nullopt), descriptor);
  // 0xD800 is a lone surrogate, not a valid code point, so this name cannot be converted and also
  // falls back to "Headset".
  fake->plug(entry("/dev/hidraw5", std::u32string{U'a', char32_t(0xD800)}), descriptor);
  fake->plug(entry("/dev/hidraw6", U" spaced "), descriptor);
  fake->plug(entry("/dev/hidraw7", U"beta", 0x0B, 0x05, 0), descriptor);  // vendor 0 is listed
  fake->plug(entry("/dev/hidraw8", U"keyboard", 0x01, 0x06), descriptor);
  fake->plug(entry("/dev/hidraw9", U"phone", 0x0B, 0x01), descriptor);
  // The byte 0xff is not valid UTF-8, so the listed id carries U+FFFD (EF BF BD) in its place.
  fake->plug(entry("/dev/hid\xffraw", U"odd"), descriptor);
  auto list = list_devices();
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ(*list, (std::vector<HeadsetHidDevice>{{"/dev/hidraw6", " spaced "},
                                                  {"/dev/hidraw2", "Headset"},
                                                  {"/dev/hidraw3", "Headset"},
                                                  {"/dev/hidraw5", "Headset"},
                                                  {"/dev/hidraw1", "Zeta"},
                                                  {"/dev/hidraw4", "beta"},
                                                  {"/dev/hidraw7", "beta"},
                                                  {"/dev/hid\xEF\xBF\xBDraw", "odd"}}));
}

TEST_F(Headsets, ListingAndStartingWithoutTheHidLayerFail) {
  // With the fake's initialisation failing, both entry points wrap the library's text in the same
  // prefix.
  fake->fail_init(true);
  EXPECT_EQ(list_devices().error(), "Could not open the HID subsystem: Failed to initialize hidapi");
  EXPECT_EQ(start_device(kPath).error(), "Could not open the HID subsystem: Failed to initialize hidapi");
}

// A start accepts only an id that appears, exactly, in the current listing. Refused ids include a
// character device, a FIFO, a listed non-headset, the path with a trailing slash, and an empty id.
// The empty open_attempts list shows each refusal comes before any open, so the FIFO never blocks.
TEST_F(Headsets, StartOpensOnlyAListedHeadsetByItsOwnPath) {
  plug();
  fake->plug(entry("/dev/hidraw8", U"keyboard", 0x01, 0x06), hex(testing::kTypicalHeadset));
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& id : {std::string("/dev/null"), fifo.string(), std::string("/dev/hidraw8"),
                                std::string("/dev/hidraw7/"), std::string("")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(start_device(id).error(), kUnknownDeviceError);
  }
  // These are 14 bytes with a NUL inside. The id is rejected as a C string before it is compared
  // with the listing.
  EXPECT_EQ(start_device(std::string("/dev/hidraw7\0x", 14)).error(), "Device path is not a valid C string");
  EXPECT_EQ(fake->open_attempts(), std::vector<std::string>{});
  EXPECT_FALSE(session());
}

// `s` is a copy, but its `running` flag is shared with the loop, so the copy still sees the stop.
// The second stop finds no session and runs no tool, which leaves exactly one suppress and one
// lift.
TEST_F(Headsets, AStartSuppressesTheKeysAndAStopGivesThemBack) {
  plug();
  ASSERT_TRUE(start_device(kPath));
  auto s = session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->device_ids, (DeviceIds{0x1234, 0x00ab}));
  EXPECT_TRUE(s->running->is_running());
  EXPECT_EQ(fake->open_attempts(), std::vector<std::string>{kPath});
  ASSERT_TRUE(stop_device());
  EXPECT_FALSE(s->running->is_running());
  EXPECT_FALSE(session());
  ASSERT_TRUE(stop_device());  // nothing to stop: no tool run
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{kSuppress, kLift}));
}

// Every failing start must close the handle it opened and keep no session. The empty tool log
// shows suppression only happens after the descriptor check and the blocking-mode setup have
// passed.
TEST_F(Headsets, FailedStartsCloseTheDeviceAndKeepNoSession) {
  struct Case {
    const char* name;
    std::string descriptor;
    bool blocking_fails;
    std::string error;
  };
  const std::vector<Case> cases{
      {"only lights", "05 08 09 17 75 01 95 01 91 02", false, "This device reports no call-control buttons"},
      {"an empty descriptor", "", false, "This device reports no call-control buttons"},
      {"blocking mode refused", std::string(testing::kTypicalHeadset), true,
       "Could not configure the headset: Can not set blocking mode to 'blocking'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case plugs kPath again with its own descriptor and its own blocking-mode behaviour.
    fake->plug(entry(kPath, U"h"), hex(c.descriptor));
    fake->fail_blocking_mode(kPath, c.blocking_fails);
    EXPECT_EQ(start_device(kPath).error(), c.error);
    EXPECT_EQ(fake->open_handles(kPath), 0u);
    EXPECT_FALSE(session());
  }
  EXPECT_EQ(tool_runs(), std::vector<std::string>{});
}

// With one failure, the second attempt succeeds. With two failures, the second attempt's error is
// returned with the "Could not open the headset: " prefix. In both cases there are exactly two
// attempts, exactly 1500 clock units apart.
TEST_F(Headsets, AnOpenIsTriedOnceMore1500MsLater) {
  plug();
  for (int failures : {1, 2}) {
    SCOPED_TRACE(failures);
    fake->fail_opens(kPath, failures, "hidapi error: busy " + std::to_string(failures));
    const std::size_t before = fake->open_attempts().size();
    // Runs asynchronously because the retry pause waits on the fake clock, which only this thread
    // can advance.
    auto started = std::async(std::launch::async, [] { return start_device(kPath); });
    while (clock->pending() == 0) std::this_thread::yield();  // the pause has begun
    clock->advance(runtime::Duration(1500));
    auto result = started.get();
    auto times = fake->open_attempt_times();
    ASSERT_EQ(times.size(), before + 2);
    EXPECT_EQ(times[before + 1] - times[before], 1500);
    if (failures == 2) {
      EXPECT_EQ(result.error(), "Could not open the headset: hidapi error: busy 2");
      continue;
    }
    ASSERT_TRUE(result.has_value());
    // Its loop ends before the next round counts the clock's waiters.
    ASSERT_TRUE(stop_device());
    // The stopped loop gives up its handle only once the clock moves past its current wait.
    clock->advance(runtime::Duration(50));
    ASSERT_TRUE(fake->wait_open_handles_at_most(kPath, 0));
  }
}

TEST_F(Headsets, AReaderThatCannotStartUndoesTheStart) {
  plug();
  // A thread starter that always returns EAGAIN, so the reader can never run.
  set_reader_thread_start([](const char*, std::move_only_function<void()>) { return EAGAIN; });
  // The error number is shown as its system text followed by "(os error 11)".
  EXPECT_EQ(start_device(kPath).error(), "Could not start the headset reader: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(session());
  EXPECT_EQ(fake->open_handles(kPath), 0u);
  // The keys were already suppressed before the reader failed to start, so undoing the start also
  // runs the lift.
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{kSuppress, kLift}));
}

// After an unplug, the loop closes its handle and sends exactly one "disconnected" signal. The
// session remains until a stop, and that stop still lifts the keys.
TEST_F(Headsets, AnUnpluggedHeadsetReportsOnceAndItsStopStillGivesTheKeysBack) {
  plug();
  ASSERT_TRUE(start_device(kPath));
  fake->unplug(kPath);
  ASSERT_TRUE(fake->wait_open_handles_at_most(kPath, 0));
  EXPECT_EQ(signals.take(), std::vector<std::string>{sig("disconnected")});
  EXPECT_TRUE(session());  // until the page stops it
  ASSERT_TRUE(stop_device());
  EXPECT_EQ(tool_runs(), (std::vector<std::string>{kSuppress, kLift}));
}

// A stop followed at once by a start of the same headset: the old loop is
// in the middle of a stream of button presses and must not send anything
// once the new start has returned. `start` begins a session whose loop
// streams presses (stream true) or waits quietly.
void stop_start_race(FakeHeadsetTest& t, int rounds, const std::function<void(bool stream)>& start) {
  // Each round runs in the same order: a streaming start, signals flowing, a stop, a quiet start,
  // a check that no new signal arrives, then a stop that waits for every handle to close.
  for (int round = 0; round < rounds; ++round) {
    start(true);
    // Past the loop's quiet time (its start may come after a first step):
    // presses become signals.
    while (t.signal_count() == 0) {
      // Steps of 100 move the clock past the loop's quiet time in a few rounds. The yield lets the
      // loop thread turn presses into signals.
      t.clock->advance(runtime::Duration(100));
      std::this_thread::yield();
    }
    ASSERT_TRUE(stop_device());
    start(false);
    // The count is taken after the new start has returned. From here on, any increase could only
    // come from the old loop.
    const std::size_t at_start = t.signal_count();
    // The old loop gives its device up; only the new one stays open.
    ASSERT_TRUE(t.fake->wait_open_handles_at_most(kPath, 1));
    ASSERT_EQ(t.signal_count(), at_start) << "round " << round;
    // The new loop waits for input before the clock moves on.
    ASSERT_TRUE(t.fake->wait_idle(kPath));
    ASSERT_TRUE(stop_device());
    // Moves the clock so the stopped loop leaves its wait and closes its handle.
    t.clock->advance(runtime::Duration(50));
    ASSERT_TRUE(t.fake->wait_open_handles_at_most(kPath, 0));
    (void)t.signals.take();
  }
}

void stream_presses(platform::hid::SimulatedHid& fake, bool stream) {
  // Endless input alternating the two given reports; an empty list leaves the loop waiting with
  // nothing to read.
  if (stream) fake.set_endless_input(kPath, {testing::typical_input(false, true), testing::typical_input(false, false)});
  else fake.set_endless_input(kPath, {});
}

// Builds a start by hand from an open fake device, a fresh shared flag, a session without device
// ids, and a detached reader thread. This repeats the race 200 times.
TEST_F(Headsets, AnOldLoopNeverSignalsAfterTheNewStart) {
  plug();
  // The session and its loop as a start makes them, without the key-mapping
  // tool (a process per run would make 200 rounds slow).
  stop_start_race(*this, 200, [&](bool stream) {
    stream_presses(*fake, stream);
    auto device = fake->open(kPath);
    ASSERT_TRUE(device.has_value());
    auto running = std::make_shared<RunningFlag>();
    *SESSION.lock() = HeadsetSession{std::nullopt, running};
    std::thread(run_read_loop, std::move(*device), walk_descriptor(hex(testing::kTypicalHeadset)), std::string(kPath),
                running)
        .detach();
  });
}

TEST_F(Headsets, AnOldLoopNeverSignalsAfterTheNewStartThroughTheWholeStart) {
  // A missing tool fails at once and is ignored, so the full start path stays quick enough for 20
  // rounds.
  set_hidutil_path("/nonexistent/hidutil");
  plug();
  stop_start_race(*this, 20, [&](bool stream) {
    stream_presses(*fake, stream);
    ASSERT_TRUE(start_device(kPath));
  });
}

TEST(HeadsetWorker, AThreadThatCannotStartGivesTheTextAndRunsNothing) {
  // The start-up step is empty and the thread starter refuses, so no worker exists.
  auto worker = spawn_headset_worker([] {}, [](const char*, std::move_only_function<void()>) { return EAGAIN; });
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error(), "Could not start the headset worker: Resource temporarily unavailable (os error 11)");
  bool ran = false;
  // A job sent to a worker that never started gets the worker's own error back and is not run.
  EXPECT_EQ(run_on_worker<void>(worker, [&]() -> Status { ran = true; return {}; }).error(), worker.error());
  EXPECT_FALSE(ran);
}

// The gate holds the start-up step open while three jobs are queued. The "last" job's reply
// therefore arrives only after start-up, "a", "b" and "c" have all run. The 1 ms sleep widens the
// window in which two overlapping jobs would push `most_busy` above 1.
TEST(HeadsetWorker, RunsTheStartupStepThenOneJobAtATimeInOrder) {
  std::promise<void> startup_may_end;
  auto gate = startup_may_end.get_future().share();
  std::mutex m;
  std::vector<std::string> order;
  int busy = 0, most_busy = 0;
  auto worker = spawn_headset_worker([&, gate] {
    gate.wait();
    std::lock_guard lock(m);
    order.push_back("startup");
  });
  ASSERT_TRUE(worker);
  auto job = [&](std::string name) {
    return [&, name] {
      {
        std::lock_guard lock(m);
        most_busy = std::max(most_busy, ++busy);
        order.push_back(name);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(m);
      --busy;
    };
  };
  // Sent while the start-up step still runs: they wait for it.
  for (std::string name : {"a", "b", "c"}) ASSERT_TRUE((*worker)->push(job(name)));
  startup_may_end.set_value();
  EXPECT_EQ(run_on_worker<std::string>(worker, []() -> Result<std::string> { return "last"; }).value(), "last");
  EXPECT_EQ(order, (std::vector<std::string>{"startup", "a", "b", "c"}));
  EXPECT_EQ(most_busy, 1);
  // A job that ends abnormally answers nothing; the worker goes on.
  EXPECT_EQ(run_on_worker<void>(worker, []() -> Status { throw std::runtime_error("x"); }).error(),
            "Headset task did not finish");
  EXPECT_TRUE(run_on_worker<void>(worker, []() -> Status { return {}; }));
}

// ---- the page commands through the registry --------------------------------

using Outcome = std::pair<bool, std::string>;

// The index is built once and shared by every call. The promise is held in a shared pointer so the
// reply callback can own it wherever it runs. `future.get()` blocks until the command replies.
Outcome call(std::string command, std::string args_json) {
  static const commands::CommandIndex index(headset_commands());
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  shell::CommandCall c;
  c.command = std::move(command);
  c.window_label = "main";
  c.args = std::make_shared<const json::Value>(*json::parse(args_json));
  c.reply = shell::Reply([promise](bool ok, std::string payload) { promise->set_value({ok, std::move(payload)}); });
  EXPECT_TRUE(index.dispatch(std::move(c)));
  return future.get();
}

// A success carries a JSON payload: the list as an array of id and name objects, or "null" for
// start and stop. A failure carries the error text encoded as a JSON string.
TEST_F(Headsets, TheCommandsAnswerThroughTheRegistry) {
  fake->plug(entry(kPath, U"Desk headset"), hex(testing::kTypicalHeadset));
  EXPECT_EQ(call("headset_list_devices", "{}"), (Outcome{true, R"([{"id":"/dev/hidraw7","name":"Desk headset"}])"}));
  EXPECT_EQ(call("headset_start", R"({"deviceId":"/dev/null"})"),
            (Outcome{false, json::write_compact(json::Value(std::string(kUnknownDeviceError)))}));
  EXPECT_EQ(call("headset_start", R"({"deviceId":"/dev/hidraw7"})"), (Outcome{true, "null"}));
  EXPECT_EQ(call("headset_stop", "{}"), (Outcome{true, "null"}));
  EXPECT_EQ(call("headset_start", "{}"),
            (Outcome{false, R"("invalid args `deviceId` for command `headset_start`: command headset_start missing required key deviceId")"}));
}

// An indication is accepted as an array of four booleans in the order isRinging, isOffHook,
// isMuted, isOnHold, or as an object with those fields. Every refused form leaves both the version
// counter and the desired indication as the first call set them: ringing and on hold.
TEST_F(Headsets, AnIndicationIsReadAsObjectOrArrayAndABadOneChangesNothing) {
  const std::string prefix = "invalid args `indication` for command `headset_set_indication`: ";
  EXPECT_EQ(call("headset_set_indication", R"({"indication":[true,false,false,true]})"), (Outcome{true, "null"}));
  const std::uint64_t version = INDICATION_VERSION.load();
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"indication":[true,false,false]})", "invalid length 3, expected struct HeadsetIndication with 4 elements"},
      {R"({"indication":[true,false,false,false,true]})", "invalid length 5, expected fewer elements in array"},
      {R"({"indication":[true,1,false,false]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"indication":{"isRinging":true,"isOffHook":false,"isMuted":false}})", "missing field `isOnHold`"},
      {R"({"indication":{}})", "missing field `isRinging`"},
      {R"({"indication":null})", "invalid type: null, expected struct HeadsetIndication"},
  };
  for (const auto& [args, message] : refused) {
    SCOPED_TRACE(args);
    EXPECT_EQ(call("headset_set_indication", args), (Outcome{false, json::write_compact(json::Value(prefix + message))}));
  }
  EXPECT_EQ(call("headset_set_indication", "{}"),
            (Outcome{false, R"("invalid args `indication` for command `headset_set_indication`: command headset_set_indication missing required key indication")"}));
  EXPECT_EQ(INDICATION_VERSION.load(), version);
  EXPECT_EQ(*DESIRED_INDICATION.lock(), (HeadsetIndication{.isRinging = true, .isOnHold = true}));
}

// The start-up sweep gives back the keys of each headset model once.
TEST_F(Headsets, TheStartupSweepLiftsEachHeadsetModelOnce) {
  const auto d = hex(testing::kTypicalHeadset);
  fake->plug(entry("/dev/hidraw1", U"a"), d);
  fake->plug(entry("/dev/hidraw2", U"a"), d);  // a second interface of the same model
  fake->plug(entry("/dev/hidraw3", U"v0", 0x0B, 0x05, 0), d);
  fake->plug(entry("/dev/hidraw4", U"kbd", 0x01, 0x06, 0x4321), d);
  clear_stale_event_system_suppression();
  EXPECT_EQ(tool_runs(), std::vector<std::string>{kLift});
}

}  // namespace
}  // namespace selka::headset_hid
