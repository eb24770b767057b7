// Popup placement: the arithmetic over monitors and rectangles, and the four
// functions on the headless shell (what they ask, what they send, and what
// they do when the shell has no answer).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "backends/headless/headless.hpp"
#include "support/headless_app.hpp"
#include "windows/placement.hpp"

namespace selka::windows {
namespace {

using placement::Point;
using shell::Monitor;
using shell::PhysicalPosition;
using shell::Rect;

// These are the 32-bit bounds that trunc and to_shell saturate to, and the largest unsigned
// length, used to push sums and products of coordinates beyond 32 bits.
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The frame defaults to the work area, so only a monitor given its own frame has a strip, such as
// a menu bar, that lies in the frame but off the work area.
Monitor monitor(std::string name, Rect work_area, double scale = 1.0, std::optional<Rect> frame = std::nullopt) {
  Monitor m;
  m.name = std::move(name);
  m.work_area = work_area;
  m.frame = frame.value_or(work_area);
  m.scale_factor = scale;
  return m;
}

// The worked examples' monitor: scale 2, work area at (0, 48), 2000 x 1200.
Monitor retina(double scale = 2.0) { return monitor("RETINA", {{0, 48}, {2000, 1200}}, scale, Rect{{0, 0}, {2000, 1248}}); }

std::string text(const PhysicalPosition& p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// trunc drops the fraction toward zero, maps NaN to 0 and saturates anything beyond the 32-bit
// range, infinities included, to the nearest bound, although it returns a 64-bit value.
TEST(Placement, TruncationIsDefinedForEveryDouble) {
  struct Case {
    double in;
    std::int64_t want;
  } cases[] = {{1.9, 1},        {-1.9, -1},        {0.0, 0},          {kNaN, 0},
               {kInf, kMax32},  {-kInf, kMin32},   {3e9, kMax32},     {-3e9, kMin32},
               {2147483647.5, kMax32}, {-2147483648.0, kMin32}, {1e300, kMax32}};
  for (const auto& c : cases) EXPECT_EQ(placement::trunc(c.in), c.want) << c.in;
  // usable_scale replaces zero, negative, NaN and infinite scales with 1 and passes a usable one
  // such as 1.5 through unchanged.
  for (double bad : {0.0, -2.0, kNaN, kInf, -kInf}) EXPECT_EQ(placement::usable_scale(bad), 1.0) << bad;
  EXPECT_EQ(placement::usable_scale(1.5), 1.5);
  // to_shell saturates each 64-bit coordinate on its own: 2^40 becomes the largest int32 and -2^40
  // the smallest.
  EXPECT_EQ(text(placement::to_shell({std::int64_t{1} << 40, -(std::int64_t{1} << 40)})), "2147483647,-2147483648");
}

// The primary is asked only when main's answer is not a monitor: no window, a failed query and an
// answer of no monitor all fall through to it, and when the primary also yields nothing there is
// no target.
TEST(Placement, TargetMonitorIsMainsElseThePrimary) {
  const Monitor left = monitor("LEFT", {{0, 0}, {1920, 1080}});
  const Monitor right = monitor("RIGHT", {{1920, 0}, {1920, 1080}});
  using Answer = placement::MonitorAnswer;
  // A failed answer, which differs from a successful answer that names no monitor.
  const Answer failed = fail("no answer");
  struct Case {
    const char* what;
    std::optional<Answer> of_main;  // nothing: no window "main"
    Answer primary;
    std::optional<std::string> want;
    bool asks_primary;
  } cases[] = {
      {"main on a monitor", Answer(std::optional(right)), Answer(std::optional(left)), "RIGHT", false},
      {"no main", std::nullopt, Answer(std::optional(left)), "LEFT", true},
      {"main's query fails", failed, Answer(std::optional(left)), "LEFT", true},
      {"main on no monitor", Answer(std::optional<Monitor>{}), Answer(std::optional(left)), "LEFT", true},
      {"primary fails too", failed, failed, std::nullopt, true},
      {"no monitor at all", std::nullopt, Answer(std::optional<Monitor>{}), std::nullopt, true},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // The primary comes from a callable, so asked records whether pick_target_monitor needed it at
    // all.
    auto got = placement::pick_target_monitor(c.of_main, [&] {
      asked = true;
      return c.primary;
    });
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.want) << c.what;
    EXPECT_EQ(asked, c.asks_primary) << c.what;
  }
}

// Worked numbers on retina at scale 2: the 272 x 352 popup is 544 x 704 physical, the icon's
// middle is 1500 + 22 = 1522, and that minus half the width, 272, gives x 1250; y is the icon's
// bottom, 48, plus a margin of 8 logical (16 physical), giving 64. At scale 1.1 half the width
// truncates to 149 and the margin to 8, giving 1373,56.
TEST(Placement, NearTrayCentresUnderTheIconInsideTheWorkArea) {
  const Rect icon{{1500, 0}, {44, 48}};
  // Its corner sits near the int32 limit and its size is the largest unsigned, so its right and
  // bottom edges lie beyond 32 bits; both huge cases expect its top-left corner plus the 8-unit
  // margin, 2147483555.
  const Monitor huge_area = monitor("FAR", {{kMax32 - 100, kMax32 - 100}, {kMaxU32, kMaxU32}});
  struct Case {
    const char* what;
    Rect icon;
    Monitor monitor;
    double width, height;
    std::string want;
  } cases[] = {
      {"under the icon", icon, retina(), 272, 352, "1250,64"},
      {"near the right edge", {{1980, 0}, {44, 48}}, retina(), 272, 352, "1440,64"},
      {"no room under: over the icon", {{1500, 1200}, {44, 48}}, retina(), 272, 352, "1250,480"},
      {"taller than the work area: m under its top", icon, retina(), 272, 700, "1250,64"},
      {"taller, icon at the bottom", {{1500, 1200}, {44, 48}}, retina(), 272, 700, "1250,64"},
      {"work area narrower than the popup", icon, monitor("NARROW", {{0, 48}, {400, 1200}}, 2.0), 272, 352, "16,64"},
      {"scale 1.1", icon, retina(1.1), 272, 352, "1373,56"},
      {"scale 0 counts as 1", icon, retina(0.0), 272, 352, "1386,56"},
      {"scale NaN counts as 1", icon, retina(kNaN), 272, 352, "1386,56"},
      {"NaN size is 0", icon, retina(), kNaN, kNaN, "1522,64"},
      {"infinite height", icon, retina(), 272, kInf, "1250,64"},
      // Every length saturates; the bounds then lie beyond 32 bits and the
      // position is saturated as it is sent.
      {"scale 1e12", icon, retina(1e12), 272, 352, "2147483647,2147483647"},
      {"huge coordinates", {{kMax32 - 10, kMax32 - 10}, {kMaxU32, kMaxU32}}, huge_area, 272, 352,
       "2147483555,2147483555"},
      {"huge icon under a huge area", {{kMin32, kMin32}, {kMaxU32, 10}}, huge_area, 272, 352,
       "2147483555,2147483555"},
  };
  // Near the right edge, x stops at the work area's right edge less 16 less 544, 1440. With no
  // room below, y goes above the icon, 1200 - 16 - 704 = 480. A popup taller than the work area
  // keeps its top plus the margin, 64, and a work area narrower than the popup keeps its left edge
  // plus the margin, 16.
  for (const auto& c : cases)
    EXPECT_EQ(text(placement::to_shell(placement::near_tray(c.icon, c.monitor, c.width, c.height))), c.want)
        << c.what;
}

// call_popup_size picks a size by exact, case-sensitive kind and falls back to 320 x 200. The
// position keeps 72 logical units from the work area's right and 104 from its bottom, scaled and
// truncated: on retina that is 2000 - 640 - 144 = 1216 and 1248 - 400 - 208 = 640, and at NaN
// scale it is 2000 - 320 - 72 = 1608.
TEST(Placement, CallPopupSizeByKindAndPlaceAtTheBottomRight) {
  struct Case {
    const char* what;
    std::string kind;
    Monitor monitor;
    double width, height;
    std::string want;
  } cases[] = {
      {"incoming", "incoming", retina(), 320, 200, "1216,640"},
      {"chat message", "chat-message", retina(), 340, 130, "1176,780"},
      {"conference invite", "conference-invite", retina(), 400, 320, "1056,400"},
      {"microphone prompt", "microphone-prompt", retina(), 360, 158, "1136,724"},
      {"kinds are exact texts", "Chat-message", retina(), 320, 200, "1216,640"},
      {"any other kind", "", retina(), 320, 200, "1216,640"},
      // trunc(26.4) + trunc(52.8) = 78 from the right edge, not trunc(79.2).
      {"scale 1.1", "incoming", monitor("HD", {{0, 0}, {1920, 1040}}, 1.1), 320, 200, "1490,706"},
      {"work area narrower and lower than the popup", "incoming", monitor("TINY", {{100, 20}, {300, 250}}), 320, 200,
       "100,20"},
      {"scale NaN counts as 1", "incoming", retina(kNaN), 320, 200, "1608,944"},
      {"scale 1e12", "incoming", retina(1e12), 320, 200, "0,48"},
      {"huge coordinates", "incoming", monitor("FAR", {{kMax32 - 10, kMax32 - 10}, {kMaxU32, kMaxU32}}), 320, 200,
       "2147483647,2147483647"},
  };
  for (const auto& c : cases) {
    const auto size = placement::call_popup_size(c.kind);
    EXPECT_EQ(size.width, c.width) << c.what;
    EXPECT_EQ(size.height, c.height) << c.what;
    // A work area smaller than the popup puts it at the area's top-left, 100,20 on TINY, and at
    // scale 1e12 the saturated lengths leave it at retina's top-left, 0,48.
    EXPECT_EQ(text(placement::to_shell(placement::call_popup_position(c.monitor, size))), c.want) << c.what;
  }
}

// clamp_to_work_areas answers nothing when the window needs no move, because it is already inside
// one work area or the union of two, or when there is no monitor. Otherwise it picks the area the
// window overlaps most, the first listed on a tie, or the first monitor when it overlaps none, and
// pulls the window inside.
TEST(Placement, ClampPullsAWindowBackIntoAWorkArea) {
  const Monitor single = monitor("ONE", {{0, 48}, {1920, 1032}}, 1.0, Rect{{0, 0}, {1920, 1080}});
  const Monitor left = monitor("LEFT", {{0, 0}, {1920, 1080}});
  const Monitor right = monitor("RIGHT", {{1920, 0}, {1920, 1080}});
  const Monitor short_right = monitor("SHORT", {{1920, 0}, {1280, 720}});
  const Monitor all = monitor("ALL", {{kMin32, kMin32}, {kMaxU32, kMaxU32}});
  struct Case {
    const char* what;
    PhysicalPosition at;
    shell::PhysicalSize size;
    std::vector<Monitor> monitors;
    std::optional<std::string> want;  // nothing: it stays
  } cases[] = {
      {"over the menu bar", {100, 10}, {560, 760}, {single}, "100,48"},
      {"wholly inside", {100, 100}, {560, 760}, {single}, std::nullopt},
      {"half beyond the right display's edge", {3700, 100}, {400, 300}, {left, right}, "3440,100"},
      {"across two displays, inside both", {1800, 100}, {400, 300}, {left, right}, std::nullopt},
      {"over the gap beside a shorter display", {1900, 500}, {400, 300}, {left, short_right}, "1920,420"},
      {"equal overlaps: the first listed", {1720, 900}, {400, 300}, {left, right}, "1520,780"},
      {"on no work area: the first monitor", {-5000, -5000}, {400, 300}, {right, left}, "1920,0"},
      {"wider than the work area and already at its edge", {0, 100}, {2500, 300}, {left}, std::nullopt},
      {"wider than the work area", {300, 100}, {2500, 300}, {left}, "0,100"},
      {"no monitor", {100, 10}, {560, 760}, {}, std::nullopt},
      {"zero size", {-5000, 10}, {0, 0}, {left}, std::nullopt},
      // Overlap products near 2^64: they must not wrap.
      {"huge window on a huge work area", {kMin32, kMin32}, {kMaxU32, kMaxU32}, {all}, std::nullopt},
      {"huge window one pixel off", {kMin32 + 1, kMin32}, {kMaxU32, kMaxU32}, {all}, "-2147483648,-2147483648"},
      {"huge coordinates beyond every area", {kMax32, kMax32}, {kMaxU32, kMaxU32}, {left}, "0,0"},
  };
  // Worked numbers: at 1900,500 the 400 x 300 window covers 20 x 300 of LEFT but 380 x 220 of
  // SHORT, so it moves into SHORT, whose bottom of 720 less 300 gives y 420. A window wider than
  // its area is put at the area's left edge and stays if it is already there, and a window of zero
  // size stays wherever it is.
  for (const auto& c : cases) {
    auto got = placement::clamp_to_work_areas(c.at, c.size, c.monitors);
    EXPECT_EQ(got ? std::optional(text(placement::to_shell(*got))) : std::nullopt, c.want) << c.what;
  }
}

// ---- on the headless shell ------------------------------------------------------

class PlacementShell : public ::testing::Test {
 protected:
  // With one retina monitor, the log is emptied so that requests() sees only what each test then
  // asks for.
  void SetUp() override {
    backends::headless::Options options;
    options.monitors = {retina()};
    app_ = std::make_unique<testing::HeadlessApp>(std::move(options));
    ASSERT_TRUE(app_->start(testing::minimal_definition()));
    main_ = *app_->handle().get_window("main");
    app_->backend.take_log();
  }

  // The placement requests since the last look: "size W,H" (logical) and
  // the physical positions "X,Y", in order.
  std::vector<std::string> requests() {
    // Only set_physical_position and set_size entries are kept, so each case's expected list is
    // exactly the moves and resizes it sent.
    std::vector<std::string> out;
    for (const auto& e : app_->backend.take_log()) {
      const std::string op = e.value("op", std::string());
      if (op == "set_physical_position")
        out.push_back(std::to_string(e.at("x").get<std::int64_t>()) + "," +
                      std::to_string(e.at("y").get<std::int64_t>()));
      else if (op == "set_size")
        out.push_back(fmt::format("size {},{}", e.at("width").get<double>(), e.at("height").get<double>()));
    }
    return out;
  }

  std::unique_ptr<testing::HeadlessApp> app_;
  shell::ShellWindow main_;
};

// The cases share one app and run in order, each arrange building on the state the previous case
// left, so the icon set in the failing case is still there when the last case only clears the
// injected failure.
TEST_F(PlacementShell, NearTrayPlacesOnlyWithAnIconARectangleAndAMonitor) {
  auto app = app_->handle();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    bool placed;
  } cases[] = {
      {"no icon", [] {}, false},
      {"an icon without a rectangle", [&] { app_->backend.set_tray_icon("selka-main", std::nullopt); }, false},
      {"another icon only", [&] {
         app_->backend.remove_tray_icon("selka-main");
         app_->backend.set_tray_icon("other", Rect{{1500, 0}, {44, 48}});
       }, false},
      {"its middle on no monitor", [&] { app_->backend.set_tray_icon("selka-main", Rect{{5000, 0}, {44, 48}}); },
       false},
      {"the monitor query fails", [&] {
         app_->backend.set_tray_icon("selka-main", Rect{{1500, 0}, {44, 48}});
         app_->backend.inject_failure("monitor_from_point", "", "no display");
       }, false},
      // The icon lies in the menu bar, outside the work area but in the frame.
      {"placed", [&] { app_->backend.inject_failure("monitor_from_point", "", std::nullopt); }, true},
  };
  for (const auto& c : cases) {
    c.arrange();
    // A placement needs an icon with the id selka-main, its rectangle, and a monitor at the
    // rectangle's middle; any lack returns false and sends no move, and the placed case sends the
    // same 1250,64 as the pure arithmetic.
    EXPECT_EQ(position_popup_near_tray(app, main_, 272, 352), c.placed) << c.what;
    EXPECT_EQ(requests(), c.placed ? std::vector<std::string>{"1250,64"} : std::vector<std::string>{}) << c.what;
  }
}

// Main's middle at 2420,300 lies on SECOND, whose scale is 1, so the incoming popup goes to 2000 +
// 1920 - 320 - 72 = 3528 and 1040 - 200 - 104 = 736. With main's query failing, the primary RETINA
// gives 1216,640 instead.
TEST_F(PlacementShell, TargetMonitorAndCallPopupFollowTheShellsAnswers) {
  auto app = app_->handle();
  const Monitor second = monitor("SECOND", {{2000, 0}, {1920, 1040}});
  app_->backend.set_monitors({retina(), second});
  ASSERT_TRUE(main_.set_physical_size({640, 400}));  // the call popup's size: its middle stays on SECOND
  ASSERT_TRUE(main_.set_physical_position({2100, 100}));
  app_->backend.take_log();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> monitor;
    std::vector<std::string> sent;
  } cases[] = {
      {"main's monitor", [] {}, "SECOND", {"size 320,200", "3528,736"}},
      {"main's query fails: the primary", [&] { app_->backend.inject_failure("current_monitor", "main", "gone"); },
       "RETINA", {"size 320,200", "1216,640"}},
      {"both fail: sized, not moved", [&] { app_->backend.inject_failure("primary_monitor", "", "gone"); },
       std::nullopt, {"size 320,200"}},
      {"no monitor at all", [&] {
         app_->backend.inject_failure("current_monitor", "main", std::nullopt);
         app_->backend.inject_failure("primary_monitor", "", std::nullopt);
         app_->backend.set_monitors({});
       }, std::nullopt, {"size 320,200"}},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto got = target_monitor(app);
    EXPECT_EQ(got ? std::optional(got->name) : std::nullopt, c.monitor) << c.what;
    // The popup is resized to its kind's size in every case, but it is moved only when a target
    // monitor was found.
    position_call_popup(app, main_, "incoming");
    EXPECT_EQ(requests(), c.sent) << c.what;
  }
}

// The 560 x 760 outer size at 100,10 reaches into the menu bar above retina's work area, so one
// move to 100,48 is sent. A failed size query, a failed monitor query or no monitor sends nothing,
// and the cases run in order on shared state.
TEST_F(PlacementShell, ClampAsksForTheOuterSizeAndTheMonitorsAndSendsOneMove) {
  auto app = app_->handle();
  ASSERT_TRUE(main_.set_physical_size({560, 760}));
  app_->backend.take_log();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> sent;
  } cases[] = {
      {"over the menu bar", [] {}, {"100,48"}},
      {"the size query fails", [&] { app_->backend.inject_failure("outer_size", "main", "gone"); }, {}},
      {"the monitor list fails", [&] {
         app_->backend.inject_failure("outer_size", "main", std::nullopt);
         app_->backend.inject_failure("available_monitors", "", "gone");
       }, {}},
      {"no monitor", [&] {
         app_->backend.inject_failure("available_monitors", "", std::nullopt);
         app_->backend.set_monitors({});
       }, {}},
  };
  for (const auto& c : cases) {
    c.arrange();
    clamp_window_to_screen(app, main_, {100, 10});
    EXPECT_EQ(requests(), c.sent) << c.what;
  }
}

// The query_ forms separate a failed query, which carries its error text, from a successful one
// that finds no monitor; monitors() gives an empty list in both cases.
TEST_F(PlacementShell, MonitorQueriesReportFailureApartFromNoMonitor) {
  auto app = app_->handle();
  ASSERT_TRUE(app->query_monitors());
  EXPECT_EQ(app->query_monitors()->size(), 1u);
  // The menu bar's strip is in the frame, off the work area.
  auto at_bar = app->query_monitor_from_point(10.5, 0);
  ASSERT_TRUE(at_bar && *at_bar);
  EXPECT_EQ((*at_bar)->name, "RETINA");
  // The frame spans x from 0 up to, but not including, 2000, so 2000.0 and -0.5 are off it, as is
  // a NaN coordinate; each answer succeeds but holds no monitor.
  for (auto [x, y] : {std::pair{2000.0, 10.0}, {-0.5, 10.0}, {kNaN, 10.0}}) {
    auto off = app->query_monitor_from_point(x, y);
    ASSERT_TRUE(off) << x;
    EXPECT_FALSE(*off) << x;
  }
  app_->backend.set_monitors({});
  EXPECT_TRUE(app->query_monitors() && app->query_monitors()->empty());
  EXPECT_TRUE(app->query_primary_monitor() && !*app->query_primary_monitor());
  EXPECT_FALSE(app->primary_monitor());
  // A window still opens and answers without any monitor.
  shell::WindowSettings settings;
  settings.label = "search-popup";
  settings.centered = true;
  auto popup = app->create_window(settings);
  ASSERT_TRUE(popup);
  EXPECT_TRUE(popup->current_monitor() && !*popup->current_monitor());
  // The centering request succeeds even with nothing to centre on.
  EXPECT_TRUE(popup->center());
  app_->backend.inject_failure("available_monitors", "", "display gone");
  app_->backend.inject_failure("primary_monitor", "", "display gone");
  EXPECT_EQ(app->query_monitors().error(), "display gone");
  EXPECT_EQ(app->query_primary_monitor().error(), "display gone");
  EXPECT_TRUE(app->monitors().empty());
}

}  // namespace
}  // namespace selka::windows
