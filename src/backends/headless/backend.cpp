/*
 * Runs an application without a real windowing system and drives it from a test harness. run()
 * builds the core, publishes it under a mutex and runs its loop on the calling thread. Other
 * threads wait on a condition variable for ready or finished, fetch the core through live(), and
 * hand each step to the core's main thread with on_main. They then settle, so the work that step
 * queued has run before they answer. Page calls go through the shell's page-call pipeline: off the
 * main thread they block until the reply arrives, and on it they pump the queue instead.
 */
#include <condition_variable>
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "backends/headless/core.hpp"
#include "backends/headless/plugin_backend.hpp"
#include "backends/headless/window.hpp"
#include "shell/page_call.hpp"
#include "util/ascii.hpp"
#include "util/url.hpp"

namespace selka::backends::headless {

namespace {

constexpr std::string_view kNotRunning = "the application is not running";

// Lets the main thread work off what is queued, and what that work queues in
// turn, so that the system side sees the effects of what it did. Work that
// other threads keep adding does not hold it up for long. The queue is
// looked at on the main thread, between its tasks: looked at from here, it
// could be empty while the main thread still ran the task it took up next.
void settle(HeadlessCore& core) {
  // Settling is capped at 64 round trips. Each round asks the main thread whether nothing is
  // pending, so a loop that other threads keep feeding releases the caller after 64 rounds instead
  // of holding it.
  for (int round = 0; round < 64; ++round) {
    const auto idle = core.on_main<bool>([&core]() -> Result<bool> { return core.queue().pending() == 0; });
    // A failed on_main, as when the loop has ended, stops settling just as an empty queue does.
    if (!idle || *idle) return;
  }
}

// Runs the step on the main thread, then lets what it queued run too.
Status on_main_settled(const std::shared_ptr<HeadlessCore>& core, std::move_only_function<Status()> step) {
  // A core that is gone fails before anything is posted.
  if (!core) return fail(kNotRunning);
  auto r = core->on_main<void>(std::move(step));
  // A failed step returns its error and skips settling.
  if (!r) return r;
  settle(*core);
  return {};
}

}  // namespace

// m guards core, ready and finished. cv wakes wait_ready and wait_finished whenever one of the
// flags is set.
struct HeadlessBackend::Impl {
  Options options;
  std::shared_ptr<Environment> env;
  std::shared_ptr<RequestLog> log;
  std::shared_ptr<runtime::VirtualClock> clock;

  std::mutex m;
  std::condition_variable cv;
  std::shared_ptr<HeadlessCore> core;
  bool ready = false;
  bool finished = false;

  // Returns a copy of the shared pointer taken under the lock, so the caller keeps the core alive
  // while it uses it.
  std::shared_ptr<HeadlessCore> live() {
    std::lock_guard lock(m);
    return core;
  }
};

// env and log are made from options before options is moved into impl_ at the end of the
// constructor.
HeadlessBackend::HeadlessBackend(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->env = std::make_shared<Environment>(options.monitors, options.positions_known);
  impl_->log = std::make_shared<RequestLog>(options.verbose, options.verbose_sink);
  if (options.virtual_clock) {
    impl_->clock = std::make_shared<runtime::VirtualClock>();
    // The virtual clock is installed for the whole runtime, and the destructor takes it away
    // again.
    runtime::set_clock(impl_->clock);
  }
  impl_->options = std::move(options);
}

HeadlessBackend::~HeadlessBackend() {
  if (impl_->clock) runtime::set_clock(nullptr);
}

Result<int> HeadlessBackend::run(shell::AppDefinition def) {
  auto core = std::make_shared<HeadlessCore>(std::move(def), impl_->env, impl_->log);
  // The queue is bound to the thread that calls run(), which is the thread that runs the loop.
  core->queue().bind_current_thread();
  {
    std::lock_guard lock(impl_->m);
    impl_->core = core;
    // Both flags are reset, so waiters on a second run are not let through by the first run's
    // state.
    impl_->ready = false;
    impl_->finished = false;
  }
  auto finish = [&] {
    {
      std::lock_guard lock(impl_->m);
      impl_->finished = true;
    }
    impl_->cv.notify_all();
  };
  // A core that fails to build ends its queue and sets finished, so wait_ready returns false
  // instead of blocking for good.
  if (auto built = core->build(); !built) {
    core->queue().end();
    finish();
    return std::unexpected(built.error());
  }
  // What only this backend can do for the page's platform services.
  core->state().put<shell::PluginBackend>(std::make_shared<HeadlessPluginBackend>(core));
  // ready is set only from the core's ready callback, and wait_ready returns true once it has run.
  core->on_ready([impl = impl_.get()] {
    {
      std::lock_guard lock(impl->m);
      impl->ready = true;
    }
    impl->cv.notify_all();
  });
  // core->run() blocks until the loop ends; finish() then releases wait_finished and request_exit.
  const int code = core->run();
  finish();
  return code;
}

bool HeadlessBackend::wait_ready() {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return impl_->ready || impl_->finished; });
  // True only when the core reached ready; a run that finished first gives false.
  return impl_->ready;
}

// Sets finished without touching the core, which only releases threads blocked in wait_ready or
// wait_finished.
void HeadlessBackend::close() {
  {
    std::lock_guard lock(impl_->m);
    impl_->finished = true;
  }
  impl_->cv.notify_all();
}

void HeadlessBackend::wait_finished() {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] { return impl_->finished; });
}

shell::ShellHandle HeadlessBackend::handle() const { return shell::ShellHandle(impl_->live()); }

std::shared_ptr<runtime::VirtualClock> HeadlessBackend::virtual_clock() const { return impl_->clock; }

// ---- page calls -------------------------------------------------------------------

Result<CallOutcome> HeadlessBackend::call(CallRequest request) {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);

  // Answer is shared by the reply, the task and this thread, so it lives as long as the last of
  // them. started tells a task that ran apart from one the loop dropped.
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CallOutcome> outcome;
    std::atomic<bool> started{false};
  };
  auto answer = std::make_shared<Answer>();
  // The reply holds the core weakly: once the core is gone, the reply still records the outcome
  // but wakes no queue.
  std::weak_ptr<HeadlessCore> weak = core;
  // The pipeline's reply hears exactly once, a dropped reply included; the
  // waiter below and a main thread pumping for it both wake.
  shell::Reply reply = shell::always_answered([answer, weak](bool ok, std::string payload) {
    {
      std::lock_guard lock(answer->m);
      answer->outcome = CallOutcome{ok, std::move(payload)};
    }
    answer->cv.notify_all();
    // Waking the queue lets a main thread inside pump_until check is_done again.
    if (auto c = weak.lock()) c->queue().wake();
  });

  auto deliver = [core, answer, request = std::move(request), reply]() mutable {
    answer->started = true;
    // An empty window label means the configured main window.
    if (request.window.empty()) request.window = core->definition().config->main_window.label;
    // The harness's own step: a page call needs a window to come from.
    if (!core->find_window(request.window)) {
      reply.reject(shell::kWindowGoneError);
      return;
    }
    std::string json_body;
    shell::PageCallInput input;
    input.command = request.command;
    input.window_label = request.window;
    input.webview_label = request.webview;
    input.origin = request.origin;
    // The byte body is a view into request.bytes, which the task owns. The JSON body is a view
    // into json_body, and both live until run_page_call returns. Without args, the body is the
    // empty object {}.
    if (request.bytes) {
      input.kind = shell::BodyKind::Bytes;
      input.body = std::string_view(reinterpret_cast<const char*>(request.bytes->data()), request.bytes->size());
    } else {
      json_body = request.args_json.value_or("{}");
      input.body = json_body;
    }
    shell::run_page_call(core->definition(), core, input, std::move(reply));
  };

  auto& queue = core->queue();
  auto is_done = [answer] {
    std::lock_guard lock(answer->m);
    return answer->outcome.has_value();
  };
  // On the main thread, posting and then waiting would block the loop that has to run the task. So
  // deliver runs in place, and the queue is pumped until the reply is heard.
  if (queue.on_main_thread()) {
    if (queue.ended()) return fail(shell::kLoopEndedError);
    // The local copy of the reply is let go, so that the copy inside deliver is the only one left.
    reply = shell::Reply();
    {
      // deliver is moved into a scoped local, so it and its copy of the reply are destroyed before
      // pumping starts.
      auto once = std::move(deliver);
      once();
    }
    queue.pump_until(is_done);
  } else {
    // The local copy of the reply is dropped after the post, whether or not the queue took the
    // task.
    bool posted = queue.post(std::move(deliver));
    reply = shell::Reply();
    if (!posted) return fail(shell::kLoopEndedError);
    std::unique_lock lock(answer->m);
    // Blocks until the reply's callback has stored an outcome.
    answer->cv.wait(lock, [&] { return answer->outcome.has_value(); });
  }
  std::lock_guard lock(answer->m);
  // A call the loop dropped before it ran never reached the program.
  if (!answer->started && queue.ended()) return fail(shell::kLoopEndedError);
  if (answer->outcome) return *answer->outcome;
  // With no outcome the call counts as lost to an ended loop.
  return fail(shell::kLoopEndedError);
}

// ---- reading the shell's records -----------------------------------------------------

std::vector<json::Value> HeadlessBackend::take_log() {
  // Settling first lets work that is still queued add its entries before the log is taken.
  if (auto core = impl_->live()) settle(*core);
  return impl_->log->take();
}

std::vector<EventRecord> HeadlessBackend::take_events() {
  if (auto core = impl_->live()) settle(*core);
  return impl_->log->take_events();
}

void HeadlessBackend::set_event_listener(std::function<void(const EventRecord&)> listener) {
  impl_->log->set_event_listener(std::move(listener));
}

Result<std::optional<WindowState>> HeadlessBackend::window_state(std::string_view label) {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  settle(*core);
  // The state is read on the main thread. A missing window gives an empty optional, not an error.
  return core->on_main<std::optional<WindowState>>(
      [core, label = std::string(label)]() -> Result<std::optional<WindowState>> {
        auto w = core->find_window(label);
        if (!w) return std::optional<WindowState>{};
        return std::optional<WindowState>(w->state());
      });
}

Result<shell::Menu> HeadlessBackend::menu() {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  // Unlike activation_policy, the menu is read without settling first.
  return core->on_main<shell::Menu>([core]() -> Result<shell::Menu> { return core->menu(); });
}

Result<shell::ActivationPolicy> HeadlessBackend::activation_policy() {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  settle(*core);
  return core->on_main<shell::ActivationPolicy>([core]() -> Result<shell::ActivationPolicy> { return core->activation_policy(); });
}

// ---- what the user and the system do ---------------------------------------------------

Status HeadlessBackend::activate_menu(std::string id) {
  auto core = impl_->live();
  return on_main_settled(core, [core, id = std::move(id)]() -> Status {
    core->activate_menu_item(id);
    return {};
  });
}

Status HeadlessBackend::reopen() {
  auto core = impl_->live();
  return on_main_settled(core, [core]() -> Status {
    const auto& def = core->definition();
    // Reopen goes straight to the app's run-event handler when it has one; without one the step
    // does nothing.
    if (def.on_run_event) def.on_run_event(shell::ShellHandle(core), shell::RunEvent{shell::RunEventKind::Reopen});
    return {};
  });
}

Status HeadlessBackend::user_close(std::string label) {
  auto core = impl_->live();
  return on_main_settled(core, [core, label = std::move(label)]() -> Status {
    auto w = core->find_window(label);
    // A missing window fails the step, and on_main_settled then returns that failure without
    // settling.
    if (!w) return fail("window not found");
    core->request_close(*w);
    return {};
  });
}

namespace {

// Shared by the user_* actions: it looks the window up on the main thread and fails with "window
// not found" when the window is missing. Otherwise it runs act and then settles.
template <class F>
Status on_user_window(const std::shared_ptr<HeadlessCore>& core, std::string label, F act) {
  return on_main_settled(core, [core, label = std::move(label), act = std::move(act)]() mutable -> Status {
    auto w = core->find_window(label);
    if (!w) return fail("window not found");
    act(*core, *w);
    return {};
  });
}

}  // namespace

Status HeadlessBackend::user_focus(std::string label, bool focused) {
  return on_user_window(impl_->live(), std::move(label), [focused](HeadlessCore& core, HeadlessWindow& w) {
    const auto& s = w.state();
    // Losing focus always takes effect. Gaining it takes effect only for a window that is visible,
    // not minimized and accepts focus.
    if (!focused) core.unfocus_window(w);
    else if (s.visible && !s.minimized && s.accept_focus) core.focus_window(w);
  });
}

Status HeadlessBackend::user_minimize(std::string label) {
  return on_user_window(impl_->live(), std::move(label), [](HeadlessCore& core, HeadlessWindow& w) {
    // Minimizing also takes focus away from the window.
    w.state().minimized = true;
    core.unfocus_window(w);
  });
}

Status HeadlessBackend::user_move(std::string label, shell::PhysicalPosition position) {
  return on_user_window(impl_->live(), std::move(label),
                        [position](HeadlessCore&, HeadlessWindow& w) { w.move_to(position); });
}

Status HeadlessBackend::user_resize(std::string label, shell::PhysicalSize size) {
  return on_user_window(impl_->live(), std::move(label),
                        [size](HeadlessCore&, HeadlessWindow& w) { w.resize_to(size); });
}

// The answers go straight to the environment, with no main-thread step and no settling.
void HeadlessBackend::queue_dialog_answers(std::vector<DialogAnswer> answers) {
  impl_->env->queue_answers(std::move(answers));
}

Status HeadlessBackend::deliver_deep_links(std::string payload_json) {
  auto core = impl_->live();
  return on_main_settled(core, [core, payload = std::move(payload_json)]() -> Status {
    // Each deep-link listener hears the same payload, in the order the core lists them.
    for (const auto& listener : core->deep_links().listeners()) listener(payload);
    return {};
  });
}

Status HeadlessBackend::second_instance(std::vector<std::string> args, std::string cwd, shell::ActionProof proof) {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  // An ended loop fails before the start is handed to the core.
  if (core->queue().ended()) return fail(shell::kLoopEndedError);
  // A real single-instance service hands the start over as this does; the
  // core's rule runs it on a worker thread, and the system side waits until
  // it has been carried out.
  auto [tx, rx] = runtime::oneshot<bool>();
  // The core's callback sends true once the start has been carried out. A wait that gets nothing
  // is reported as an application that is ending.
  core->second_instance(std::move(args), std::move(cwd), std::move(proof),
                        [tx = std::move(tx)]() mutable { tx.send(true); });
  if (!rx.wait()) return fail("the running application did not carry the start out: it is ending");
  // An empty step settles the main thread, so the effects of the start are in place when this
  // returns.
  return on_main_settled(core, []() -> Status { return {}; });
}

Result<std::optional<std::string>> HeadlessBackend::fail_load(std::string label, std::string url, shell::LoadFailureKind kind) {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  auto shown = core->on_main<std::optional<std::string>>(
      [core, label = std::move(label), url = std::move(url), kind]() -> Result<std::optional<std::string>> {
        auto w = core->find_window(label);
        if (!w) return fail("window not found");
        // The engine reports the address it was loading.
        w->state().url = url;
        const auto& handler = core->definition().on_load_failed;
        if (!handler) return std::optional<std::string>{};
        auto page = handler(shell::ShellHandle(core), shell::LoadFailure{label, url, kind});
        // The handler's page, if it gives one, is navigated to. The navigation's result is not
        // checked, and the page is returned either way.
        if (page) (void)shell::ShellWindow(w).navigate(*page);
        return page;
      });
  // Settles whether or not the step succeeded.
  settle(*core);
  return shown;
}

Result<shell::SchemeResponse> HeadlessBackend::scheme_request(std::string url) {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  auto parsed = util::Url::parse(url);
  const shell::SchemeHandler* handler = nullptr;
  if (parsed)
    for (const auto& [name, h] : core->definition().schemes)
      if (util::to_ascii_lower(name) == parsed->scheme()) handler = &h;
  if (!handler) return fail("no handler for the scheme of " + url);
  // The handler runs on the main thread, and its response is returned as it is.
  return core->on_main<shell::SchemeResponse>([handler, url]() -> Result<shell::SchemeResponse> { return (*handler)(url); });
}

Status HeadlessBackend::advance(runtime::Duration d) {
  if (!impl_->clock) return fail("the virtual clock is not in use");
  impl_->clock->advance(d);
  // Work that the clock's advance queued runs before this returns, unless the loop has ended.
  if (auto core = impl_->live(); core && !core->queue().ended()) settle(*core);
  return {};
}

Result<int> HeadlessBackend::request_exit(int code) {
  auto core = impl_->live();
  if (!core) return fail(kNotRunning);
  // The exit code is read only after wait_finished returns.
  core->exit(code);
  wait_finished();
  return core->exit_code();
}

void HeadlessBackend::inject_failure(std::string op, std::string label, std::optional<std::string> error_text) {
  // The failure is stored in the environment under its op and label.
  impl_->env->set_failure(std::move(op), std::move(label), std::move(error_text));
}

// Monitors and tray icons change only in the environment: nothing is posted to the main thread or
// settled.
void HeadlessBackend::set_monitors(std::vector<shell::Monitor> monitors) { impl_->env->set_monitors(std::move(monitors)); }

void HeadlessBackend::set_tray_icon(std::string id, std::optional<shell::Rect> rect) {
  impl_->env->set_tray_icon(std::move(id), rect);
}

void HeadlessBackend::remove_tray_icon(const std::string& id) { impl_->env->remove_tray_icon(id); }

}  // namespace selka::backends::headless
