// The five commands through the real bridge against the simulated index:
// how the page's items are read, what the index is handed, and the marker's
// transitions with failures injected and completions held back; the wipe at
// start-up of an index left by another company or an unfinished wipe.
#include <gtest/gtest.h>

#include "spotlight_app.hpp"

namespace selka::spotlight {
namespace {

using Texts = std::vector<std::string>;

class SpotlightCommands : public SpotlightApp {
 protected:
  void SetUp() override {
    SpotlightApp::SetUp();
    start();
  }
};

TEST(StoredIndexHostText, ReadingRulesAndTheWrittenForm) {
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, bool>> read;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {R"({"host":"a"})", {{"a", false}}},
      {" \t\r\n{\"extra\":[1],\"is_wipe_pending\":true,\"host\":\"a\"}\n", {{"a", true}}},
      {R"(["a"])", {{"a", false}}},
      {R"(["a",true])", {{"a", true}}},
      {R"([])", std::nullopt},
      {R"(["a",true,1])", std::nullopt},
      {R"({"host":"a","host":"b"})", std::nullopt},
      {R"({"host":null})", std::nullopt},
      {R"({"host":"a","is_wipe_pending":null})", std::nullopt},
      {R"({"is_wipe_pending":false})", std::nullopt},
      {R"({"host":"a"} x)", std::nullopt},
      {R"("a")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = StoredIndexHost::deserialize(c.text);
    ASSERT_EQ(read.has_value(), c.read.has_value());
    if (read) {
      EXPECT_EQ(std::make_pair(read->host, read->is_wipe_pending), *c.read);
    }
  }
  EXPECT_EQ(marker_text({"acme.example", true}), "{\n  \"host\": \"acme.example\",\n  \"is_wipe_pending\": true\n}");
}

TEST_F(SpotlightCommands, ItemsAreReadStrictlyAndARefusalTouchesNothing) {
  struct Case {
    std::string args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({})", "command spotlight_index missing required key items"},
      {R"({"items":{}})", "invalid type: map, expected a sequence"},
      {R"({"items":[5]})", "invalid type: integer `5`, expected struct SpotlightItem"},
      {R"({"items":[{"kind":"k"}]})", "missing field `identifier`"},
      {R"({"items":[{"identifier":"a","title":"t"}]})", "missing field `kind`"},
      {R"({"items":[{"identifier":"a","kind":5,"title":"t"}]})", "invalid type: integer `5`, expected a string"},
      {R"({"items":[{"identifier":"a","kind":"k","title":"t","keywords":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"items":[{"identifier":"a","kind":"k","title":"t","phoneNumbers":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      // Values are examined in the byte order of their keys.
      {R"({"items":[{"title":5,"identifier":7}]})", "invalid type: integer `7`, expected a string"},
      {R"({"items":[["a","k","t"]]})", "invalid length 3, expected struct SpotlightItem with 6 elements"},
      {R"({"items":[["a","k","t",null,[],[],"x"]]})", "invalid length 7, expected fewer elements in array"},
      // The first element that cannot be read ends reading.
      {R"({"items":[{"identifier":"a","kind":"k","title":"t"},{"identifier":"b"}]})", "missing field `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call("spotlight_index", c.args),
              "err \"invalid args `items` for command `spotlight_index`: " + c.message + "\"");
  }
  EXPECT_EQ(call("spotlight_clear_kinds", R"({"kinds":["a",1]})"),
            "err \"invalid args `kinds` for command `spotlight_clear_kinds`: invalid type: integer `1`, expected a "
            "string\"");
  EXPECT_EQ(index_->take_log(), Texts{});
  EXPECT_EQ(marker(), std::nullopt);
}

TEST_F(SpotlightCommands, OneCallReplacesEachKindItHoldsAndLeavesTheOthers) {
  const std::string a = domain_of(kBase, "A"), b = domain_of(kBase, "B"), c = domain_of(kBase, "C");
  ASSERT_EQ(call("spotlight_index", R"({"items":[["old-c","C","Kept",null]]})"), "ok null");
  (void)index_->take_log();
  ASSERT_EQ(call("spotlight_index", R"({"items":[
      {"identifier":"1","kind":"B","title":"Ann Lee","subtitle":"Sales","phoneNumbers":["+1 555"],"keywords":["ann","lee"],"extra":true},
      ["2","A","",""],
      {"identifier":"3","kind":"B","title":"Bob","subtitle":null,"keywords":[],"phoneNumbers":[]}]})"),
            "ok null");
  // One deletion of each domain, in byte order; one indexing call with the
  // items in list order.
  EXPECT_EQ(index_->take_log(), (Texts{"delete_domains [" + a + "," + b + "]",
                                       "index [1@" + b + ",2@" + a + ",3@" + b + "]"}));
  const std::vector<si::Item> expected = {
      {"old-c", c, "Kept", "Kept", std::nullopt, {}, {}},
      {"1", b, "Ann Lee", "Ann Lee", "Sales", {"ann", "lee"}, {"+1 555"}},
      {"2", a, "", "", std::nullopt, {}, {}},
      {"3", b, "Bob", "Bob", std::nullopt, {}, {}},
  };
  EXPECT_EQ(index_->items(), expected);
  EXPECT_EQ(marker(), marker_for(kBase, false));

  // The next call for kind B drops every earlier B item, the absent one too.
  ASSERT_EQ(call("spotlight_index", R"({"items":[{"identifier":"4","kind":"B","title":"Cy"}]})"), "ok null");
  std::vector<std::string> ids;
  for (const auto& i : index_->items()) ids.push_back(i.unique_identifier);
  EXPECT_EQ(ids, (Texts{"old-c", "2", "4"}));
}

TEST_F(SpotlightCommands, EmptyListsHandOverEmptyListsAndDuplicatesStay) {
  ASSERT_EQ(call("spotlight_index", R"({"items":[]})"), "ok null");
  EXPECT_EQ(index_->take_log(), (Texts{"delete_domains []", "index []"}));
  EXPECT_EQ(marker(), marker_for(kBase, false));
  ASSERT_EQ(call("spotlight_index", R"({"items":[["x","K","one",null],["x","K","two",null]]})"), "ok null");
  const std::string k = domain_of(kBase, "K");
  EXPECT_EQ(index_->take_log(), (Texts{"delete_domains [" + k + "]", "index [x@" + k + ",x@" + k + "]"}));
  ASSERT_EQ(call("spotlight_clear_kinds", R"({"kinds":[]})"), "ok null");
  ASSERT_EQ(call("spotlight_clear_kinds", R"({"kinds":["K","A","K"]})"), "ok null");
  EXPECT_EQ(index_->take_log(), (Texts{"delete_domains []", "delete_domains [" + k + "," + domain_of(kBase, "A") +
                                                                  "," + k + "]"}));
}

TEST_F(SpotlightCommands, SupportFollowsTheIndexAndUnavailableIndexingChangesNothing) {
  EXPECT_EQ(call("spotlight_support"), R"(ok {"isSupported":true,"blocker":null})");
  index_->set_available(false);
  EXPECT_EQ(call("spotlight_support"), R"(ok {"isSupported":false,"blocker":"indexingUnavailable"})");
  put_marker(marker_for("other.example", true));
  EXPECT_EQ(call("spotlight_index", R"({"items":[]})"), "err \"Desktop search indexing is unavailable\"");
  EXPECT_EQ(index_->take_log(), Texts{});
  EXPECT_EQ(marker(), marker_for("other.example", true));
}

// Each row: the marker before, what the index is told to do, the command,
// its answer, the marker while the completions are held back, and the
// marker once they have run.
TEST_F(SpotlightCommands, MarkerTransitions) {
  const std::string other = "other.example";
  struct Case {
    std::string name;
    std::optional<std::string> before;
    std::optional<si::Operation> failing;
    std::string command, args, answer;
    std::optional<std::string> held, after;
  };
  const std::optional<std::string> none;
  const auto clean = [](const std::string& h) { return std::optional<std::string>(marker_for(h, false)); };
  const auto pending = [](const std::string& h) { return std::optional<std::string>(marker_for(h, true)); };
  const std::string items = R"({"items":[["1","K","t",null]]})";
  const std::string stale = "\"Desktop search index is still being cleared\"";
  const std::vector<Case> cases = {
      {"index, deletion succeeds", none, {}, "spotlight_index", items, "ok null", none, clean(kBase)},
      {"index over another host's clean marker", clean(other), {}, "spotlight_index", items, "ok null", clean(other),
       clean(kBase)},
      {"index, deletion fails", clean(other), si::Operation::DeleteDomains, "spotlight_index", items, "ok null",
       clean(other), pending(other)},
      {"index, deletion fails, no marker", none, si::Operation::DeleteDomains, "spotlight_index", items, "ok null",
       none, pending(kBase)},
      // Items the store could not keep are not marked as indexed.
      {"index, indexing fails", none, si::Operation::IndexItems, "spotlight_index", items, "ok null", none, none},
      {"index over another host's clean marker, indexing fails", clean(other), si::Operation::IndexItems,
       "spotlight_index", items, "ok null", clean(other), clean(other)},
      {"index while a wipe is pending", pending(other), {}, "spotlight_index", items, "err " + stale,
       pending(other), none},
      {"index while a wipe is pending, the new wipe fails", pending(other), si::Operation::DeleteAll,
       "spotlight_index", items, "err " + stale, pending(other), pending(other)},
      {"clear kinds, deletion succeeds", clean(other), {}, "spotlight_clear_kinds", R"({"kinds":["K"]})", "ok null",
       clean(other), clean(other)},
      {"clear kinds, deletion fails", clean(other), si::Operation::DeleteDomains, "spotlight_clear_kinds",
       R"({"kinds":["K"]})", "ok null", clean(other), pending(other)},
      {"clear kinds, deletion fails, no marker", none, si::Operation::DeleteDomains, "spotlight_clear_kinds",
       R"({"kinds":[]})", "ok null", none, pending(kBase)},
      {"clear all", clean(other), {}, "spotlight_clear_all", "{}", "ok null", pending(other), none},
      {"clear all, the wipe fails", none, si::Operation::DeleteAll, "spotlight_clear_all", "{}", "ok null",
       pending(kBase), pending(kBase)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker_path());
    if (c.before) put_marker(*c.before);
    if (c.failing) index_->fail_next(*c.failing, "the index failed");
    index_->hold(true);
    EXPECT_EQ(call(c.command, c.args), c.answer);
    EXPECT_EQ(marker(), c.held);
    index_->hold(false);
    index_->release_all();
    index_->settle();
    EXPECT_EQ(marker(), c.after);
    (void)index_->take_log();
  }
}

// The marker is replaced, never rewritten in place: a second name for the
// old file still shows the old content, so a write cut short can only leave
// the old marker or the new one whole.
TEST_F(SpotlightCommands, TheMarkerIsReplacedThroughATemporaryFile) {
  put_marker(marker_for("other.example", false));
  const auto old_name = data_dir() / "old-marker";
  std::filesystem::create_hard_link(marker_path(), old_name);
  ASSERT_EQ(call("spotlight_clear_all"), "ok null");
  std::ifstream in(old_name, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), marker_for("other.example", false));
  EXPECT_EQ(marker(), std::nullopt);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(data_dir())) left.push_back(e.path().filename());
  EXPECT_EQ(left, Texts{"old-marker"});
}

// A wipe marked while an accepted call's deletion is still out came later:
// the call's late completion neither indexes its items (they would outlive
// the wipe) nor writes the marker clean over the pending wipe.
TEST_F(SpotlightCommands, ALateCleanWriteNeverHidesANewerWipe) {
  const std::string k = domain_of(kBase, "K");
  for (bool wipe_succeeds : {false, true}) {
    SCOPED_TRACE(wipe_succeeds ? "the wipe succeeds" : "the wipe fails");
    std::filesystem::remove(marker_path());
    index_->hold(true);
    ASSERT_EQ(call("spotlight_index", R"({"items":[["1","K","t",null]]})"), "ok null");
    if (!wipe_succeeds) index_->fail_next(si::Operation::DeleteAll, "busy");
    ASSERT_EQ(call("spotlight_clear_all"), "ok null");
    EXPECT_EQ(index_->held(), (Texts{"delete_domains [" + k + "]", wipe_succeeds ? "delete_all" : "delete_all failed"}));
    // The index call's completion arrives last.
    ASSERT_TRUE(index_->release(1));
    ASSERT_TRUE(index_->release(0));
    index_->hold(false);
    index_->settle();
    EXPECT_EQ(marker(), wipe_succeeds ? std::nullopt : std::optional<std::string>(marker_for(kBase, true)));
    EXPECT_EQ(index_->items(), std::vector<si::Item>{});
    EXPECT_EQ(index_->take_log(), (Texts{"delete_domains [" + k + "]", wipe_succeeds ? "delete_all" : "delete_all failed"}));
  }
}

// Only the latest wipe's success removes the marker: a failed deletion that
// marked the wipe pending after an earlier wipe began is not forgotten when
// that wipe's success arrives.
TEST_F(SpotlightCommands, AnEarlierWipesSuccessKeepsALaterPendingMark) {
  put_marker(marker_for("other.example", false));
  index_->hold(true);
  ASSERT_EQ(call("spotlight_clear_all"), "ok null");
  index_->fail_next(si::Operation::DeleteDomains, "the index failed");
  ASSERT_EQ(call("spotlight_clear_kinds", R"({"kinds":["K"]})"), "ok null");
  ASSERT_TRUE(index_->release(1));  // the failed deletion marks the wipe pending again
  ASSERT_TRUE(index_->release(0));  // then the earlier wipe reports success
  index_->hold(false);
  EXPECT_EQ(marker(), marker_for("other.example", true));
  EXPECT_EQ(call("spotlight_index", R"({"items":[]})"), "err \"Desktop search index is still being cleared\"");
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_EQ(call("spotlight_index", R"({"items":[]})"), "ok null");
}

// The start-up check, one start per row: no marker, or a clean one of the
// host in use, leaves the index alone; a pending marker or a clean one of
// any other host (compared byte for byte) wipes the index at once, the
// marker pending until the wipe is confirmed.
TEST_F(SpotlightApp, StaleIndexIsWipedAtStart) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    bool wipes;
  };
  std::string upper = kBase;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"no marker", std::nullopt, false},
      {"clean, this host", marker_for(kBase, false), false},
      {"clean, only a host", "{\"host\":\"" + kBase + "\"}", false},
      {"clean, another host", marker_for("acme." + kBase, false), true},
      {"clean, this host in other case", marker_for(upper, false), true},
      {"pending, this host", marker_for(kBase, true), true},
      {"refused: text after the value", marker_for("acme." + kBase, true) + "x", false},
      {"refused: no host", "{\"is_wipe_pending\":true}", false},
      {"refused: a null flag", "{\"host\":\"acme.x\",\"is_wipe_pending\":null}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(marker_path());
    if (c.marker) put_marker(*c.marker);
    index_->index_items({{"left", domain_of("acme." + kBase, "K"), "t", "t", std::nullopt, {}, {}}}, nullptr);
    (void)index_->take_log();
    index_->hold(true);
    start();
    EXPECT_EQ(index_->take_log(), c.wipes ? Texts{"delete_all"} : Texts{});
    if (c.wipes) {
      auto held = marker();
      ASSERT_TRUE(held.has_value());
      EXPECT_NE(held->find("\"is_wipe_pending\": true"), std::string::npos) << *held;
      index_->hold(false);
      index_->release_all();
      EXPECT_EQ(marker(), std::nullopt);
      EXPECT_EQ(index_->items(), std::vector<si::Item>{});
    } else {
      EXPECT_EQ(marker(), c.marker);
      EXPECT_EQ(index_->items().size(), 1u);
    }
    index_->hold(false);
    app_.reset();
  }
}

}  // namespace
}  // namespace selka::spotlight
