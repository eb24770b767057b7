/*
 * Pure arithmetic that fits a window and its frame into an area: it keeps panel room out of an
 * output, converts a frame to units, finds the room left inside, and cuts a size, a minimum or a
 * position to that room. Each function takes plain numbers, returns new ones and keeps no state.
 */
#include "backends/gtk/work_area_fit.hpp"

#include <algorithm>

namespace selka::backends::gtk::work_area {

Area output_less_panels(const Area& output) {
  // The room never takes the whole height: an output 40 units tall keeps min(48, 39) = 39 units
  // for panels and leaves 1.
  const int room = std::min(kUnseenPanels, std::max(0, output.height - 1));
  return Area{output.x, output.y + room, output.width, std::max(1, output.height - room)};
}

Size frame_in_units(Size pixels, int scale) {
  if (scale <= 1) return pixels;
  auto units = [scale](int side) { return side <= 0 ? 0 : (side + scale - 1) / scale; };
  return Size{units(pixels.width), units(pixels.height)};
}

Size room(const Area& area, Size frame) {
  return Size{std::max(1, area.width - frame.width), std::max(1, area.height - frame.height)};
}

Size fit_minimum(Size minimum, const Area& area, Size frame) {
  const Size most = room(area, frame);
  return Size{std::min(minimum.width, most.width), std::min(minimum.height, most.height)};
}

Size fit_size(Size size, const Area& area, Size frame) {
  const Size most = room(area, frame);
  // std::clamp needs its low bound at or under its high one, and room never gives less than 1, so
  // the bounds stay in order.
  return Size{std::clamp(size.width, 1, most.width), std::clamp(size.height, 1, most.height)};
}

Point fit_position(Point at, Size size, Size frame, const Area& area) {
  const int outer_width = size.width + frame.width;
  const int outer_height = size.height + frame.height;
  // The std::max keeps the upper bound at least area.x, so the clamp's bounds stay in order when
  // the frame is wider than the area.
  return Point{std::clamp(at.x, area.x, std::max(area.x, area.x + area.width - outer_width)),
               std::clamp(at.y, area.y, std::max(area.y, area.y + area.height - outer_height))};
}

}  // namespace selka::backends::gtk::work_area
