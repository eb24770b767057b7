/*
 * Checks the compiled configuration that run::inner produces from build inputs: identity and
 * parsed package version, the one main window and the shell view derived from it, URLs and
 * security flags, plugin settings serialized as JSON, the window icon's pixels, URL normalization,
 * and the errors raised by defective inputs. Each test builds afresh, either from shipped_inputs()
 * or from a copy with one field changed. Shell views are read through shell_view() and compared
 * with the fields they mirror, including the shared icon buffer.
 */
#include "config/configuration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>

#include "selka_build_config.hpp"
#include "util/png.hpp"

namespace selka::config {
namespace {

const std::string kBase(BASE_DOMAIN);

// The default argument is evaluated on every call, so each call compiles a fresh configuration
// from the shipped inputs.
CompiledConfiguration build(const BuildInputs& inputs = shipped_inputs()) {
  return run::inner(inputs);
}

TEST(Configuration, IdentityAndPackage) {
  auto c = build();
  EXPECT_EQ(c.identity.product_name, "Selka");
  EXPECT_EQ(c.identity.version, "2.0.16");
  EXPECT_EQ(c.identity.identifier, "com.drennet.selka");
  EXPECT_EQ(c.package.name, "Selka");
  EXPECT_EQ(c.package.version.major, 2u);
  EXPECT_EQ(c.package.version.minor, 0u);
  EXPECT_EQ(c.package.version.patch, 16u);
  EXPECT_TRUE(c.package.version.pre.empty());
  EXPECT_TRUE(c.package.version.build.empty());
  EXPECT_EQ(c.package.short_name, "selka");
}

// The main window starts hidden (visible is false) and is not centered, and the shell view must
// carry the same flags rather than defaults.
TEST(Configuration, MainWindowIsHidden1080By820WithItsOwnUserAgent) {
  auto c = build();
  ASSERT_EQ(c.app.windows.size(), 1u);
  // main_window() returns a pointer, so the ASSERT_NE guards every dereference below.
  const WindowConfig* w = c.main_window();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Selka");
  EXPECT_EQ(w->size.width, 1080);
  EXPECT_EQ(w->size.height, 820);
  ASSERT_TRUE(w->min_size);
  EXPECT_EQ(w->min_size->width, 750);
  EXPECT_EQ(w->min_size->height, 750);
  EXPECT_FALSE(w->max_size);
  EXPECT_FALSE(w->position);
  EXPECT_FALSE(w->center);
  EXPECT_FALSE(w->visible);
  EXPECT_EQ(w->user_agent, "selka2");
  EXPECT_EQ(w->background_throttling, BackgroundThrottling::Disabled);
  EXPECT_TRUE(w->accept_first_mouse);
  EXPECT_FALSE(w->drag_drop_enabled);

  // What the shell gets: the page is the main URL itself, not ".../index.html".
  auto view = c.shell_view();
  EXPECT_EQ(view->main_window.label, "main");
  EXPECT_EQ(view->main_window.url, "https://" + kBase + "/");
  EXPECT_EQ(view->main_url, "https://" + kBase + "/");
  EXPECT_FALSE(view->main_window.visible);
  EXPECT_FALSE(view->main_window.centered);
  EXPECT_EQ(view->main_window.user_agent, "selka2");
  ASSERT_TRUE(view->main_window.min_size);
  EXPECT_EQ(view->main_window.min_size->width, 750);
  EXPECT_EQ(view->identifier, "com.drennet.selka");
}

TEST(Configuration, UrlsSecurityAndBundle) {
  auto c = build();
  EXPECT_EQ(c.build.main_url, "https://" + kBase + "/");
  EXPECT_EQ(c.build.dev_url, "https://localhost:8181/");
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.dev_csp);
  EXPECT_TRUE(c.app.security.headers.empty());
  EXPECT_TRUE(c.app.security.csp_modification_disabled);
  EXPECT_FALSE(c.app.security.asset_protocol_enabled);
  EXPECT_FALSE(c.app.security.freeze_prototype);
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_TRUE(c.app.with_global_api);
  EXPECT_TRUE(c.permissions);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/icon.png", "icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
}

// Only deep-link and updater appear as plugin entries; any extra entry would change the size
// check.
TEST(Configuration, PluginConfigurationsAsSortedJson) {
  auto c = build();
  ASSERT_EQ(c.plugins.size(), 2u);
  // The comparison is on the exact string, so keys must come out alphabetically sorted ("desktop"
  // before "mobile", "appLink" before "host" before "pathPrefix" before "scheme") with no
  // whitespace.
  EXPECT_EQ(c.plugins.at("deep-link"),
            R"({"desktop":{"schemes":["tel","callto","sip","selka","selka2"]},"mobile":[)"
            R"({"appLink":false,"scheme":["tel","callto","sip","selka","selka2"]},)"
            R"({"appLink":true,"host":"api.)" + kBase + R"(","pathPrefix":["/tarvole/login"],"scheme":["https"]}]})");
  // The updater entry is parsed instead of compared as text, so only its values are checked and
  // the typed c.updater field must agree with the JSON.
  auto updater = nlohmann::json::parse(c.plugins.at("updater"));
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  EXPECT_EQ(updater["endpoints"][0], "https://downloads." + kBase + "/downloads/latest.json");
  EXPECT_EQ(updater["pubkey"], std::string(UPDATER_PUBKEY));
  EXPECT_EQ(c.updater.endpoints, std::vector<std::string>{updater["endpoints"][0].get<std::string>()});
  EXPECT_EQ(c.deep_link.desktop_schemes, (std::vector<std::string>{"tel", "callto", "sip", "selka", "selka2"}));
}

TEST(Configuration, Icons) {
  auto c = build();
  EXPECT_EQ(c.window_icon.width, 512u);
  EXPECT_EQ(c.window_icon.height, 512u);
  // 512 × 512 pixels × 4 RGBA bytes = 1048576.
  EXPECT_EQ(c.window_icon.rgba.size(), 1048576u);
  // Lent, not copied: a second build shares the same pixels.
  EXPECT_EQ(build().window_icon.rgba.data(), c.window_icon.rgba.data());
  // The program's icon, the one installed in the desktop's theme.
  std::ifstream png(std::string(SELKA_SOURCE_DIR) + "/packaging/icons/hicolor/512x512/apps/com.drennet.selka.png",
                    std::ios::binary);
  // The file is read whole as bytes and decoded, so the compiled-in icon must match the packaged
  // PNG pixel for pixel, not just in size.
  auto packaged = util::decode_png(
      std::vector<std::uint8_t>((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(packaged) << packaged.error();
  EXPECT_TRUE(std::ranges::equal(c.window_icon.rgba, packaged->rgba));
  // The shell is lent the same pixels.
  auto view = c.shell_view();
  EXPECT_EQ(view->window_icon.data(), c.window_icon.rgba.data());
  EXPECT_EQ(view->window_icon_width, 512u);
  EXPECT_EQ(view->window_icon_height, 512u);
  EXPECT_FALSE(c.app_icon);
  EXPECT_FALSE(c.tray_icon);
}

TEST(Configuration, UrlsAreKeptInTheirParsedForm) {
  struct Case {
    std::string in, out;
  };
  // Each input is normalized when parsed: scheme and host are lowercased, the default port 443 is
  // dropped, an empty path becomes "/", and surrounding spaces are trimmed.
  for (const Case& k : std::vector<Case>{
           {"HTTPS://Acme.Selka.Example", "https://acme.selka.example/"},
           {"https://acme.example:443/", "https://acme.example/"},
           {"https://localhost:8181", "https://localhost:8181/"},
           {"  https://a.example/x?y=1#z ", "https://a.example/x?y=1#z"},
       }) {
    BuildInputs in = shipped_inputs();
    in.main_url = k.in;
    EXPECT_EQ(build(in).build.main_url, k.out) << k.in;
  }
}

// Each case changes one field of the shipped inputs. The build must throw BuildError, whose
// message quotes the offending value and whose where() names configuration.cpp. Returning normally
// is reported as a failure.
TEST(Configuration, DefectiveCompiledInDataStopsTheBuildWithItsPlace) {
  struct Case {
    const char* what;
    BuildInputs inputs;
    std::string message;
  };
  auto with = [](auto change) {
    BuildInputs in = shipped_inputs();
    change(in);
    return in;
  };
  // For example, "2.0" has no patch part, "2.00.16" has a leading zero, and port 70000 exceeds
  // 65535.
  std::vector<Case> cases{
      {"relative main URL", with([](BuildInputs& i) { i.main_url = "index.html"; }), "invalid URL \"index.html\""},
      {"empty host", with([](BuildInputs& i) { i.main_url = "https://:443/x"; }), "invalid URL \"https://:443/x\""},
      {"port out of range", with([](BuildInputs& i) { i.dev_url = "https://localhost:70000/"; }),
       "invalid URL \"https://localhost:70000/\""},
      {"bad host", with([](BuildInputs& i) { i.main_url = "https://a b/"; }), "invalid URL \"https://a b/\""},
      {"version", with([](BuildInputs& i) { i.version = "2.0"; }), "invalid version \"2.0\""},
      {"leading zero", with([](BuildInputs& i) { i.version = "2.00.16"; }), "invalid version \"2.00.16\""},
  };
  for (const Case& k : cases) {
    try {
      build(k.inputs);
      ADD_FAILURE() << k.what << ": built";
    } catch (const BuildError& e) {
      EXPECT_NE(std::string(e.what()).find(k.message), std::string::npos) << k.what << ": " << e.what();
      EXPECT_NE(std::string(e.where().file_name()).find("configuration.cpp"), std::string::npos) << k.what;
    }
  }
}

// "index.html" resolves to the main URL itself, as the shell view expects. Other relative names
// join the base's directory, and a leading slash replaces the whole path, dropping "x?q=1".
TEST(Configuration, ApplicationPagesResolveAgainstTheMainUrl) {
  EXPECT_EQ(resolve_app_page("https://acme.selka.example/", "index.html"), "https://acme.selka.example/");
  EXPECT_EQ(resolve_app_page("https://a.example/app/", "settings.html"), "https://a.example/app/settings.html");
  EXPECT_EQ(resolve_app_page("https://a.example/app/x?q=1", "/root.html"), "https://a.example/root.html");
}

}  // namespace
}  // namespace selka::config
