// On-demand benchmark: 2,000 sequential round trips of a synchronous command
// through the whole bridge (web-process extension, permission check,
// registry) against 2,000 round trips of a bare WebKit script message that
// the native side answers with no dispatch at all, in the same run and the
// same page. Both are timed on the native side: a page that awaits each call
// before making the next one makes the time between two arrivals one whole
// round trip. The two kinds alternate in blocks of 100 round trips, so that
// the load of a shared machine falls on both alike. Prints median and p99 of
// each and their ratio.
//
//   NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory xvfb-run -a build/tests/gui/bridge_roundtrip
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "app/run.hpp"
#include "config/configuration.hpp"
#include "gui_support.hpp"
#include "platform/facilities.hpp"
#include "loopback_server.hpp"
#include "backends/gtk/gtk_backend.hpp"
#include "backends/gtk/gtk_core.hpp"
#include "backends/gtk/gtk_window.hpp"
#include "stats.hpp"

namespace {

using Clock = std::chrono::steady_clock;
// 20 blocks of 101 calls per kind: 2,000 round trips each.
constexpr int kBlocks = 20;
constexpr int kBlockCalls = 101;
constexpr int kWarmUp = 200;
constexpr const char* kCommand = "get_initial_tray_menu_state";

const char* kPage = R"html(<!doctype html><html><body><p>bridge round trips</p><script>
(async () => {
  const bare = window.webkit.messageHandlers.bare;
  for (let i = 0; i < %d; i++) {
    await selka.core.invoke('%s');
    await bare.postMessage('warm');
  }
  for (let b = 0; b < %d; b++) {
    await bare.postMessage('block:bridge');
    for (let i = 0; i < %d; i++) await selka.core.invoke('%s');
    await bare.postMessage('block:bare');
    for (let i = 0; i < %d; i++) await bare.postMessage('x');
  }
  bare.postMessage('done');
})();
</script></body></html>)html";

// Main thread only. Arrival times, one list per block.
struct Samples {
  enum class Phase { WarmUp, Bridge, Bare } phase = Phase::WarmUp;
  std::vector<std::vector<Clock::time_point>> bridge, bare;
  selka::shell::ShellHandle app;
};
Samples samples;

std::vector<double> intervals_us(const std::vector<std::vector<Clock::time_point>>& blocks) {
  std::vector<double> out;
  for (const auto& t : blocks)
    for (std::size_t i = 1; i < t.size(); ++i)
      out.push_back(std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count());
  return out;
}

void finish() {
  auto ours = intervals_us(samples.bridge);
  auto bare = intervals_us(samples.bare);
  std::printf("%zu bridge and %zu bare round trips\n", ours.size(), bare.size());
  selka::bench::report_ratio("median round trip", selka::bench::quantile(ours, 0.5),
                             selka::bench::quantile(bare, 0.5), 1.3, "us");
  selka::bench::report_ratio("p99 round trip", selka::bench::quantile(ours, 0.99),
                             selka::bench::quantile(bare, 0.99), 1.3, "us");
  samples.app->exit(0);
}

gboolean on_bare(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const auto now = Clock::now();
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  g_free(text);
  if (message == "block:bridge") {
    samples.phase = Samples::Phase::Bridge;
    samples.bridge.emplace_back();
  } else if (message == "block:bare") {
    samples.phase = Samples::Phase::Bare;
    samples.bare.emplace_back();
  } else if (message == "done") {
    finish();
  } else if (samples.phase == Samples::Phase::Bare) {
    samples.bare.back().push_back(now);
  }
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "visible");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

class BenchBackend final : public selka::shell::Backend {
 public:
  selka::Result<int> run(selka::shell::AppDefinition def) override {
    auto dispatch = def.dispatch_command;
    def.dispatch_command = [dispatch](selka::shell::CommandCall call) {
      if (samples.phase == Samples::Phase::Bridge && call.command == kCommand)
        samples.bridge.back().push_back(Clock::now());
      return dispatch(std::move(call));
    };
    auto setup = def.setup;
    def.setup = [setup](selka::shell::ShellHandle app) {
      samples.app = app;
      if (setup) setup(app);
      auto main = selka::backends::gtk::gtk_core_of(app)->find_window("main");
      WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(main->web_view());
      webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", nullptr);
      g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_bare), nullptr);
      (void)selka::shell::ShellWindow(main).navigate(main->settings().url);  // the handler exists before the page runs
    };
    return inner_.run(std::move(def));
  }

 private:
  selka::backends::gtk::GtkBackend inner_;
};

}  // namespace

int main(int argc, char** argv) {
  selka::gui_test::make_private_home();
  char page[4096];
  std::snprintf(page, sizeof page, kPage, kWarmUp, kCommand, kBlocks, kBlockCalls, kCommand, kBlockCalls);
  selka::gui_test::LoopbackServer site([&](const selka::gui_test::HttpRequest&) {
    return selka::gui_test::HttpResponse{200, "text/html; charset=utf-8", page};
  });
  auto inputs = selka::config::shipped_inputs();
  inputs.main_url = site.origin() + "/";
  // The system facilities are the simulators, as in the GUI tests: the
  // round trip is the bridge's, not the desktop's.
  selka::platform::FacilitiesScope in_force(selka::platform::simulated_facilities().record);
  BenchBackend backend;
  std::vector<std::string> args(argv, argv + argc);
  return selka::app::run_on(backend, args, inputs);
}
