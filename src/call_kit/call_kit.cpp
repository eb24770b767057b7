/*
 * Connects the page's call sessions with the system call provider. Each session id is paired with
 * a provider UUID in SESSION_UUIDS. report_call posts work to the main thread, where
 * report_on_main chooses an incoming, outgoing or established report. The Delegate turns provider
 * callbacks back into "call-action" and "callkit-audio-session" events for the main window. The
 * handle, provider and delegate live in the mutex-guarded Cells: init must run before any event
 * can reach the page, and reset clears everything. LOCALLY_ANSWERED_UUIDS keeps an answer the page
 * asked for from coming back to the page as an "answer" action.
 */
#include "call_kit/call_kit.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "config/window_labels.hpp"
#include "json/value.hpp"
#include "platform/facilities.hpp"
#include "platform/call_provider/call_provider.hpp"
#include "spotlight/spotlight.hpp"
#include "windows/integrations.hpp"

namespace selka::call_kit {

runtime::Poisonable<std::vector<std::pair<std::string, std::string>>> SESSION_UUIDS;
runtime::Poisonable<std::vector<std::string>> LOCALLY_ANSWERED_UUIDS;

namespace {

// The end reason passed to report_ended for each ended call.
constexpr int REMOTE_ENDED = 2;

class Delegate : public platform::call_provider::ProviderDelegate {
 public:
  // A provider reset drops every session-to-UUID pair, while the locally answered list stays as it
  // is.
  void provider_did_reset() override { SESSION_UUIDS.lock()->clear(); }
  void perform_start_call(const std::string& uuid) override;
  void perform_answer_call(const std::string& uuid) override;
  void perform_end_call(const std::string& uuid) override { emit_call_action("hangup", uuid); }
  void did_activate_audio_session() override { emit_audio_session_state("activated", std::nullopt); }
  void did_deactivate_audio_session() override { emit_audio_session_state("deactivated", std::nullopt); }
};

// The handle, the provider (with the delegate it keeps alive) and the
// previous activity handler. Read from the main thread
// and from the handlers, which the system calls there too.
struct Cells {
  std::mutex m;
  // Weak, so the handle does not keep an ended application alive.
  std::weak_ptr<shell::ShellCore> app;
  std::shared_ptr<platform::call_provider::CallProvider> provider;
  std::shared_ptr<Delegate> delegate;
  ActivityHandler previous;
};

Cells& cells() {
  static Cells c;
  return c;
}

std::optional<shell::ShellHandle> app_handle() {
  std::lock_guard l(cells().m);
  if (auto core = cells().app.lock()) return shell::ShellHandle(std::move(core));
  return std::nullopt;
}

std::shared_ptr<platform::call_provider::CallProvider> state() {
  std::lock_guard l(cells().m);
  return cells().provider;
}

void Delegate::perform_start_call(const std::string& uuid) {
  if (auto p = state()) p->report_outgoing_connecting(uuid);
}

void Delegate::perform_answer_call(const std::string& uuid) {
  bool marked;
  {
    // Each mark is used up once: the page answers, report_established marks the UUID and asks the
    // provider to answer, and the provider's callback then finds the mark, erases it and sends
    // nothing back.
    auto list = LOCALLY_ANSWERED_UUIDS.lock();
    marked = std::ranges::find(*list, uuid) != list->end();
    std::erase(*list, uuid);
  }
  if (!marked) emit_call_action("answer", uuid);
}

// The provider's handle is the call number when there is one, and otherwise the session id.
std::string call_handle(const windows::ShowCallPayload& p) { return p.call_number.value_or(p.session_id); }

// A session is reported as a new call once only; the bookkeeping runs with
// or without a provider.
std::optional<std::string> new_call(const windows::ShowCallPayload& p) {
  // A session that already has a UUID gets no second report, so repeated incoming or outgoing
  // payloads are ignored.
  if (uuid_for_session(p.session_id)) return std::nullopt;
  std::string uuid = platform::call_provider::new_uuid_text();
  // The pair is stored even without a provider, so later established and ended reports still find
  // it.
  store_pair(p.session_id, uuid);
  return uuid;
}

void report_incoming(const windows::ShowCallPayload& p) {
  auto uuid = new_call(p);
  if (!uuid) return;
  if (auto provider = state()) provider->report_new_incoming(*uuid, call_handle(p), p.call_name);
}

void report_outgoing(const windows::ShowCallPayload& p) {
  auto uuid = new_call(p);
  if (!uuid) return;
  if (auto provider = state()) provider->request_start_call(*uuid, call_handle(p));
}

void report_established(const windows::ShowCallPayload& p) {
  auto uuid = uuid_for_session(p.session_id);
  // An established report needs a known session, a UUID that parses and a direction; otherwise it
  // does nothing.
  if (!uuid || !platform::call_provider::uuid_parses(*uuid) || !p.direction) return;
  auto provider = state();
  if (*p.direction == "outgoing") {
    if (provider) provider->report_outgoing_connected(*uuid);
    // Donated with the call name, or the number again when there is no name.
    if (p.call_number) platform::call_provider::donate({*p.call_number, p.call_name.value_or(*p.call_number)});
  } else if (*p.direction == "incoming") {
    // Marked before the answer is requested, so the delegate's answer callback finds the mark.
    mark_locally_answered(*uuid);
    if (provider) provider->request_answer_call(*uuid);
  }
}

void send_to_main(std::string_view event, const json::Value& payload) {
  // With no live application the event is dropped, and send failures are ignored.
  if (auto app = app_handle()) (void)app->send_window_event(config::kMainWindowLabel, event, json::write_compact(payload));
}

// Shows, unminimizes and focuses "main" in one request with the proof of
// the user's action, when main exists; failures are dropped, and neither the
// activation policy nor the stealth capture changes.
void bring_main_forward(const shell::ShellHandle& app, const shell::ActionProof& proof) {
  auto main = app.get_window(config::kMainWindowLabel);
  if (!main) return;
  (void)main->present(proof);
}

}  // namespace

void init(shell::ShellHandle app) {
  {
    std::lock_guard l(cells().m);
    // Only set when no live handle is kept, so a second init keeps the first application's handle
    // while that application lives.
    if (cells().app.expired()) cells().app = app.core();
  }
  // Unbundled programs keep the handle for events but take no provider, so nothing is reported to
  // the system.
  if (!windows::integration_hooks(app)->is_bundled()) return;
  auto provider = *platform::facilities()->call_provider;
  if (!provider) return;
  auto delegate = std::make_shared<Delegate>();
  provider->set_delegate(delegate);
  std::lock_guard l(cells().m);
  cells().provider = std::move(provider);
  cells().delegate = std::move(delegate);
}

void reset() {
  {
    std::lock_guard l(cells().m);
    cells().app.reset();
    cells().provider.reset();
    cells().delegate.reset();
    cells().previous = nullptr;
  }
  SESSION_UUIDS.lock()->clear();
  LOCALLY_ANSWERED_UUIDS.lock()->clear();
}

// The payload is cloned so the posted task owns its own copy, and a failed post is ignored.
void report_call(shell::ShellHandle app, const windows::ShowCallPayload& payload) {
  (void)app.run_on_main([copy = payload.clone()] { report_on_main(copy); });
}

void report_on_main(const windows::ShowCallPayload& payload) {
  // Any other kind is ignored.
  if (payload.kind == "incoming") report_incoming(payload);
  else if (payload.kind == "outgoing") report_outgoing(payload);
  else if (payload.kind == "established") report_established(payload);
}

void report_call_ended(shell::ShellHandle app, const std::string& session_id) {
  (void)app.run_on_main([session_id] {
    // Sessions that were never reported end here without touching the provider.
    auto uuid = remove_session(session_id);
    if (!uuid) return;
    // The call is over: an answer the system never performed would
    // otherwise leave its mark behind for good.
    std::erase(*LOCALLY_ANSWERED_UUIDS.lock(), *uuid);
    if (!platform::call_provider::uuid_parses(*uuid)) return;
    if (auto provider = state()) provider->report_ended(*uuid, REMOTE_ENDED);
  });
}

std::optional<std::string> uuid_for_session(const std::string& session_id) {
  auto list = SESSION_UUIDS.lock();
  // A linear search over the pairs, keyed by session id.
  auto it = std::ranges::find(*list, session_id, &std::pair<std::string, std::string>::first);
  if (it == list->end()) return std::nullopt;
  return it->second;
}

void store_pair(const std::string& session_id, const std::string& uuid) {
  auto list = SESSION_UUIDS.lock();
  // Any earlier pair for the session is removed first, which keeps at most one pair per session
  // id.
  std::erase_if(*list, [&](const auto& p) { return p.first == session_id; });
  list->emplace_back(session_id, uuid);
}

std::optional<std::string> remove_session(const std::string& session_id) {
  auto list = SESSION_UUIDS.lock();
  auto it = std::ranges::find(*list, session_id, &std::pair<std::string, std::string>::first);
  if (it == list->end()) return std::nullopt;
  std::string uuid = it->second;
  std::erase_if(*list, [&](const auto& p) { return p.first == session_id; });
  return uuid;
}

void mark_locally_answered(const std::string& uuid) { LOCALLY_ANSWERED_UUIDS.lock()->push_back(uuid); }

void emit_call_action(const std::string& action, const std::string& uuid) {
  std::optional<std::string> session;
  {
    auto list = SESSION_UUIDS.lock();
    // A reverse lookup by UUID; a UUID that belongs to no session sends nothing.
    auto it = std::ranges::find(*list, uuid, &std::pair<std::string, std::string>::second);
    if (it != list->end()) session = it->first;
  }
  if (!session) return;
  json::Value payload = json::Value::object();
  payload["action"] = action;
  payload["session_id"] = *session;
  send_to_main("call-action", payload);
}

void emit_audio_session_state(const std::string& state, const std::optional<std::string>& detail) {
  json::Value payload = json::Value::object();
  // The detail is null when none is given.
  payload["detail"] = detail ? json::Value(*detail) : json::Value(nullptr);
  payload["state"] = state;
  send_to_main("callkit-audio-session", payload);
}

void set_previous_activity_handler(ActivityHandler previous) {
  std::lock_guard l(cells().m);
  // Only the first handler is kept until reset clears it.
  if (!cells().previous) cells().previous = std::move(previous);
}

bool continue_user_activity(const UserActivity* activity) {
  ActivityHandler previous;
  {
    std::lock_guard l(cells().m);
    // The handler is copied under the lock and called after the lock is released.
    previous = cells().previous;
  }
  auto app = app_handle();
  if (activity && app) {
    // Only the first contact is used; an absent or empty first handle falls through to the
    // previous handler.
    if (activity->activity_type == START_CALL_ACTIVITY && activity->start_call_contacts &&
        !activity->start_call_contacts->empty()) {
      const auto& first = activity->start_call_contacts->front();
      if (first && !first->empty()) {
        bring_main_forward(*app, activity->proof);
        json::Value payload = json::Value::object();
        payload["number"] = *first;
        send_to_main("make-call", payload);
        return true;
      }
    } else if (activity->activity_type == SEARCH_ITEM_ACTIVITY && activity->search_identifier &&
               !activity->search_identifier->empty()) {
      bring_main_forward(*app, activity->proof);
      spotlight::deliver_open(*app, *activity->search_identifier);
      return true;
    }
  }
  // Reached for a null activity, a missing application or an activity not handled above.
  return previous ? previous(activity) : false;
}

}  // namespace selka::call_kit
