// A window fitted into its monitor's work area with the window manager's
// frame around it, as the GTK backend does before it shows and once framed.
#include <gtest/gtest.h>

#include <string>

#include "backends/gtk/work_area_fit.hpp"

namespace selka::backends::gtk::work_area {
namespace {

std::string text(Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }
std::string text(Point p) { return "(" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")"; }

// A 1366x768 screen with a 24 pixel panel along its top.
constexpr Area kUnderPanel{0, 24, 1366, 744};
// A frame with a title bar: 5 pixels a side, 32 above.
constexpr Size kDecorated{5 + 5, 32 + 5};

// The size is cut first, and the frame around the cut size is then moved
// into the area, as the window shows.
TEST(WorkAreaFit, AWindowAndItsFrameEndUpInsideTheArea) {
  struct Case {
    const char* name;
    Area area;
    Size frame;
    Size size;
    Point at;  // the frame's top-left corner
    Size fitted;
    Point placed;
  };
  const Case cases[] = {
      {"fits as it is", kUnderPanel, kDecorated, {800, 600}, {100, 100}, {800, 600}, {100, 100}},
      {"the whole room at the area's corner", kUnderPanel, kDecorated, {1356, 707}, {0, 24}, {1356, 707}, {0, 24}},
      {"over the top panel", kUnderPanel, {}, {800, 600}, {100, 0}, {800, 600}, {100, 24}},
      {"larger than the area both ways", kUnderPanel, kDecorated, {2000, 1000}, {0, 24}, {1356, 707}, {0, 24}},
      {"taller than the area, low down", kUnderPanel, kDecorated, {900, 1000}, {100, 300}, {900, 707}, {100, 24}},
      {"partly off to the right and below", kUnderPanel, kDecorated, {400, 300}, {1200, 700}, {400, 300},
       {1366 - 410, 24 + 744 - 337}},
      {"partly off to the left and above", kUnderPanel, kDecorated, {400, 300}, {-50, -20}, {400, 300}, {0, 24}},
      {"on a monitor left of the primary, a panel along its foot", {-1280, 0, 1280, 1000}, {}, {640, 480},
       {-1400, 900}, {640, 480}, {-1280, 520}},
      {"a work area lower than the frame alone", {0, 24, 100, 30}, kDecorated, {800, 600}, {30, 40},
       {90, 1}, {0, 24}},
      {"an empty size", kUnderPanel, kDecorated, {0, 0}, {10, 30}, {1, 1}, {10, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Size fitted = fit_size(c.size, c.area, c.frame);
    EXPECT_EQ(text(fitted), text(c.fitted));
    EXPECT_EQ(text(fit_position(c.at, fitted, c.frame, c.area)), text(c.placed));
  }
}

// A configured minimum gives way to what the area holds with the frame, and
// to nothing else: where the area is larger it stays as it was.
TEST(WorkAreaFit, AMinimumGivesWayToTheRoom) {
  struct Case {
    const char* name;
    Area area;
    Size frame;
    Size minimum;
    Size fitted;
  };
  const Case cases[] = {
      {"smaller than the room", kUnderPanel, kDecorated, {800, 600}, {800, 600}},
      {"the room exactly", kUnderPanel, kDecorated, {1356, 707}, {1356, 707}},
      {"taller than a small screen's area", kUnderPanel, kDecorated, {800, 900}, {800, 707}},
      {"larger both ways, undecorated", kUnderPanel, {}, {2000, 2000}, {1366, 744}},
      {"the area's place does not count", {-1280, 500, 1366, 744}, kDecorated, {800, 900}, {800, 707}},
      {"the frame alone fills the area", {0, 24, 10, 37}, kDecorated, {800, 600}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(fit_minimum(c.minimum, c.area, c.frame)), text(c.fitted));
  }
}

}  // namespace
}  // namespace selka::backends::gtk::work_area
