/*
 * Exercises the support update commands (info, prepare, apply, cancel) through the command layer
 * and directly. The first test checks which updater config entries allow updating. The
 * state-machine test replays a table of stories: SupportUpdateTest::run builds a fresh app with a
 * virtual clock and a scripted updater for each story, runs its steps in order, and checks the
 * shared globals (SUPPORT_UPDATE, SUPPORT_UPDATE_CANCELLED, SUPPORT_UPDATE_BUSY,
 * ACTIVE_CALL_SESSIONS) along the way. After every step the busy flag must match whether a held
 * preparation is still outstanding, and at the end a story either restarted and installed once or
 * did neither. The last test races a cancel against the end of a preparation of the same job.
 */
#include <gtest/gtest.h>

#include <future>

#include "cmds_support.hpp"

namespace selka::cmds_test {
namespace {

// Only a string pubkey that is not the placeholder counts; a non-string, missing or null pubkey, a
// non-object, unparsable text or an absent entry all report no update.
TEST(SupportUpdateInfoTest, OnlyAUsableKeyCanUpdate) {
  struct Case {
    std::optional<std::string> entry;
    bool can_update;
  };
  const std::vector<Case> cases = {
      {kUsableUpdaterEntry, true},
      {R"({"pubkey":"REPL"})", true},  // shorter than the placeholder prefix
      {R"({"pubkey":"REPLACE_WITH_RELEASE_KEY"})", false},
      {R"({"pubkey":""})", false},
      {R"({"pubkey":42})", false},
      {R"({"pubkey":null})", false},
      {R"({"endpoints":[]})", false},
      {"[]", false},
      {"not json", false},
      {std::nullopt, false},
  };
  // The entry text, or "(no entry)", is streamed so a failing row names itself.
  for (const auto& c : cases)
    EXPECT_EQ(app::support_update_info_of(config_with_updater(c.entry).get()).can_update, c.can_update)
        << c.entry.value_or("(no entry)");
  // A null config pointer must also report that no update is possible.
  EXPECT_FALSE(app::support_update_info_of(nullptr).can_update);
}

// ---- the job state machine, as one table of stories -------------------------------

enum class Op {
  Prepare,      // arg: job id; answer: the page's answer
  PrepareHeld,  // starts a preparation whose download waits; arg: job id
  FinishHeld,   // lets the held download end; answer: the held preparation's answer
  Apply,        // arg: job id
  Cancel,       // arg: job id
  Info,         // answer: support_update_info's answer
  Advance,      // arg: milliseconds on the virtual clock
  OpenSession,  // arg: kind
  // Empties ACTIVE_CALL_SESSIONS wholesale, whatever kinds were open.
  CloseSessions,
  Offer,        // arg: the version offered, "" for none
  FailInstall,  // arg: the error text of the next installation
  Poison,       // arg: "sessions", "cancelled" or "update"
  Prepared,     // arg: the job id held, or "-" for none
  Cancelled,    // arg: the recorded cancelled id, or "-" for none
};

// answer is compared as exact payload JSON text; ops that check nothing leave it empty.
struct Step {
  Op op;
  std::string arg;
  std::string answer = {};
};

// With restarts set, the story must end with exactly one restart op, one installation and no
// prepared update; without it, none of those may happen.
struct Story {
  std::string name;
  std::vector<Step> steps;
  std::optional<std::string> updater_entry = kUsableUpdaterEntry;
  bool restarts = false;
};

// In the first story the 128-character id is accepted and the 129-character one is refused,
// bracketing the id length limit.
const std::string kId128(128, 'j');
const std::string kId129(129, 'j');
const std::string kInvalid = json_text("Invalid update job or call active");
const std::string kExpired = json_text("Update expired or does not match");
const std::string kPoisoned = json_text("poisoned lock: another task failed inside");
// JSON text of the version the scripted updater offers by default in run.
const std::string kV = "\"2.1.0\"";

// Builds the {"jobId": id} argument that every prepare, apply and cancel call takes.
std::string job(std::string_view id) { return json::write_compact(json::Value{{"jobId", std::string(id)}}); }

// Built once as a function-local static and shared by every run.
const std::vector<Story>& stories() {
  // Worked timings: after 600999 ms a prepared update still reaches installation, while after
  // 601000 ms Apply answers kExpired and the job stays prepared. A chat-message session blocks
  // even preparation, a conference-invite session blocks Apply. With no update offered, Prepare
  // answers null and leaves the earlier prepared job in place. Cancelling an id that is not the
  // prepared one answers null and, where checked, records it as the cancelled id; cancelling the
  // prepared id discards it.
  static const std::vector<Story> all = {
      {"ids, sessions, other jobs",
       {{Op::Info, "", R"({"canUpdate":true})"},
        {Op::Prepare, kId129, kInvalid},
        {Op::OpenSession, "chat-message"},
        {Op::Prepare, "a", kInvalid},
        {Op::CloseSessions, ""},
        {Op::Prepare, kId128, kV},
        {Op::Prepared, kId128},
        {Op::Apply, "other", kExpired},
        {Op::OpenSession, "conference-invite"},
        {Op::Apply, kId128, json_text("Call active; update blocked")},
        {Op::CloseSessions, ""},
        {Op::Offer, ""},
        {Op::Prepare, "b", "null"},
        {Op::Prepared, kId128},
        {Op::Cancel, "b", "null"},
        {Op::Prepared, kId128},
        {Op::Cancelled, "b"},
        {Op::Cancel, kId128, "null"},
        {Op::Prepared, "-"},
        {Op::Apply, kId128, json_text("No prepared update")},
        {Op::Cancel, "never prepared", "null"},
        {Op::Cancelled, "never prepared"}}},
      {"busy, cancel during the download",
       {{Op::Cancel, "job", "null"},  // before the start: forgotten when it starts
        {Op::PrepareHeld, "job"},
        {Op::Cancelled, "-"},
        {Op::Prepare, "second", json_text("Update already running")},
        {Op::Cancel, "someone else", "null"},
        {Op::Cancel, "job", "null"},
        {Op::FinishHeld, "", json_text("Update cancelled")},
        {Op::Prepared, "-"},
        {Op::Cancelled, "job"},
        {Op::Prepare, "job", kV},  // a new preparation is accepted and not cancelled
        {Op::Prepared, "job"},
        {Op::PrepareHeld, "next"},
        {Op::Cancel, "job", "null"},  // discards the prepared one, not the running one
        {Op::Prepared, "-"},
        {Op::Cancel, "another", "null"},
        {Op::FinishHeld, "", kV},
        {Op::Prepared, "next"},
        {Op::Cancel, "next", "null"},
        {Op::Apply, "next", json_text("No prepared update")}}},
      {"600 s after a failed installation",
       {{Op::Prepare, "", kV},
        {Op::Advance, "600999"},
        {Op::FailInstall, "update installation failed: disk full"},
        {Op::Apply, "", json_text("update installation failed: disk full")},
        {Op::Prepared, ""},
        {Op::Apply, "", "null"}},
       kUsableUpdaterEntry,
       true},
      {"601 s",
       {{Op::Prepare, "j", kV},
        {Op::Advance, "601000"},
        {Op::Apply, "j", kExpired},
        {Op::Prepared, "j"},
        {Op::Offer, "2.2.0"},
        {Op::Prepare, "k", "\"2.2.0\""},  // replaces the old one whatever its id
        {Op::Prepared, "k"},
        {Op::Apply, "k", "null"}},
       kUsableUpdaterEntry,
       true},
      {"unavailable",
       {{Op::Info, "", R"({"canUpdate":false})"},
        {Op::Prepare, "a", json_text("Native updates unavailable or store-managed")},
        {Op::Prepared, "-"},
        {Op::Cancel, "a", "null"},
        {Op::Apply, "a", json_text("No prepared update")}},
       R"({"pubkey":"REPLACE_ME"})"},
      {"poisoned locks",
       {{Op::Poison, "sessions"},
        {Op::Prepare, "a", kV},  // the session list is read regardless here
        {Op::Apply, "a", kPoisoned},
        {Op::Prepared, "a"},
        {Op::Poison, "cancelled"},
        {Op::Prepare, "b", kPoisoned},
        {Op::Prepare, "b", kPoisoned},  // the busy flag was left again
        {Op::Cancel, "a", kPoisoned},
        {Op::Prepared, "a"}}},
      {"poisoned prepared update",
       {{Op::Prepare, "a", kV},
        {Op::Poison, "update"},
        {Op::Apply, "a", kPoisoned},
        {Op::Cancel, "a", kPoisoned},
        {Op::Cancelled, "a"},  // recorded before the prepared update was found poisoned
        {Op::Prepare, "b", kPoisoned},
        {Op::Cancelled, "-"}}},
  };
  return all;
}

// Uses the same "-" convention as the Prepared step for an empty value.
std::string show(const std::optional<std::string>& v) { return v ? *v : "-"; }

class SupportUpdateTest : public TempHome {
 protected:
  // Process-wide state is reset first so prepared jobs, cancel marks or sessions from the previous
  // story cannot leak in.
  void run(const Story& story) {
    SCOPED_TRACE(story.name);
    reset_process_state();
    AppOptions options;
    options.virtual_clock = true;
    options.config = config_with_updater(story.updater_entry);
    // Every story starts with 2.1.0 on offer, which is why successful prepares answer kV.
    options.updater->available = "2.1.0";
    CmdsApp app(options);
    ASSERT_TRUE(app.ready());
    auto& script = app.updater();
    // Valid only between PrepareHeld and FinishHeld; get() invalidates it, and the busy check
    // after each step relies on that.
    std::future<backends::headless::CallOutcome> held;
    for (std::size_t i = 0; i < story.steps.size(); ++i) {
      const Step& s = story.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      switch (s.op) {
        case Op::Prepare:
          EXPECT_EQ(app.call("support_prepare_update", job(s.arg)).payload_json, s.answer);
          break;
        case Op::PrepareHeld: {
          int started = 0;
          {
            std::lock_guard lock(script.m);
            script.hold_downloads = true;
            started = script.downloads_started;
          }
          // Runs on another thread because the call blocks while downloads are held; each
          // PrepareHeld needs a later FinishHeld, since the std::async future waits for the call
          // when destroyed.
          held = std::async(std::launch::async, [&app, id = s.arg] { return app.call("support_prepare_update", job(id)); });
          // Once its download has started, the preparation counts as running, so the following
          // steps see it busy.
          ASSERT_TRUE(script.wait_for([&](auto& sc) { return sc.downloads_started == started + 1; }));
          break;
        }
        case Op::FinishHeld:
          // Release must come before get(), or get() would wait on a download that never ends.
          script.release_downloads();
          EXPECT_EQ(held.get().payload_json, s.answer);
          break;
        case Op::Apply:
          EXPECT_EQ(app.call("support_apply_update", job(s.arg)).payload_json, s.answer);
          break;
        case Op::Cancel:
          EXPECT_EQ(app.call("support_cancel_update", job(s.arg)).payload_json, s.answer);
          break;
        case Op::Info:
          EXPECT_EQ(app.call("support_update_info").payload_json, s.answer);
          break;
        case Op::Advance:
          // The argument is parsed as whole milliseconds; a refused advance stops the story.
          ASSERT_TRUE(app.backend.advance(std::chrono::milliseconds(std::stoll(s.arg))));
          break;
        case Op::OpenSession:
          open_session("s-" + s.arg, s.arg);
          break;
        case Op::CloseSessions:
          *windows::ACTIVE_CALL_SESSIONS.lock() = {};
          break;
        case Op::Offer: {
          std::lock_guard lock(script.m);
          // An empty argument withdraws the offer, so a later Prepare answers null.
          script.available = s.arg.empty() ? std::nullopt : std::optional<std::string>(s.arg);
          break;
        }
        case Op::FailInstall: {
          std::lock_guard lock(script.m);
          script.install_results.push_back(s.arg);
          break;
        }
        case Op::Poison:
          // Each name poisons one global; an unknown name poisons nothing.
          if (s.arg == "sessions") windows::ACTIVE_CALL_SESSIONS.poison();
          if (s.arg == "cancelled") app::SUPPORT_UPDATE_CANCELLED.poison();
          if (s.arg == "update") app::SUPPORT_UPDATE.poison();
          break;
        case Op::Prepared: {
          auto prepared = app::SUPPORT_UPDATE.lock();
          // The lock is held while the prepared job's id is compared, with "-" standing for none.
          EXPECT_EQ(*prepared ? (*prepared)->job_id : "-", s.arg);
          break;
        }
        case Op::Cancelled:
          EXPECT_EQ(show(*app::SUPPORT_UPDATE_CANCELLED.lock()), s.arg);
          break;
      }
      // Synchronous calls have returned by now, so even on poisoned paths they must have cleared
      // the busy flag.
      EXPECT_EQ(app::SUPPORT_UPDATE_BUSY.load(), held.valid()) << "busy only while a preparation runs";
    }
    // Installation and restart finish after Apply returns, hence waiting before counting.
    if (story.restarts) {
      app.wait_finished();
      EXPECT_EQ(app.take_ops("restart").size(), 1u);
      EXPECT_EQ(app::SUPPORT_UPDATE.lock()->has_value(), false);
      EXPECT_EQ(script.installed.size(), 1u);
    } else {
      EXPECT_TRUE(app.take_ops("restart").empty());
      EXPECT_TRUE(script.installed.empty());
    }
  }
};

TEST_F(SupportUpdateTest, JobStateMachine) {
  // Stories run in table order inside one test, each with its own app.
  for (const auto& story : stories()) run(story);
}

// A cancel racing with the end of a preparation of the same job: either the
// preparation reports the cancel, or the cancel finds and discards what was
// stored. A cancelled job is never left prepared.
TEST_F(SupportUpdateTest, CancelRacingTheStoreIsNeverLost) {
  AppOptions options;
  CmdsApp app(options);
  ASSERT_TRUE(app.ready());
  auto& script = app.updater();
  // No virtual clock here: the race runs on real threads.
  script.available = "2.1.0";
  // Odd rounds yield before cancelling to vary the interleaving across 100 rounds.
  for (int round = 0; round < 100; ++round) {
    std::promise<void> downloaded;
    auto downloaded_future = downloaded.get_future();
    {
      std::lock_guard lock(script.m);
      // Fires inside the download, letting the cancel go only once the preparation is under way.
      script.during_download = [&downloaded] { downloaded.set_value(); };
    }
    auto prepare = std::async(std::launch::async, [&] { return app::support_prepare_update(app.handle(), "job"); });
    downloaded_future.wait();
    if (round % 2) std::this_thread::yield();
    // Called directly rather than through app.call, and concurrently with the preparation.
    auto cancel = app::support_cancel_update("job");
    auto prepared = prepare.get();
    ASSERT_TRUE(cancel);
    // The preparation lost the race if it failed with exactly the cancel text.
    const bool reported = !prepared && prepared.error() == "Update cancelled";
    const bool stored = app::SUPPORT_UPDATE.lock()->has_value();
    // Whichever side wins, the cancelled job must not remain stored.
    ASSERT_FALSE(stored) << "round " << round << (reported ? " (reported)" : " (prepared)");
    // If not reported, the preparation succeeded and the cancel must have discarded what it
    // stored.
    ASSERT_TRUE(reported || prepared) << prepared.error();
  }
}

}  // namespace
}  // namespace selka::cmds_test
