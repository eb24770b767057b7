// Fitting a stored rectangle into a monitor's work area.
#include <gtest/gtest.h>

#include <limits>

#include "windows/main_window_geometry.hpp"

namespace selka::windows {
namespace {

shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale = 1.0,
                       std::uint32_t top_bar = 0) {
  shell::Monitor m;
  m.frame = {{x, y}, {w, h}};
  m.work_area = {{x, y + static_cast<std::int32_t>(top_bar)}, {w, h - top_bar}};
  m.scale_factor = scale;
  return m;
}

TEST(GeometryFit, PlacesTheRectangleOnTheMonitorItOverlapsMost) {
  const auto left = monitor(0, 0, 1440, 900);
  const auto right = monitor(1440, 0, 1920, 1080);
  const auto hidpi = monitor(0, 0, 2880, 1800, 2.0, 50);  // 1440 x 875 logical from y 25
  struct Case {
    const char* what;
    Geometry stored;
    std::vector<shell::Monitor> monitors;
    Geometry want;
  };
  const Case cases[] = {
      {"fits as stored", {1200, 800, 100, 80}, {left}, {1200, 800, 100, 80}},
      {"too small grows to 750", {500, 500, 10, 10}, {left}, {750, 750, 10, 10}},
      {"work area narrower than 750", {500, 900, 0, 0}, {monitor(0, 0, 700, 1000)}, {700, 900, 0, 0}},
      {"too large is cut and pushed in", {3000, 2000, -50, -50}, {left}, {1440, 900, 0, 0}},
      {"hanging off the right edge is pushed back", {1000, 800, 1000, 50}, {left}, {1000, 800, 440, 50}},
      {"straddling goes to the larger overlap", {1000, 800, 1000, 0}, {left, right}, {1000, 800, 1440, 0}},
      {"an equal overlap keeps the first listed", {1000, 800, 940, 0}, {left, right}, {1000, 800, 440, 0}},
      {"scaled work area in logical units", {1000, 800, 600, 0}, {hidpi}, {1000, 800, 440, 25}},
  };
  for (const auto& c : cases) {
    auto got = fit_to_monitors(c.stored, c.monitors, std::nullopt, std::nullopt);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(GeometryFit, OffScreenFallsBackToCurrentThenPrimaryMonitor) {
  const auto connected = monitor(0, 0, 1920, 1080);
  const auto other = monitor(-1280, 0, 1280, 1024);
  const Geometry gone{1000, 800, 5000, 3000};  // a monitor no longer attached
  auto on_current = fit_to_monitors(gone, {connected, other}, other, connected);
  ASSERT_TRUE(on_current);
  EXPECT_EQ(*on_current, (Geometry{1000, 800, -1000, 224}));
  auto on_primary = fit_to_monitors(gone, {connected}, std::nullopt, connected);
  ASSERT_TRUE(on_primary);
  EXPECT_EQ(*on_primary, (Geometry{1000, 800, 920, 280}));
  EXPECT_FALSE(fit_to_monitors(gone, {connected}, std::nullopt, std::nullopt));
}

TEST(GeometryFit, OverlapWithTheMenuBarStripAloneIsNoOverlap) {
  const auto with_bar = monitor(0, 0, 1440, 900, 1.0, 25);  // work area from y 25
  const auto below = monitor(0, 900, 1440, 900);
  // Only the strip above the first work area is covered by the rectangle.
  auto got = fit_to_monitors({800, 20, 100, 0}, {with_bar, below}, below, std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Geometry{800, 750, 100, 900}));
}

// A scale the shell should never report counts as 1, so the work area keeps
// its physical numbers instead of turning into NaN or infinity.
TEST(GeometryFit, AScaleThatIsNotPositiveAndFiniteCountsAsOne) {
  const Geometry stored{1000, 800, 100, 80};
  for (double scale : {0.0, -2.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
    auto got = fit_to_monitors(stored, {monitor(0, 0, 1440, 900, scale)}, std::nullopt, std::nullopt);
    ASSERT_TRUE(got) << scale;
    EXPECT_EQ(*got, stored) << scale;
    // Off the monitor, the fallback's work area is converted the same way.
    auto moved = fit_to_monitors({1000, 800, 5000, 80}, {}, monitor(0, 0, 1440, 900, scale), std::nullopt);
    ASSERT_TRUE(moved) << scale;
    EXPECT_EQ(*moved, (Geometry{1000, 800, 440, 80})) << scale;
  }
}

}  // namespace
}  // namespace selka::windows
