/*
 * Builds the compiled configuration. run::inner fills in the identity, the main window, the
 * development and main URLs, the bundle icons, the deep-link and updater plug-in sections, the
 * package version, the permission tables and the window icon, in that order. It throws BuildError
 * at the first input that does not parse, so it never returns a partial result. The helpers above
 * it check semantic versions, normalise URLs through util::Url and write plug-in sections as JSON
 * text. Afterwards, shell_view copies what the shell needs into a ConfigView, and registered
 * fetches the configuration stored in a shell handle's state.
 */
#include "config/configuration.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/permissions.hpp"
#include "config/window_labels.hpp"
#include "selka_build_config.hpp"
#include "util/png.hpp"
#include "util/url.hpp"

namespace selka::config {

// The PNG bytes of the program's icon at 512 pixels (generated source).
extern const std::span<const std::uint8_t> kWindowIconPng;

namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- semantic versions ----------------------------------------------------------

bool valid_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  // Empty text and empty identifiers, as in ".", "a..b" or a trailing dot, fail; the loop ends
  // once start passes the end.
  if (text.empty()) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    std::string_view part = text.substr(start, dot - start);
    if (part.empty()) return false;
    bool all_digits = true;
    for (char c : part) {
      if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '-') return false;
      all_digits = all_digits && is_ascii_digit(c);
    }
    // Leading zeros are refused only in all-digit identifiers and only when asked. A pre-release
    // "01" fails, while "0a" and a build "01" pass.
    if (numeric_without_leading_zero && all_digits && part.size() > 1 && part[0] == '0') return false;
    start = dot + 1;
  }
  return true;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut at the first '+' before any pre-release is looked for, so a '-' inside
  // the build part is not read as a pre-release. For example, "1.2.3-rc.1+b-7" gives build "b-7",
  // pre "rc.1" and core "1.2.3".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return std::unexpected("invalid build metadata");
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return std::unexpected("invalid pre-release identifier");
    core = core.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = core.find('.');
    std::string_view number = i + 1 < parts.size() ? core.substr(0, dot) : core;
    if (i + 1 < parts.size() && dot == std::string_view::npos)
      return std::unexpected("unexpected end of input while parsing a version number");
    if (number.empty() || (number.size() > 1 && number[0] == '0'))
      return fail(fmt::format("invalid version number \"{}\"", number));
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), *parts[i]);
    // A value too large for uint64 sets ec, and trailing non-digits leave end short; both are
    // refused.
    if (ec != std::errc() || end != number.data() + number.size())
      return fail(fmt::format("invalid version number \"{}\"", number));
    if (i + 1 < parts.size()) core = core.substr(dot + 1);
  }
  return v;
}

// ---- the default window icon -------------------------------------------------------
// The program's icon (the 512-pixel PNG of the packaged icon theme, embedded
// by the build), decoded once per process into static storage and lent to
// the shell; no build copies it. An image that does not decode leaves the
// shell without a default icon rather than stopping start-up.

constexpr std::uint32_t kIconSide = 512;

// Static initialization runs once, even with concurrent callers. A failed decode, or any size
// other than 512 by 512, gives an empty vector, which run::inner reads as no icon.
const std::vector<std::uint8_t>& window_icon_pixels() {
  static const std::vector<std::uint8_t> pixels = [] {
    auto image = util::decode_png(kWindowIconPng);
    if (!image || image->width != kIconSide || image->height != kIconSide) return std::vector<std::uint8_t>{};
    return std::move(image->rgba);
  }();
  return pixels;
}

// The default argument records the caller's location, so the BuildError points at the call site.
// The returned text is href(), the parsed URL written out again.
std::string parsed_url(std::string_view text, std::source_location where = std::source_location::current()) {
  auto url = util::Url::parse(text);
  if (!url) throw BuildError(fmt::format("invalid URL \"{}\"", text), where);
  return url->href();
}

// The window starts hidden, and its page "index.html" is resolved against the main URL in
// shell_view.
WindowConfig main_window_record() {
  WindowConfig w;
  w.label = kMainWindowLabel;
  w.create = true;
  w.app_page = "index.html";
  w.title = "Selka";
  w.size = {1080, 820};
  w.min_size = shell::LogicalSize{750, 750};
  w.user_agent = "selka2";
  w.visible = false;
  return w;
}

std::string deep_link_json(const DeepLinkConfig& d) {
  nlohmann::json mobile = nlohmann::json::array();
  for (const auto& m : d.mobile) {
    // Optional keys are written only when set: host when present, pathPrefix when non-empty.
    nlohmann::json entry{{"scheme", m.schemes}, {"appLink", m.app_link}};
    if (m.host) entry["host"] = *m.host;
    if (!m.path_prefixes.empty()) entry["pathPrefix"] = m.path_prefixes;
    mobile.push_back(std::move(entry));
  }
  nlohmann::json value{{"desktop", {{"schemes", d.desktop_schemes}}}, {"mobile", std::move(mobile)}};
  return value.dump();
}

std::string updater_json(const UpdaterConfig& u) {
  return nlohmann::json{{"endpoints", u.endpoints}, {"pubkey", u.pubkey}}.dump();
}

}  // namespace

BuildInputs shipped_inputs() {
  return BuildInputs{
      .dev_url = "https://localhost:8181/",
      .main_url = "https://" + std::string(BASE_DOMAIN) + "/",
      .version = "2.0.16",
  };
}

std::string resolve_app_page(std::string_view main_url, std::string_view page) {
  // "index.html" stands for the main URL itself, with its query and fragment kept.
  if (page == "index.html") return std::string(main_url);
  std::string base(main_url);
  // Any other page first drops the main URL's query and fragment.
  if (auto cut = base.find_first_of("?#"); cut != std::string::npos) base.resize(cut);
  // path_start is the first '/' after the scheme separator, or the end when the URL has no path.
  std::size_t path_start = base.find('/', base.find("://") + 3);
  if (path_start == std::string::npos) path_start = base.size();
  if (!page.empty() && page.front() == '/') return base.substr(0, path_start) + std::string(page);
  std::size_t last_slash = base.rfind('/');
  if (last_slash == std::string::npos || last_slash < path_start) return base + "/" + std::string(page);
  return base.substr(0, last_slash + 1) + std::string(page);
}

const WindowConfig* CompiledConfiguration::main_window() const {
  // Returns the first window carrying the main label, or nullptr when there is none; shell_view
  // then leaves main_window at its defaults.
  for (const auto& w : app.windows)
    if (w.label == kMainWindowLabel) return &w;
  return nullptr;
}

std::shared_ptr<const shell::ConfigView> CompiledConfiguration::shell_view() const {
  auto view = std::make_shared<shell::ConfigView>();
  view->product_name = identity.product_name;
  view->version = identity.version;
  view->identifier = identity.identifier;
  view->main_url = build.main_url;
  view->deep_link_schemes = deep_link.desktop_schemes;
  view->window_icon = window_icon.rgba;
  view->window_icon_width = window_icon.width;
  view->window_icon_height = window_icon.height;
  if (const WindowConfig* w = main_window()) {
    shell::WindowSettings& s = view->main_window;
    s.label = w->label;
    // app_page holds a relative name, resolved here against the compiled main URL.
    s.url = resolve_app_page(build.main_url, w->app_page);
    s.title = w->title;
    s.size = w->size;
    s.min_size = w->min_size;
    s.max_size = w->max_size;
    s.position = w->position;
    s.visible = w->visible;
    s.centered = w->center;
    s.resizable = w->resizable;
    s.maximizable = w->maximizable;
    s.minimizable = w->minimizable;
    s.closable = w->closable;
    s.decorations = w->decorations;
    s.transparent = w->transparent;
    s.always_on_top = w->always_on_top;
    s.visible_on_all_workspaces = w->visible_on_all_workspaces;
    s.skip_taskbar = w->skip_taskbar;
    s.focused = w->focus;
    s.shadow = w->shadow;
    s.user_agent = w->user_agent;
  }
  return view;
}

std::shared_ptr<const CompiledConfiguration> registered(const shell::ShellHandle& app) {
  // A null handle and a handle with no stored configuration both give nullptr.
  if (!app) return nullptr;
  return app.state().try_get<const CompiledConfiguration>();
}

namespace run {

CompiledConfiguration inner(const BuildInputs& inputs) {
  CompiledConfiguration c;
  // 1. Identity.
  c.identity = {.product_name = "Selka", .version = "2.0.16", .identifier = "com.drennet.selka"};
  // 2. The main window.
  c.app.windows.push_back(main_window_record());
  // 3. Development URL, then the main URL; both must parse.
  c.build.dev_url = parsed_url(inputs.dev_url);
  // The main URL is normalised before step 9, which builds the permission tables from it.
  c.build.main_url = parsed_url(inputs.main_url);
  // 4. Bundle.
  c.bundle.icons = {"icons/icon.png",      "icons/32x32.png", "icons/128x128.png",
                    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  // 5. Plug-in services: deep links, then the updater.
  const std::vector<std::string> schemes{"tel", "callto", "sip", "selka", "selka2"};
  // The same scheme list serves the desktop and the first mobile entry; the second mobile entry is
  // an https app link limited to one host and path prefix.
  c.deep_link.desktop_schemes = schemes;
  c.deep_link.mobile = {
      DeepLinkMobileEntry{.schemes = schemes, .app_link = false, .host = std::nullopt, .path_prefixes = {}},
      DeepLinkMobileEntry{.schemes = {"https"},
                          .app_link = true,
                          .host = "api." + std::string(BASE_DOMAIN),
                          .path_prefixes = {"/tarvole/login"}},
  };
  // The JSON is made only after the fields it writes out are set; emplace leaves any existing
  // entry under the same key as it is.
  c.plugins.emplace(kDeepLinkPluginKey, deep_link_json(c.deep_link));
  // The updater endpoint is parsed like the other URLs, so one that does not parse stops the
  // build.
  c.updater.endpoints = {parsed_url("https://downloads." + std::string(BASE_DOMAIN) + "/downloads/latest.json")};
  c.updater.pubkey = std::string(UPDATER_PUBKEY);
  c.plugins.emplace(kUpdaterPluginKey, updater_json(c.updater));
  // 6. The application section is complete with the window and defaults above.
  // 7. The application serves no assets of its own: the page comes from the service.
  // 8. Package information; the version must parse.
  auto version = parse_semver(inputs.version);
  // A version that does not parse stops the build, with the parser's reason appended to the
  // message.
  if (!version) throw BuildError(fmt::format("invalid version \"{}\": {}", inputs.version, version.error()));
  c.package = {.name = "Selka", .version = std::move(*version), .short_name = "selka"};
  // 9. Permission manifests and the grant table.
  auto permissions = build_permissions(BASE_DOMAIN, c.build.main_url);
  // Permission errors throw as well, so inner returns only a complete configuration.
  if (!permissions) throw BuildError(permissions.error());
  c.permissions = std::move(*permissions);
  // 10. Window icon.
  if (const auto& pixels = window_icon_pixels(); !pixels.empty())
    c.window_icon = Image{.rgba = std::span<const std::uint8_t>(pixels), .width = kIconSide, .height = kIconSide};
  return c;
}

}  // namespace run

}  // namespace selka::config
