// The sound server through libpulse, with a plain main loop driven here so
// that every exchange has a deadline: a stopped server cannot hold a caller
// (and the lock the caller holds) for longer than the limit.
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>

#include <functional>
#include <map>

#include "platform/sound_server/sound_server.hpp"

namespace selka::platform::sound_server {

namespace {

using Clock = std::chrono::steady_clock;

// Copies each key whose value libpulse can read as a string; other keys are left out, and a null
// list gives an empty map.
Properties read_proplist(const pa_proplist* list) {
  Properties out;
  if (!list) return out;
  void* state = nullptr;
  // The opaque state starts null and libpulse advances it on each call; the loop ends when the
  // iterator answers null.
  while (const char* key = pa_proplist_iterate(list, &state)) {
    if (const char* value = pa_proplist_gets(list, key)) out.emplace(key, value);
  }
  return out;
}

// One connection to the server, closed with the object.
class Session {
 public:
  // Either allocation may fail and leave its pointer null; connect then answers false rather than
  // the constructor throwing.
  explicit Session(std::chrono::milliseconds limit) : limit_(limit) {
    loop_ = pa_mainloop_new();
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "Selka");
  }
  // The context is disconnected and released before the loop whose API it was created on is freed.
  ~Session() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // False when no server answers within the limit.
  bool connect() {
    if (!context_) return false;
    // A negative answer means the attempt was refused at once, before the loop ever ran.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    // Waits for READY or a terminal state; the second check tells them apart, and a time-out also
    // gives false.
    return iterate_until([&] {
      auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  // Runs one operation to its end; the error is the server's code, or a
  // time-out.
  std::expected<void, QueryError> finish(pa_operation* op, const bool& done) {
    // A null operation means libpulse refused the request outright; the context's error code says
    // why.
    if (!op) return std::unexpected(QueryError{pa_context_errno(context_)});
    // Ends when the callback marked the list done, when the operation stopped by itself, or at the
    // deadline.
    bool ended = iterate_until([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // After a time-out this keeps libpulse from later calling back into a Collector that is about
    // to leave scope.
    pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ended) return std::unexpected(QueryError{PA_ERR_TIMEOUT});
    // Set by mark_failed when a list callback reported eol < 0; it takes precedence over the plain
    // not-done case.
    if (failed_) return std::unexpected(QueryError{failed_});
    // The operation stopped without the callback signalling done, such as when the connection
    // dropped.
    if (!done) return std::unexpected(QueryError{pa_context_errno(context_) ? pa_context_errno(context_) : PA_ERR_UNKNOWN});
    return {};
  }

  pa_context* context() const { return context_; }
  void mark_failed() { failed_ = pa_context_errno(context_) ? pa_context_errno(context_) : PA_ERR_UNKNOWN; }

 private:
  // Drives the loop by hand with a fresh deadline per call, so each exchange gets its own limit_.
  // Each poll waits at most the time left: with a 2 s limit and 1.5 s spent, it waits at most
  // 500000 µs.
  bool iterate_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + limit_;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      // Any loop error ends the wait as a failure, the same as a time-out.
      if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  std::chrono::milliseconds limit_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  int failed_ = 0;
};

// The list callbacks of libpulse share one shape: an item, or the end (eol
// > 0), or a failure (eol < 0).
template <class Info, class Fn>
struct Collector {
  Session* session;
  Fn on_item;
  bool done = false;
  // libpulse calls this once per item and once more at the end; raw is the Collector given to the
  // start function.
  static void callback(pa_context*, const Info* info, int eol, void* raw) {
    auto* self = static_cast<Collector*>(raw);
    if (eol < 0) {
      self->session->mark_failed();
      self->done = true;
    } else if (eol > 0 || !info) {
      self->done = true;
    } else {
      self->on_item(*info);
    }
  }
};

// The Collector lives on this frame, so finish must cancel the operation before this returns.
template <class Info, class Start, class Fn>
std::expected<void, QueryError> list(Session& s, Start start, Fn on_item) {
  Collector<Info, Fn> c{&s, std::move(on_item)};
  pa_operation* op = start(s.context(), &Collector<Info, Fn>::callback, &c);
  return s.finish(op, c.done);
}

// Each query opens a Session of its own, so no connection state survives between calls.
class PulseSoundServer final : public SoundServer {
 public:
  explicit PulseSoundServer(std::chrono::milliseconds limit) : limit_(limit) {}

  std::expected<std::vector<CaptureStream>, QueryError> capture_streams() override {
    Session s(limit_);
    // An unreachable server is not an error: the caller simply sees no streams.
    if (!s.connect()) return std::vector<CaptureStream>{};
    std::map<std::uint32_t, Properties> clients;
    // Clients come first, so each stream below can be joined to its client's properties by index.
    auto r = list<pa_client_info>(s, pa_context_get_client_info_list,
                                  [&](const pa_client_info& c) { clients[c.index] = read_proplist(c.proplist); });
    if (!r) return std::unexpected(r.error());
    std::map<std::uint32_t, bool> suspended;
    // Sources next: a stream counts as running only while its source is not suspended.
    r = list<pa_source_info>(s, pa_context_get_source_info_list,
                             [&](const pa_source_info& i) { suspended[i.index] = i.state == PA_SOURCE_SUSPENDED; });
    if (!r) return std::unexpected(r.error());
    std::vector<CaptureStream> out;
    r = list<pa_source_output_info>(s, pa_context_get_source_output_info_list, [&](const pa_source_output_info& o) {
      CaptureStream stream;
      stream.properties = read_proplist(o.proplist);
      // emplace keeps a key already present, so the stream's own value wins over its client's.
      if (auto it = clients.find(o.client); it != clients.end())
        for (const auto& [k, v] : it->second) stream.properties.emplace(k, v);  // the stream's own win
      // Only a whole positive integer is taken: "1234" gives 1234, while "12ab", "0" or "-5" leave
      // pid empty. stoll's exceptions on non-numbers or overflow are swallowed the same way.
      if (auto it = stream.properties.find(PA_PROP_APPLICATION_PROCESS_ID); it != stream.properties.end()) {
        try {
          std::size_t used = 0;
          long long pid = std::stoll(it->second, &used);
          if (used == it->second.size() && pid > 0) stream.pid = pid;
        } catch (...) {
        }
      }
      // A stream whose source is missing from the list counts as not running.
      auto source = suspended.find(o.source);
      stream.running = !o.corked && source != suspended.end() && !source->second;
      out.push_back(std::move(stream));
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // One connection serves three exchanges in order: the server info for the default source, the
  // modules, then the sources.
  std::expected<Inputs, QueryError> inputs() override {
    Session s(limit_);
    if (!s.connect()) return Inputs{};
    Inputs out;
    // The callback is a plain function pointer, so the output and the done flag travel through the
    // user-data pointer.
    struct ServerInfo {
      Inputs* out;
      bool done = false;
    } info{&out};
    pa_operation* op = pa_context_get_server_info(
        s.context(),
        [](pa_context*, const pa_server_info* i, void* raw) {
          auto* self = static_cast<ServerInfo*>(raw);
          // An empty default name is treated like none and leaves default_name unset.
          if (i && i->default_source_name && *i->default_source_name) self->out->default_name = i->default_source_name;
          self->done = true;
        },
        &info);
    if (auto r = s.finish(op, info.done); !r) return std::unexpected(r.error());
    std::map<std::uint32_t, std::string> modules;
    // Modules come first so each source's owner_module index can be turned into a name below.
    auto r = list<pa_module_info>(s, pa_context_get_module_info_list, [&](const pa_module_info& m) {
      if (m.name) modules[m.index] = m.name;
    });
    if (!r) return std::unexpected(r.error());
    r = list<pa_source_info>(s, pa_context_get_source_info_list, [&](const pa_source_info& i) {
      InputDevice d;
      d.name = i.name ? i.name : "";
      d.description = i.description ? i.description : "";
      d.properties = read_proplist(i.proplist);
      d.hardware = (i.flags & PA_SOURCE_HARDWARE) != 0;
      d.monitor = i.monitor_of_sink != PA_INVALID_INDEX;
      // A source whose owner module is unlisted, or has no name, keeps module_name empty.
      if (auto it = modules.find(i.owner_module); it != modules.end()) d.module_name = it->second;
      out.devices.push_back(std::move(d));
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace

// The limit bounds the connection and each exchange separately, not a query as a whole.
std::shared_ptr<SoundServer> make_pulse_sound_server(std::chrono::milliseconds limit) {
  return std::make_shared<PulseSoundServer>(limit);
}

}  // namespace selka::platform::sound_server
