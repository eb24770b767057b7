// The hand-over of opened items and the two races the module closes: an
// item opened while the page takes the stored one is never lost, and a
// clean marker written late never hides a pending wipe. The stress tests run
// the racing sides on threads of their own many times over.
#include <gtest/gtest.h>

#include <thread>

#include "platform/facilities.hpp"
#include "spotlight_app.hpp"

namespace selka::spotlight {
namespace {

using Texts = std::vector<std::string>;

class SpotlightOpen : public SpotlightApp {
 protected:
  void SetUp() override {
    SpotlightApp::SetUp();
    start();
  }
};

// Through the desktop's search as the program composes it: the choice goes
// to the main thread, which brings "main" forward and hands the item over.
TEST_F(SpotlightOpen, BeforeThePageAsksTheLatestItemWaitsOnceThenEventsFlow) {
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok null");
  reset_open_state();
  index_->open("first");
  index_->open("second");
  EXPECT_EQ(opened_events(), Texts{});
  (void)app_->take_ops("present");
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok \"second\"");
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok null");
  index_->open("third");
  EXPECT_EQ(opened_events(), Texts{R"(main {"identifier":"third"})"});
  EXPECT_FALSE(app_->take_ops("present").empty());
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok null");
}

TEST_F(SpotlightOpen, APoisonedSlotDropsWhatArrivesAndKeepsWhatItHolds) {
  on_main([](shell::ShellHandle app) { deliver_open(app, "kept"); });
  PENDING_OPEN.poison();
  on_main([](shell::ShellHandle app) { deliver_open(app, "dropped"); });
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok null");
  PENDING_OPEN.clear_poison();
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok \"kept\"");
  // Ready now: a poisoned slot does not stop the event.
  PENDING_OPEN.poison();
  on_main([](shell::ShellHandle app) { deliver_open(app, "sent"); });
  EXPECT_EQ(opened_events(), Texts{R"(main {"identifier":"sent"})"});
}

// One side opens items one after another while the page makes its first
// take. Every item from the taken one on must reach the page: the taken one
// by the answer, each later one as an event, and none may land in the slot
// after the take, where no one would ask for it again.
TEST_F(SpotlightOpen, StressAnItemOpenedDuringTheFirstTakeIsNeverLost) {
  constexpr int kRounds = 300;
  constexpr int kItems = 8;
  auto app = app_->handle();
  for (int round = 0; round < kRounds; ++round) {
    reset_open_state();
    std::optional<std::string> taken;
    std::thread opener([&] {
      for (int i = 0; i < kItems; ++i) deliver_open(app, std::to_string(i));
    });
    std::thread page([&] { taken = spotlight_take_pending_open(); });
    opener.join();
    page.join();
    ASSERT_EQ(spotlight_take_pending_open(), std::nullopt) << "an item landed after the take, round " << round;
    Texts sent;
    for (const auto& e : opened_events()) sent.push_back(e);
    // The events are the items after the taken one (or all of them), in order.
    const int first_sent = taken ? std::stoi(*taken) + 1 : 0;
    Texts expected;
    for (int i = first_sent; i < kItems; ++i) expected.push_back("main {\"identifier\":\"" + std::to_string(i) + "\"}");
    ASSERT_EQ(sent, expected) << "round " << round;
  }
}

// An accepted index call and a full wipe race; the index completes on its
// own thread. Whatever the interleaving, a failed wipe leaves the marker
// pending (a late clean write of the index call never hides it), and after
// a successful one every item left is accounted for by a clean marker.
TEST_F(SpotlightOpen, StressAWipeRacingAnIndexCallIsNeverForgotten) {
  // Every marker write reaches the disk, so the rounds are few but each
  // one races afresh.
  for (bool wipe_succeeds : {false, true}) {
    const int rounds = wipe_succeeds ? 30 : 80;
    for (int round = 0; round < rounds; ++round) {
      auto index = std::make_shared<si::SimulatedIndex>();
      use_index(index);
      std::filesystem::remove(marker_path());
      if (!wipe_succeeds) {
        // Also for the wipe a refused index call starts.
        index->fail_next(si::Operation::DeleteAll, "busy");
        index->fail_next(si::Operation::DeleteAll, "busy");
      }
      std::thread page([] { (void)spotlight_index({SpotlightItem{"1", "K", "t", std::nullopt, {}, {}}}); });
      std::thread wiper([] { platform::clear_all(); });
      page.join();
      wiper.join();
      index->settle();
      index->settle();
      if (wipe_succeeds) {
        // Gone with the wipe, or accepted once the wipe had been confirmed
        // and recorded clean: never an item the marker does not account for.
        if (marker()) {
          ASSERT_EQ(marker(), marker_for(kBase, false)) << "round " << round;
          ASSERT_EQ(index->items().size(), 1u) << "round " << round;
        } else {
          ASSERT_EQ(index->items(), std::vector<si::Item>{}) << "round " << round;
        }
      } else {
        ASSERT_EQ(marker(), marker_for(kBase, true)) << "round " << round;
      }
    }
  }
  use_index(index_);
}

}  // namespace
}  // namespace selka::spotlight
