// The desktop's index: the store in the data folder served as a search
// provider on a private session bus. What the page indexes through the real
// bridge is found by an initial search and a sub-search, its metas carry the
// title and description, and activating a result reaches the page as
// "spotlight-open". Without a bus the store still works and nothing is
// served.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/facilities.hpp"
#include "glib/private_bus.hpp"
#include "spotlight_app.hpp"
#include "support/private_services.hpp"

namespace selka::spotlight {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

Texts strings_in(GVariant* reply) {
  Texts out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const gchar* s = nullptr;
  while (g_variant_iter_next(iter, "&s", &s)) out.emplace_back(s);
  g_variant_iter_free(iter);
  return out;
}

GVariant* strv(const Texts& values) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& v : values) g_variant_builder_add(&b, "s", v.c_str());
  return g_variant_builder_end(&b);
}

// A call on the bus only bounds a hang.
constexpr int kCallLimitMs = std::chrono::duration_cast<std::chrono::milliseconds>(selka::testing::kPatience).count();

// The desktop's search: a client of its own on the bus.
class DesktopSearch {
 public:
  explicit DesktopSearch(const std::string& address)
      : bus_(::selka::glib::open_private_bus(G_BUS_TYPE_SESSION, address.c_str())) {}
  ~DesktopSearch() {
    if (bus_) g_object_unref(bus_);
  }
  bool connected() const { return bus_ != nullptr; }

  GVariant* call(const char* method, GVariant* args, const char* reply_type) {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, si::kBusName, si::kObjectPath, "org.gnome.Shell.SearchProvider2",
                                              method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kCallLimitMs, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    return r;
  }
  Texts initial(const Texts& terms) {
    GVariant* parts[] = {strv(terms)};
    GVariant* r = call("GetInitialResultSet", g_variant_new_tuple(parts, 1), "(as)");
    Texts out = r ? strings_in(r) : Texts{};
    if (r) g_variant_unref(r);
    return out;
  }
  Texts sub(const Texts& previous, const Texts& terms) {
    GVariant* parts[] = {strv(previous), strv(terms)};
    GVariant* r = call("GetSubsearchResultSet", g_variant_new_tuple(parts, 2), "(as)");
    Texts out = r ? strings_in(r) : Texts{};
    if (r) g_variant_unref(r);
    return out;
  }
  // Each meta as "id|name|description|gicon|icon" ("-" for a missing key;
  // for the serialised icon the theme name it asks for first).
  Texts metas(const Texts& ids) {
    GVariant* parts[] = {strv(ids)};
    GVariant* r = call("GetResultMetas", g_variant_new_tuple(parts, 1), "(aa{sv})");
    Texts out;
    if (!r) return out;
    GVariant* list = g_variant_get_child_value(r, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* meta = g_variant_get_child_value(list, i);
      std::string line;
      for (const char* key : {"id", "name", "description"}) {
        const gchar* value = nullptr;
        line += (line.empty() ? "" : "|") + std::string(g_variant_lookup(meta, key, "&s", &value) ? value : "-");
      }
      const gchar* gicon = nullptr;
      line += "|" + std::string(g_variant_lookup(meta, "gicon", "&s", &gicon) ? gicon : "-");
      std::string icon_text = "-";
      if (GVariant* serialised = g_variant_lookup_value(meta, "icon", nullptr)) {
        if (GIcon* icon = g_icon_deserialize(serialised)) {
          const gchar* const* names = G_IS_THEMED_ICON(icon) ? g_themed_icon_get_names(G_THEMED_ICON(icon)) : nullptr;
          icon_text = names && names[0] ? names[0] : "?";
          g_object_unref(icon);
        }
        g_variant_unref(serialised);
      }
      line += "|" + icon_text;
      out.push_back(line);
      g_variant_unref(meta);
    }
    g_variant_unref(list);
    g_variant_unref(r);
    return out;
  }
  void activate(const std::string& id) {
    GVariant* r = call("ActivateResult", g_variant_new("(s@asu)", id.c_str(), strv({"ann"}), 0u), nullptr);
    if (r) g_variant_unref(r);
  }

 private:
  GDBusConnection* bus_;
};

class SearchProvider : public SpotlightApp {
 protected:
  void SetUp() override {
    SpotlightApp::SetUp();
    if (auto why = bus_.skip_reason()) GTEST_SKIP() << *why;
  }
  void TearDown() override {
    app_.reset();
    desktop_.reset();
    SpotlightApp::TearDown();
  }
  // The desktop's index as the program's, on the given bus.
  void serve(std::optional<std::string> address, std::optional<std::filesystem::path> store = std::nullopt) {
    desktop_ = si::make_desktop_index(std::move(store), std::move(address));
    use_index(desktop_);
  }
  // What the page indexed is in the store once the completions have run.
  bool stored(std::size_t n) {
    return selka::testing::eventually([&] { return desktop_->items().size() == n; });
  }

  selka::testing::PrivateBus bus_;
  std::shared_ptr<si::DesktopIndex> desktop_;
};

TEST_F(SearchProvider, PageItemsAreFoundDescribedAndOpenedThroughTheDesktopsSearch) {
  serve(bus_.address());
  ASSERT_TRUE(desktop_->wait_served(selka::testing::kPatience));
  start();
  EXPECT_EQ(call("spotlight_support"), R"(ok {"isSupported":true,"blocker":null})");
  ASSERT_EQ(call("spotlight_index", R"({"items":[
      {"identifier":"c-1","kind":"contact","title":"Ann Lee","subtitle":"Sales","phoneNumbers":["+1 555 0100"]},
      {"identifier":"c-2","kind":"contact","title":"Anna Berg","keywords":["support"]},
      {"identifier":"c-3","kind":"contact","title":"Bob Stone","subtitle":""}]})"),
            "ok null");
  ASSERT_TRUE(stored(3));

  DesktopSearch search(bus_.address());
  ASSERT_TRUE(search.connected());
  EXPECT_EQ(search.initial({"ANN"}), (Texts{"c-1", "c-2"}));
  EXPECT_EQ(search.initial({"555"}), (Texts{"c-1"}));
  EXPECT_EQ(search.initial({"zzz"}), Texts{});
  EXPECT_EQ(search.sub({"c-1", "c-2"}, {"ann", "supp"}), (Texts{"c-2"}));
  EXPECT_EQ(search.sub({"c-1"}, {"bob"}), Texts{});
  // Each result shows the program's icon from the desktop's theme.
  EXPECT_EQ(search.metas({"c-1", "c-3", "gone"}),
            (Texts{"c-1|Ann Lee|Sales|com.drennet.selka|com.drennet.selka",
                   "c-3|Bob Stone|-|com.drennet.selka|com.drennet.selka"}));

  // The page is ready: an activated result reaches it at once; an
  // identifier the store never served opens nothing.
  EXPECT_EQ(call("spotlight_take_pending_open"), "ok null");
  search.activate("not-an-item");
  search.activate("c-2");
  // The choice reaches the page through the search branch of the
  // continuation, on the main thread.
  Texts seen;
  ASSERT_TRUE(selka::testing::eventually([&] {
    for (auto& e : opened_events()) seen.push_back(std::move(e));
    return !seen.empty();
  }));
  EXPECT_EQ(seen, Texts{R"(main {"identifier":"c-2"})"});

  // The store is a file of its own in the data folder, grouped by domain.
  std::ifstream in(data_dir() / si::kStoreFileName, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\"com.drennet.selka." + kBase + ".contact\""), std::string::npos) << text;

  // Clearing the kind empties what the search finds.
  ASSERT_EQ(call("spotlight_clear_kinds", R"({"kinds":["contact"]})"), "ok null");
  ASSERT_TRUE(stored(0));
  EXPECT_EQ(search.initial({"ann"}), Texts{});
}

// A store whose folder cannot take a file: the call fails with the reason,
// nothing is stored, found or marked indexed, and once the folder can be
// written again the next call goes ahead.
TEST_F(SearchProvider, AStoreThatCannotBeWrittenFailsTheCallAndMarksNothing) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> block, unblock;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"the folder is a file", [](const fs::path& f) { std::ofstream(f) << "x"; },
       [](const fs::path& f) { fs::remove(f); }, "File exists (os error 17)"},
  };
  // The superuser writes into any folder: a read-only one blocks others only.
  if (::geteuid() != 0)
    cases.push_back({"the folder is read-only",
                     [](const fs::path& f) { fs::permissions(f, fs::perms::owner_read | fs::perms::owner_exec); },
                     [](const fs::path& f) { fs::permissions(f, fs::perms::owner_all); },
                     "Permission denied (os error 13)"});
  const fs::path folder = root_ / "store";
  serve(bus_.address(), folder / si::kStoreFileName);
  ASSERT_TRUE(desktop_->wait_served(selka::testing::kPatience));
  start();
  DesktopSearch search(bus_.address());
  ASSERT_TRUE(search.connected());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string id = "k-" + std::to_string(i), items = R"({"items":[[")" + id + R"(","K","Item )" + id + R"(",null]]})";
    c.block(folder);
    fs::remove(marker_path());
    const auto before = desktop_->items();

    EXPECT_EQ(call("spotlight_index", items),
              "err \"Desktop search index cannot be written: " + folder.string() + ": " + c.reason + "\"");
    EXPECT_EQ(desktop_->items(), before);
    EXPECT_EQ(search.initial({id}), Texts{});
    EXPECT_EQ(marker(), std::nullopt) << "nothing is marked, neither indexed nor pending";

    c.unblock(folder);
    ASSERT_EQ(call("spotlight_index", items), "ok null");
    ASSERT_TRUE(selka::testing::eventually([&] { return search.initial({id}) == Texts{id}; }));
    EXPECT_TRUE(selka::testing::eventually([&] { return marker() == marker_for(kBase, false); }));
  }
}

TEST_F(SearchProvider, WithoutABusTheStoreWorksAndNothingIsServed) {
  serve(std::string("unix:path=") + (root_ / "no-bus").string());
  EXPECT_FALSE(desktop_->wait_served(1s));
  start();
  EXPECT_EQ(call("spotlight_support"), R"(ok {"isSupported":false,"blocker":"indexingUnavailable"})");
  ASSERT_EQ(call("spotlight_index", R"({"items":[["k-1","K","Kept",null]]})"), "ok null");
  ASSERT_TRUE(stored(1));
  ASSERT_EQ(call("spotlight_clear_all"), "ok null");
  ASSERT_TRUE(stored(0));
  EXPECT_TRUE(selka::testing::eventually([&] { return !marker().has_value(); }));
}

}  // namespace
}  // namespace selka::spotlight
