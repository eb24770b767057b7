// Reading a window's icon as a window manager does, over a connection of its
// own. Kept apart: the X11 headers define macros (Status, Bool) that clash
// with the shell's names, so they come after the shell's headers.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>

#include "gui_support.hpp"
#include "util/png.hpp"
#include "x11_errors.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace selka::gui_test {

namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// A CARDINAL property as Xlib hands it: one long per 32-bit value.
std::vector<unsigned long> cardinals(Display* display, Window window, const char* name) {
  std::vector<unsigned long> values;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit values: enough for every icon a window sets.
  if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1L << 24, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

std::vector<IconImage> icons_in(const std::vector<unsigned long>& values) {
  std::vector<IconImage> icons;
  for (std::size_t at = 0; at + 2 <= values.size();) {
    const unsigned long width = values[at], height = values[at + 1];
    at += 2;
    if (width == 0 || height == 0 || width * height > values.size() - at) break;
    IconImage icon{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
    icon.rgba.reserve(width * height * 4);
    for (unsigned long i = 0; i < width * height; ++i) {
      const unsigned long argb = values[at + i];
      icon.rgba.insert(icon.rgba.end(), {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                                         static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
    }
    at += width * height;
    icons.push_back(std::move(icon));
  }
  return icons;
}

// Depth first below `window`: a window manager puts each client window in a
// frame of its own.
std::vector<IconImage> search(Display* display, Window window, unsigned long pid, int depth) {
  auto owner = cardinals(display, window, "_NET_WM_PID");
  if (!owner.empty() && owner[0] == pid) {
    auto icons = icons_in(cardinals(display, window, "_NET_WM_ICON"));
    if (!icons.empty()) return icons;
  }
  if (depth == 0) return {};
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &count)) return {};
  std::vector<IconImage> found;
  for (unsigned int i = 0; i < count && found.empty(); ++i) found = search(display, children[i], pid, depth - 1);
  if (children) XFree(children);
  return found;
}

}  // namespace

std::vector<IconImage> process_window_icons(int pid) {
  DisplayPtr display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return {};
  // Other clients' windows come and go while the tree is walked (a starting
  // program makes and drops windows of its own).
  const ExpectedXErrors gone_windows(display.get());
  return search(display.get(), DefaultRootWindow(display.get()), static_cast<unsigned long>(pid), 3);
}

double mean_difference(const IconImage& a, const IconImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 255;
  double sum = 0;
  for (std::size_t i = 0; i < a.rgba.size(); ++i) sum += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
  return sum / static_cast<double>(a.rgba.size());
}

std::optional<IconImage> read_png(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto image = util::decode_png(bytes);
  if (!image) return std::nullopt;
  return IconImage{image->width, image->height, std::move(image->rgba)};
}

}  // namespace selka::gui_test
