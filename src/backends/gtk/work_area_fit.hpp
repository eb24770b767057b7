// How a window and the window manager's frame around it are fitted into
// the work area of a monitor (the monitor less its panels and docks): the
// sizes the window may take there, and where its frame may stand. Plain
// numbers in GDK's units, so that it holds without a display.
#pragma once

namespace selka::backends::gtk::work_area {

struct Point {
  int x = 0;
  int y = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

// A work area: its top-left corner on the screen (below a top panel, say)
// and its size.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Room kept free at the top of a Wayland output for the desktop's panels,
// in GDK's units. A Wayland client learns neither the panels nor a work
// area, only the output: weston's panel takes 32 units (64 pixels at scale
// 2), GNOME's top bar 2.2 em of the shell's font (32 to 36 units), KDE
// Plasma's default panel 44. 48 clears any one of them with a little to
// spare, and costs a window on a laptop's 768-unit output a sixteenth of
// its height.
inline constexpr int kUnseenPanels = 48;

// The part of an output that a window may fill on Wayland: all of it but
// the room for unseen panels at its top, and never less than one unit.
Area output_less_panels(const Area& output);

// What a frame of `pixels` (left and right sides, top and bottom sides, in
// X pixels) adds to a window in GDK's units at `scale` X pixels a unit:
// rounded up, so that a window fitted with it leaves room for the whole
// frame (at scale 2, 25 pixels take 13 units, not 12).
Size frame_in_units(Size pixels, int scale);

// The largest size of a window whose frame adds `frame` (left and right
// sides, top and bottom sides) that the area holds; at least 1 by 1 when
// the frame alone does not fit.
Size room(const Area& area, Size frame);

// A minimum size of the window, given way to the room: a minimum larger
// than a small screen's work area would keep the window from ever fitting.
Size fit_minimum(Size minimum, const Area& area, Size frame);

// A size of the window, cut to the room; at least 1 by 1.
Size fit_size(Size size, const Area& area, Size frame);

// Where the frame's top-left corner goes from `at` so that the frame around
// a window of `size` lies in the area. A frame larger than the area has its
// top-left corner at the area's, its title bar in reach.
Point fit_position(Point at, Size size, Size frame, const Area& area);

}  // namespace selka::backends::gtk::work_area
