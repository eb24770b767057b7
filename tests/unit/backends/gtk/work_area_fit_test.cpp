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

// The window manager's frame comes in X pixels, the work area and the
// window's size in GDK's units. A frame's odd pixel at scale 2 is a whole
// unit more: a window fitted under it ends inside the area, where half a unit
// rounded away would put its lower edge one pixel past the area's.
TEST(WorkAreaFit, AFrameInXPixelsTakesWholeUnitsWithNoPixelPastTheArea) {
  // The laptop's screen at scale 2: 2732x1536 pixels, a 48-pixel panel.
  constexpr Area kScaled{0, 24, 1366, 744};
  struct Case {
    const char* name;
    Size pixels;
    int scale;
    Size units;
  };
  const Case cases[] = {
      {"scale 1 as it is", {2, 25}, 1, {2, 25}},
      {"even sides at scale 2", {2, 24}, 2, {1, 12}},
      {"an odd side at scale 2 rounds up", {2, 25}, 2, {1, 13}},
      {"one pixel at scale 3", {1, 1}, 3, {1, 1}},
      {"no frame", {0, 0}, 2, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Size units = frame_in_units(c.pixels, c.scale);
    EXPECT_EQ(text(units), text(c.units));
    // The fitted window and its frame, back in pixels, within the area's.
    const Size fitted = fit_size({1080, 820}, kScaled, units);
    EXPECT_LE(fitted.height * c.scale + c.pixels.height, kScaled.height * c.scale);
    EXPECT_LE(fit_minimum({750, 750}, kScaled, units).height * c.scale + c.pixels.height, kScaled.height * c.scale);
  }
  // The reported case: a 20 + 5 pixel frame leaves 731 units, not 732.
  EXPECT_EQ(text(fit_size({1080, 820}, kScaled, frame_in_units({2, 25}, 2))), "1080x731");
}

// On Wayland a window has the output less room for panels the program
// cannot see, at the output's top; main's content with GTK's 37-unit title
// bar then fits under a 32-unit panel, where the whole output let its
// window geometry be 805 units high on a 768-unit output.
TEST(WorkAreaFit, OnWaylandTheOutputLessRoomForItsPanels) {
  struct Case {
    const char* name;
    Area output;
    Area room;
  };
  const Case cases[] = {
      {"a laptop's output", {0, 0, 1366, 768}, {0, 48, 1366, 720}},
      {"an output right of the first", {1366, 0, 1920, 1080}, {1366, 48, 1920, 1032}},
      {"an output lower than the room", {0, 0, 640, 30}, {0, 29, 640, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Area room = output_less_panels(c.output);
    EXPECT_EQ(text(Point{room.x, room.y}) + text(Size{room.width, room.height}),
              text(Point{c.room.x, c.room.y}) + text(Size{c.room.width, c.room.height}));
  }
  constexpr Size kTitleBar{0, 37};
  const Size fitted = fit_size({1080, 768}, output_less_panels({0, 0, 1366, 768}), kTitleBar);
  EXPECT_EQ(text(fitted), "1080x683");
  EXPECT_LE(fitted.height + kTitleBar.height, 768 - 32);
}

}  // namespace
}  // namespace selka::backends::gtk::work_area
