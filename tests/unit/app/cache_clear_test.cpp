/*
 * Tests of the cache-clearing prompt and of its page script. The prompt cases set up a session or
 * none, queue the dialog answer and an optional eval failure on the headless backend, then compare
 * what the log shows the user and what reached window "main". The script runs under node in pages
 * that fake service workers and caches, and each page's record of calls is checked.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/cache_clear.hpp"
#include "cmds_support.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

namespace selka::cmds_test {
namespace {

using backends::headless::DialogAnswer;

class CacheClearTest : public TempHome {
 protected:
  // What the user sees and what reaches "main", as short texts.
  std::vector<std::string> run_prompt(CmdsApp& app) {
    (void)app.backend.take_log();
    app::prompt_cache_clear(app.handle());
    std::vector<std::string> seen;
    for (auto& e : app.backend.take_log()) {
      const std::string op = e["op"];
      if (op == "alert") seen.push_back("alert " + e["title"].get<std::string>() + " | " + e["text"].get<std::string>());
      if (op == "confirm")
        seen.push_back("confirm " + e["title"].get<std::string>() + " | " + e["ok_label"].get<std::string>() + " | " +
                       e["cancel_label"].get<std::string>());
      // Only showing, focusing and an eval that did not fail are kept; a failed eval shows up as
      // the alert that follows it.
      if (op == "show" || op == "set_focus") seen.push_back(op);
      if (op == "eval" && !e.contains("error")) seen.push_back("eval");
    }
    return seen;
  }
};

TEST_F(CacheClearTest, RefusedDuringAnySessionAskedOtherwise) {
  const std::string refused =
      "alert Selka cannot clear the cache during a call. | Reloading would end the call. Try again once the call is over.";
  const std::string question = "confirm Clear cache | Clear and reload | Cancel";
  struct Case {
    std::optional<std::string> session_kind;
    std::optional<DialogAnswer> answer;
    std::optional<std::string> eval_failure;
    std::vector<std::string> seen;
  };
  // A session of either kind is refused before any question. Otherwise Cancel stops after the
  // question, while OK shows and focuses main and runs the script, or alerts with the eval's error
  // text.
  const std::vector<Case> cases = {
      {"microphone-prompt", DialogAnswer::ok(), std::nullopt, {refused}},
      {"incoming", DialogAnswer::ok(), std::nullopt, {refused}},
      {std::nullopt, DialogAnswer::cancel(), std::nullopt, {question}},
      {std::nullopt, DialogAnswer::ok(), std::nullopt, {question, "show", "set_focus", "eval"}},
      {std::nullopt, DialogAnswer::ok(), "the web view is gone",
       {question, "show", "set_focus", "alert Selka could not clear the cache. | the web view is gone"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session_kind.value_or("no session") + (c.eval_failure ? " eval fails" : ""));
    // Each case starts from fresh process state and a new app.
    reset_process_state();
    if (c.session_kind) open_session("s", *c.session_kind);
    CmdsApp app;
    if (c.answer) app.backend.queue_dialog_answers({*c.answer});
    if (c.eval_failure) app.backend.inject_failure("eval", "main", *c.eval_failure);
    EXPECT_EQ(run_prompt(app), c.seen);
    auto main = *app.backend.window_state("main");
    // Only an "eval" at the end means the script reached the window; a refused or cancelled prompt
    // or a failed eval leaves none.
    const bool cleared = c.seen.back() == "eval";
    ASSERT_EQ(main->scripts.size(), cleared ? 1u : 0u);
    if (cleared) {
      EXPECT_EQ(main->scripts[0], app::kClearCacheScript);
    }
  }
}

TEST_F(CacheClearTest, DialogDoesNothingOffTheMainThread) {
  CmdsApp app;
  (void)app.backend.take_log();
  app::run_cache_clear_dialog(app.handle());  // the test's thread is not the main thread
  EXPECT_TRUE(app.backend.take_log().empty());
}

// The script in stand-in pages: service workers and caches that record what
// is done to them, and a reload that is recorded. One node process runs the
// pages one after the other; a page whose script never reloads leaves no
// result file.
TEST_F(CacheClearTest, ScriptUnregistersDeletesAndAlwaysReloads) {
  if (!fs::exists("/usr/bin/node")) GTEST_SKIP() << "node is not installed";
  struct Case {
    std::string page;  // how the stand-in page behaves
    std::string expected;
  };
  // The page text is split on spaces into tokens. "sw-fails" makes getRegistrations throw, and
  // then no cache is deleted either. "caches-fail" makes keys throw after the workers are gone.
  // Every page must still end with its reload.
  const std::vector<Case> cases = {
      {"sw caches", R"(["unregister 1","unregister 2","delete a","delete b","reload"])"},
      {"caches", R"(["delete a","delete b","reload"])"},
      {"sw", R"(["unregister 1","unregister 2","reload"])"},
      {"", R"(["reload"])"},
      {"sw sw-fails caches", R"(["reload"])"},
      {"sw caches caches-fail", R"(["unregister 1","unregister 2","reload"])"},
  };
  json::Value pages = json::Value::array();
  for (const auto& c : cases) pages.push_back(c.page);
  const fs::path script = root_ / "pages.js";
  const fs::path out = root_ / "out.json";
  // The pages, the output path and the script go in as JSON literals, so their quotes and
  // backslashes need no escaping by hand. The indirect eval runs the script at global scope, where
  // the faked window, navigator and caches live.
  std::ofstream(script) << "const pages = " << json::write_compact(pages) << ";\n"
                        << "const out = " << json::write_compact(json::Value(out.string())) << ";\n"
                        << "const script = " << json::write_compact(json::Value(std::string(app::kClearCacheScript)))
                        << ";\n"
                        << R"JS(
async function visit(page) {
  const log = [];
  await new Promise((reloaded) => {
    globalThis.window = { location: { reload: () => { log.push('reload'); reloaded(); } } };
    globalThis.navigator = {};
    delete globalThis.caches;
    if (page.includes('sw')) {
      navigator.serviceWorker = {
        getRegistrations: async () => {
          if (page.includes('sw-fails')) throw new Error('no');
          return [1, 2].map((i) => ({ unregister: async () => { log.push('unregister ' + i); return true; } }));
        },
      };
    }
    if (page.includes('caches')) {
      window.caches = globalThis.caches = {
        keys: async () => { if (page.includes('caches-fail')) throw new Error('no'); return ['a', 'b']; },
        delete: async (n) => { log.push('delete ' + n); return true; },
      };
    }
    (0, eval)(script);
  });
  return log;
}
(async () => {
  const results = [];
  for (const page of pages.map((p) => p.split(' '))) results.push(await visit(page));
  require('fs').writeFileSync(out, JSON.stringify(results.map((r) => JSON.stringify(r))));
})();
)JS";
  // The node run must succeed. A missing output file means some page's promise never resolved, so
  // node ended before writing.
  auto ran = util::spawn_process({"/usr/bin/node", script.string()}, true);
  ASSERT_TRUE(ran && *ran && (*ran)->success());
  auto text = util::read_file(out);
  ASSERT_TRUE(text) << "a page was never reloaded";
  auto results = json::parse(*text);
  ASSERT_TRUE(results && results->size() == cases.size());
  // Each result is itself the JSON text of a page's log, so it compares as a string with the
  // expected text.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ((*results)[i], cases[i].expected) << cases[i].page;
}

}  // namespace
}  // namespace selka::cmds_test
