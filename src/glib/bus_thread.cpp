#include "glib/bus_thread.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "glib/gobject_ptr.hpp"
#include "glib/private_bus.hpp"

namespace selka::glib {

struct BusThread::State {
  const std::string name;
  const GBusType type;
  const std::optional<std::string> address;

  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool ready = false;      // setup has run (or there was none to run)
  bool serving = false;    // the loop runs or is about to
  bool accepting = false;  // post() takes work
  bool stopping = false;
  bool abandoned = false;  // stopped from the thread itself: queued work is dropped
  bool ended = false;
  GDBusConnection* connection = nullptr;
  // Set while accepting, so that work can be attached to it.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  BusThread::Setup setup;
  BusThread::Teardown teardown;
  std::thread thread;

  State(std::string n, GBusType t, std::optional<std::string> a)
      : name(std::move(n)), type(t), address(std::move(a)) {}
};

namespace {

using BusState = BusThread::State;

struct QueuedWork {
  std::shared_ptr<BusState> state;
  std::function<void()> fn;
};

gboolean run_queued_work(gpointer data) {
  auto* work = static_cast<QueuedWork*>(data);
  {
    std::lock_guard lock(work->state->m);
    if (work->state->abandoned) return G_SOURCE_REMOVE;
  }
  work->fn();
  return G_SOURCE_REMOVE;
}

// Under the state's lock: queues fn behind everything attached before. An
// idle source, not g_main_context_invoke, which would run fn at once when
// posted from the thread itself.
void attach_work(const std::shared_ptr<BusState>& s, std::function<void()> fn) {
  auto* work = new QueuedWork{s, std::move(fn)};
  SourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), &run_queued_work, work,
                        [](gpointer data) { delete static_cast<QueuedWork*>(data); });
  g_source_attach(source.get(), s->context);
}

void run_bus_thread(const std::shared_ptr<BusState>& s) {
  pthread_setname_np(pthread_self(), s->name.c_str());
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  MainLoopPtr loop(g_main_loop_new(context, FALSE));
  ObjectRef<GDBusConnection> bus =
      adopt_ref(open_private_bus(s->type, s->address ? s->address->c_str() : nullptr));
  BusThread::Setup setup;
  {
    std::lock_guard lock(s->m);
    setup = std::move(s->setup);
  }
  const bool set_up = bus && (!setup || setup(bus.get()));
  setup = nullptr;
  bool serve = false;
  {
    std::lock_guard lock(s->m);
    serve = set_up && !s->stopping;
    s->serving = serve;
    s->accepting = serve;
    s->connection = set_up ? bus.get() : nullptr;
    s->context = context;
    s->loop = loop.get();
    s->ready = true;
  }
  s->cv.notify_all();
  if (serve) g_main_loop_run(loop.get());

  BusThread::Teardown teardown;
  {
    std::lock_guard lock(s->m);
    s->accepting = false;
    s->serving = false;
    if (!s->abandoned) teardown = std::move(s->teardown);
  }
  if (set_up && teardown) teardown(bus.get());
  teardown = nullptr;
  {
    std::lock_guard lock(s->m);
    s->connection = nullptr;
    s->context = nullptr;
    s->loop = nullptr;
  }
  if (bus) {
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
    bus.reset();
  }
  // What the connection left queued for this context (its callbacks) goes
  // with it; work taken before stop() has run already.
  while (g_main_context_iteration(context, FALSE)) {
  }
  loop.reset();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  {
    std::lock_guard lock(s->m);
    s->ended = true;
  }
  s->cv.notify_all();
}

}  // namespace

BusThread::BusThread(std::string name, GBusType type, std::optional<std::string> address)
    : state_(std::make_shared<State>(std::move(name), type, std::move(address))) {}

BusThread::~BusThread() { stop(); }

bool BusThread::start(Setup setup, Teardown teardown) {
  std::lock_guard lock(state_->m);
  if (state_->started || state_->stopping) return false;
  state_->started = true;
  state_->setup = std::move(setup);
  state_->teardown = std::move(teardown);
  try {
    state_->thread = std::thread([s = state_] { run_bus_thread(s); });
  } catch (const std::system_error&) {
    state_->setup = nullptr;
    state_->teardown = nullptr;
    state_->ready = true;
    state_->ended = true;
    state_->cv.notify_all();
    return false;
  }
  return true;
}

bool BusThread::wait_ready(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->m);
  state_->cv.wait_for(lock, limit, [&] { return state_->ready || state_->ended; });
  return state_->ready && state_->serving;
}

bool BusThread::post(std::function<void()> fn) {
  std::lock_guard lock(state_->m);
  if (!state_->accepting) return false;
  attach_work(state_, std::move(fn));
  return true;
}

GDBusConnection* BusThread::connection() const {
  std::lock_guard lock(state_->m);
  return state_->serving ? state_->connection : nullptr;
}

void BusThread::stop() {
  const std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->m);
  const bool on_thread = s->thread.joinable() && s->thread.get_id() == std::this_thread::get_id();
  s->stopping = true;
  s->accepting = false;
  if (s->serving && on_thread) {
    // The owner is going away under its own callback: what it took is given
    // back now, while it still exists, and nothing queued for it runs.
    s->abandoned = true;
    Teardown teardown = std::move(s->teardown);
    GDBusConnection* bus = s->connection;
    lock.unlock();
    if (teardown) teardown(bus);
    lock.lock();
    g_main_loop_quit(s->loop);
  } else if (s->serving) {
    // Behind every piece of work taken so far.
    attach_work(s, [s] { g_main_loop_quit(s->loop); });
  }
  std::thread thread = std::move(s->thread);
  lock.unlock();
  if (!thread.joinable()) return;
  if (on_thread) thread.detach();
  else thread.join();
}

}  // namespace selka::glib
