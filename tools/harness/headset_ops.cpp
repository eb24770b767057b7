/*
 * Turns JSON lines into actions on the shared simulated HID layer: plugging a headset with its
 * descriptor and product name, sending input reports either as raw hex or built from held hook and
 * mute buttons, making reads or writes fail, unplugging, and reporting opens and writes. Plugging
 * walks the descriptor once and keeps the button layout and held state per path in a mutex-guarded
 * map that later button input reads. Each op that drives the device then waits for its reader to
 * go idle or close, so the program has reacted before the next line is handled.
 */
#include "headset_ops.hpp"
#include "simulators.hpp"

#include <cctype>
#include <map>
#include <mutex>

#include "headset_hid/descriptor.hpp"
#include "headset_hid/suppression.hpp"

namespace selka::harness {

namespace {


// Whitespace anywhere is skipped and the remaining digits are paired, so "050b" and "05 0b" both
// give {0x05, 0x0b}; a non-hex character or an odd digit count fails with one message, and an
// empty string gives no bytes.
Result<std::vector<std::uint8_t>> hex_bytes(const json::Value& line, std::string_view key) {
  auto text = text_field(line, key);
  if (!text) return std::unexpected(text.error());
  std::string bad = "field `" + std::string(key) + "` must be hexadecimal bytes such as \"05 0b 09 05\"";
  std::vector<std::uint8_t> out;
  std::string digits;
  for (char c : *text) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return fail(bad);
    digits += c;
  }
  if (digits.size() % 2) return fail(bad);
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Lower-case, space-separated, two digits per byte: {0x05, 0xab} gives "05 ab", and no bytes give
// an empty string.
std::string hex_of(const std::vector<std::uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An absent field gives the fallback; anything but an unsigned integer up to 0xFFFF fails, so -1
// and 65536 are both rejected.
Result<std::uint16_t> u16_field(const json::Value& line, std::string_view key, std::uint16_t fallback) {
  auto f = field(line, key, false);
  if (!f) return std::unexpected(f.error());
  if (!*f) return fallback;
  if (!(*f)->is_number_unsigned() || (*f)->get<std::uint64_t>() > 0xFFFF)
    return fail("field `" + std::string(key) + "` must be an integer from 0 to 65535");
  return static_cast<std::uint16_t>((*f)->get<std::uint64_t>());
}

// The buttons of each plugged headset as the user holds them, and where the
// descriptor puts them.
struct Buttons {
  // Where the hook switch and phone mute bits sit; either may be missing when the descriptor has
  // no such control.
  headset_hid::CallControlLayout layout;
  bool hook = false;
  bool mute = false;
};
std::mutex buttons_m;
// Keyed by device path and only touched under buttons_m, since the plug and input ops share it.
std::map<std::string, Buttons> buttons;

}  // namespace

std::shared_ptr<platform::hid::SimulatedHid> harness_hid() { return simulators().hid; }

OpResult op_headset_plug(Session&, const json::Value& line) {
  auto path = text_field(line, "path");
  if (!path) return std::unexpected(path.error());
  auto descriptor = hex_bytes(line, "descriptor");
  if (!descriptor) return std::unexpected(descriptor.error());
  platform::hid::DeviceInfo info;
  info.path = *path;
  auto vendor = u16_field(line, "vendor_id", 0x1234);
  auto product = u16_field(line, "product_id", 0x0001);
  auto page = u16_field(line, "usage_page", 0x0B);
  auto usage = u16_field(line, "usage", 0x05);
  // All four fields are read before any is checked; the first failure in this order is the one
  // reported.
  for (auto* r : {&vendor, &product, &page, &usage})
    if (!*r) return std::unexpected(r->error());
  info.vendor_id = *vendor;
  info.product_id = *product;
  info.usage_page = *page;
  info.usage = *usage;
  if (auto name = field(line, "name", false); !name) {
    return std::unexpected(name.error());
  } else if (*name && !(*name)->is_null()) {
    if (!(*name)->is_string()) return fail("field `name` must be a string or null");
    // The product string's code units, as the HID layer reports them.
    std::u32string units;
    const std::string text = (*name)->get<std::string>();
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // The lead byte sets the sequence length and its payload bits, and each continuation byte
      // adds six bits: for bytes C3 A9, len is 2, cp starts at 0x03, then (0x03 << 6) | 0x29 gives
      // 0xE9.
      std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
      // The i + k bound stops at the end of the text, so a cut-off sequence keeps only the bits
      // read so far.
      for (std::size_t k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      units += cp;
      i += len;
    }
    info.product = std::move(units);
  }
  {
    std::lock_guard lock(buttons_m);
    // Replugging a path replaces its layout and releases both buttons; the descriptor is walked
    // here before it is moved into the fake below.
    buttons[*path] = Buttons{headset_hid::walk_descriptor(*descriptor), false, false};
  }
  harness_hid()->plug(std::move(info), std::move(*descriptor));
  return ok();
}

OpResult op_headset_input(Session&, const json::Value& line) {
  auto path = text_field(line, "path");
  if (!path) return std::unexpected(path.error());
  std::vector<std::vector<std::uint8_t>> reports;
  // A raw report is sent as given, leaves the held buttons untouched and does not look up the
  // buttons map.
  if (line.contains("report")) {
    auto bytes = hex_bytes(line, "report");
    if (!bytes) return std::unexpected(bytes.error());
    reports.push_back(std::move(*bytes));
  } else {
    std::lock_guard lock(buttons_m);
    auto it = buttons.find(*path);
    if (it == buttons.end()) return fail("no headset plugged at that path");
    Buttons& b = it->second;
    for (const char* key : {"hook", "mute"}) {
      if (!line.contains(key)) continue;
      if (!line.at(key).is_boolean()) return fail(std::string("field `") + key + "` must be a boolean");
      (key[0] == 'h' ? b.hook : b.mute) = line.at(key).get<bool>();
    }
    // One report per report id that holds a button, with both buttons' bits.
    std::map<std::uint8_t, std::vector<std::uint8_t>> by_id;
    // If either control has a non-zero report id, every report built below is prefixed with its id
    // byte, even one for id 0.
    const bool numbered = (b.layout.hook_switch && b.layout.hook_switch->report_id) ||
                          (b.layout.phone_mute && b.layout.phone_mute->report_id);
    for (auto [bit, on] : {std::pair{b.layout.hook_switch, b.hook}, std::pair{b.layout.phone_mute, b.mute}}) {
      if (!bit) continue;
      auto& data = by_id[bit->report_id];
      // Grows the report with zero bytes up to the control's byte, so a released button leaves its
      // bit clear. With hook at id 2, byte 0, mask 0x01 held and mute at id 2, byte 0, mask 0x04
      // released, one report "02 01" results.
      if (data.size() <= bit->byte_index) data.resize(bit->byte_index + 1);
      if (on) data[bit->byte_index] |= bit->mask;
    }
    if (by_id.empty()) return fail("the headset's descriptor has no hook switch or phone mute");
    for (auto& [id, data] : by_id) {
      if (numbered) data.insert(data.begin(), id);
      reports.push_back(std::move(data));
    }
  }
  std::size_t delivered = 0;
  // delivered keeps only the result for the last report sent.
  for (auto& r : reports) delivered = harness_hid()->input(*path, std::move(r));
  // The program has handled the reports (and sent its signals) before the
  // next line is read.
  if (!harness_hid()->wait_idle(*path)) return fail("the headset's reader did not take the report");
  return ok(delivered > 0);
}

OpResult op_headset_fail(Session&, const json::Value& line) {
  auto path = text_field(line, "path");
  if (!path) return std::unexpected(path.error());
  // Only keys present change; a string is passed as the failure text and null passes none.
  for (const char* key : {"read", "write"}) {
    if (!line.contains(key)) continue;
    const json::Value& v = line.at(key);
    if (!v.is_string() && !v.is_null()) return fail(std::string("field `") + key + "` must be a string or null");
    std::optional<std::string> error = v.is_null() ? std::nullopt : std::optional(v.get<std::string>());
    if (key[0] == 'r') harness_hid()->fail_reads(*path, std::move(error));
    else harness_hid()->fail_writes(*path, std::move(error));
  }
  // A reader that the failure woke has handled it before the next line.
  (void)harness_hid()->wait_idle(*path);
  return ok();
}

OpResult op_headset_unplug(Session&, const json::Value& line) {
  auto path = text_field(line, "path");
  if (!path) return std::unexpected(path.error());
  // The reply says whether something was at the path, but the wait below must still see no open
  // handles either way.
  bool was_plugged = harness_hid()->unplug(*path);
  // Its reader notices at once and gives the device up.
  if (!harness_hid()->wait_open_handles_at_most(*path, 0)) return fail("the headset's reader kept the device open");
  return ok(was_plugged);
}

OpResult op_headset_device(Session&, const json::Value& line) {
  auto fake = harness_hid();
  json::Value opens = json::Value::array();
  // Open attempts cover every path and are listed whether or not a path is given.
  for (const auto& p : fake->open_attempts()) opens.push_back(p);
  json::Value out{{"open_attempts", std::move(opens)}};
  if (line.contains("path")) {
    auto path = text_field(line, "path");
    if (!path) return std::unexpected(path.error());
    (void)fake->wait_idle(*path);
    json::Value writes = json::Value::array();
    for (const auto& w : fake->writes(*path)) writes.push_back(hex_of(w));
    out["open_handles"] = fake->open_handles(*path);
    out["writes"] = std::move(writes);
  }
  return ok(std::move(out));
}

OpResult op_headset_tool(Session&, const json::Value& line) {
  // The field is required; null sets an empty tool path, and a string must start with '/'.
  auto path = field(line, "path", true);
  if (!path) return std::unexpected(path.error());
  if ((*path)->is_null()) {
    headset_hid::set_hidutil_path("");
    return ok();
  }
  if (!(*path)->is_string() || !(*path)->get<std::string>().starts_with('/'))
    return fail("field `path` must be an absolute path or null");
  headset_hid::set_hidutil_path((*path)->get<std::string>());
  return ok();
}

}  // namespace selka::harness
