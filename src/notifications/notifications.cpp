/*
 * Posts call, missed-call and chat notifications through the platform notification centre and
 * turns the user's responses into events for the main window. init keeps the application handle,
 * installs the response handler, registers the three action categories and asks for alert
 * permission. Categories are rebuilt from TITLES whenever the page sets new action titles. Every
 * posting and settings call first checks is_bundled and does nothing when it is false. Postings
 * run on the main thread, and reads of the settings wait on a oneshot channel with a time limit.
 */
#include "platform/facilities.hpp"
#include "notifications/notifications.hpp"

#include <mutex>

#include "runtime/runtime.hpp"
#include "shell/kept_app.hpp"
#include "util/unicode.hpp"
#include "windows/integrations.hpp"
#include "windows/main_window.hpp"

namespace selka::json {
using namespace selka::notifications;
// Maps the page's camelCase keys to struct members when command arguments are read into these
// records.
const std::vector<Field<NotificationActionTitles>>& RecordSpec<NotificationActionTitles>::fields() {
  using T = NotificationActionTitles;
  static const std::vector<Field<T>> f = {field("accept", &T::accept),           field("decline", &T::decline),
                                          field("callBack", &T::call_back),      field("openHistory", &T::open_history),
                                          field("reply", &T::reply),             field("replyPlaceholder", &T::reply_placeholder),
                                          field("markAsRead", &T::mark_as_read)};
  return f;
}
const std::vector<Field<IncomingCallNotificationPayload>>& RecordSpec<IncomingCallNotificationPayload>::fields() {
  using T = IncomingCallNotificationPayload;
  static const std::vector<Field<T>> f = {field("sessionId", &T::session_id), field("callName", &T::call_name),
                                          field("callNumber", &T::call_number)};
  return f;
}
const std::vector<Field<MissedCallNotificationPayload>>& RecordSpec<MissedCallNotificationPayload>::fields() {
  using T = MissedCallNotificationPayload;
  static const std::vector<Field<T>> f = {field("number", &T::number), field("callerName", &T::caller_name),
                                          field("cdrId", &T::cdr_id), field("body", &T::body)};
  return f;
}
const std::vector<Field<ChatMessageNotificationPayload>>& RecordSpec<ChatMessageNotificationPayload>::fields() {
  using T = ChatMessageNotificationPayload;
  static const std::vector<Field<T>> f = {field("peerExtensionId", &T::peer_extension_id),
                                          field("senderName", &T::sender_name), field("body", &T::body)};
  return f;
}
}  // namespace selka::json

namespace selka::notifications {

namespace un = platform::user_notifications;

// The page's action titles. While this is unset or poisoned, registration uses default-constructed
// titles.
runtime::Poisonable<std::optional<NotificationActionTitles>> TITLES;

namespace {

std::mutex& cell_mutex() {
  static std::mutex m;
  return m;
}
shell::KeptApp& app_cell() {
  static auto* cell = new shell::KeptApp;  // outlives responses arriving during exit
  return *cell;
}
// A test override of is_bundled, guarded by cell_mutex. When it is empty, the real executable
// check is used.
std::function<bool()>& bundle_test() {
  static std::function<bool()> test;
  return test;
}

std::optional<shell::ShellHandle> kept_app() { return app_cell().get(); }

// Returns the first pair whose key matches, or null when the request carried no such key.
const std::string* info(const un::Response& r, std::string_view key) {
  for (const auto& [k, v] : r.request.user_info)
    if (k == key) return &v;
  return nullptr;
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

std::string event_text(std::initializer_list<std::pair<const char*, json::Value>> pairs) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : pairs) out[k] = v;
  return json::write_compact(out);
}

void send_main(const shell::ShellHandle& app, std::string_view name, std::string payload) {
  (void)app.send_window_event("main", name, std::move(payload));
}

// Hands the posting to the main thread; false when it cannot get there.
bool post_on_main(const shell::ShellHandle& app, un::Request request) {
  // Without a bundle, false is returned and nothing is sent to the main thread.
  if (!is_bundled()) return false;
  auto posted = app.run_on_main([request = std::move(request)]() mutable { platform::facilities()->notifications->add(std::move(request)); });
  // True only means the task was queued on the main thread, not that the centre accepted the
  // request.
  return posted.has_value();
}

}  // namespace

json::Value to_json(const MacNotificationSettings& s) {
  json::Value out = json::Value::object();
  out["alertStyle"] = s.alert_style;
  out["authorization"] = s.authorization;
  out["isBundled"] = s.is_bundled;
  return out;
}

std::string authorization_text(int status) {
  switch (status) {
    case 1: return "denied";
    case 2: return "authorized";
    case 3:
    case 4: return "provisional";
    default: return "notDetermined";
  }
}

std::string alert_style_text(int style) {
  switch (style) {
    case 1: return "banner";
    case 2: return "alert";
    default: return "none";
  }
}

bool is_bundled() {
  std::function<bool()> test;
  {
    std::lock_guard lock(cell_mutex());
    test = bundle_test();
  }
  // The test is copied under the lock and called after the lock is released. A test that itself
  // calls is_bundled or set_bundle_test therefore cannot deadlock on the mutex.
  return test ? test() : windows::running_executable_is_bundled();
}

void set_bundle_test(std::function<bool()> test) {
  std::lock_guard lock(cell_mutex());
  bundle_test() = std::move(test);
}

void init(const shell::ShellHandle& app) {
  // The handle is kept before the bundle check, so kept_app holds it in either case.
  app_cell().keep(app);
  if (!is_bundled()) return;
  auto centre = platform::facilities()->notifications;
  centre->set_response_handler(
      [](const un::Response& r, std::function<void()> complete) { did_receive_notification_response(r, complete); });
  register_categories();
  // The answer is dropped here; read_settings later reports the resulting authorization.
  centre->request_authorization(un::AUTHORIZE_ALERT, [](bool) {});
}

std::vector<un::Category> categories_for(const NotificationActionTitles& t) {
  auto plain = [](std::string id, const std::string& title, int options) {
    un::Action a;
    a.identifier = std::move(id);
    a.title = title;
    a.options = options;
    return a;
  };
  un::Action reply = plain("reply", t.reply, 0);
  // The reply action takes text input and also uses the reply title for its send button.
  reply.text_input = true;
  reply.button_title = t.reply;
  reply.placeholder = t.reply_placeholder;
  // These action identifiers must match the ones did_receive_notification_response compares. The
  // decline title labels the "reject" action.
  return {
      {"incoming-call", {plain("accept", t.accept, un::OPTION_FOREGROUND), plain("reject", t.decline, un::OPTION_DESTRUCTIVE)}},
      {"missed-call",
       {plain("call-back", t.call_back, un::OPTION_FOREGROUND), plain("open-history", t.open_history, un::OPTION_FOREGROUND)}},
      {"chat-message", {reply, plain("mark-as-read", t.mark_as_read, 0)}},
  };
}

void register_categories() {
  NotificationActionTitles titles;
  {
    auto guard = TITLES.lock();
    // TITLES that are poisoned or never set leave the titles default-constructed.
    if (!guard.poisoned() && *guard) titles = **guard;
  }
  platform::facilities()->notifications->set_categories(categories_for(titles));
}

void did_receive_notification_response(const un::Response& r, const std::function<void()>& complete) {
  auto app = kept_app();
  // Without a kept handle no event is sent, but complete still runs at the end.
  if (app) {
    const std::string category = r.request.category.value_or("");
    const std::string& action = r.action_identifier;
    if (category == "missed-call") {
      const std::string* number = info(r, "number");
      const std::string* cdr = info(r, "cdr_id");
      // Every action identifier other than call-back is reported as open-history, and the window
      // is shown before the event.
      const char* chosen = action == "call-back" ? "call-back" : "open-history";
      windows::show_main_window_impl(*app);
      // A missing cdr_id is sent as null, and a missing number as an empty string.
      send_main(*app, "missed-call-action",
                event_text({{"action", chosen},
                            {"cdr_id", cdr ? json::Value(*cdr) : json::Value(nullptr)},
                            {"number", number ? *number : std::string()}}));
    } else if (category == "chat-message") {
      const std::string* peer_info = info(r, "peer_extension_id");
      const std::string peer = peer_info ? *peer_info : std::string();
      if (action == "mark-as-read") {
        send_main(*app, "chat-action", event_text({{"action", "mark-as-read"}, {"peer_extension_id", peer}}));
      } else if (action == "reply") {
        const std::string text = r.user_text.value_or("");
        // Reply text that is only white space sends nothing and does not show the window. Any
        // other text is sent untrimmed.
        if (!util::trim_unicode_white_space(text).empty())
          send_main(*app, "chat-action", event_text({{"action", "reply"}, {"peer_extension_id", peer}, {"text", text}}));
      } else {
        windows::show_main_window_impl(*app);
      }
    } else if (const std::string* session = info(r, "session_id")) {
      if (action == "accept") {
        windows::show_main_window_impl(*app);
        send_main(*app, "call-action", event_text({{"action", "accept"}, {"session_id", *session}}));
      } else if (action == "reject") {
        // Reject sends its event without showing the window. Any other action only shows the
        // window.
        send_main(*app, "call-action", event_text({{"action", "reject"}, {"session_id", *session}}));
      } else {
        windows::show_main_window_impl(*app);
      }
    }
  }
  // Called on every path, whether or not a handle was kept.
  if (complete) complete();
}

un::Request incoming_call_request(const IncomingCallNotificationPayload& p) {
  // The title falls back from the call name to the number and then to "Selka"; an empty string
  // counts as absent. The session id is both the request's first field and its user info, so a
  // response can be traced back to the call.
  std::string title = present(p.call_name) ? *p.call_name : present(p.call_number) ? *p.call_number : "Selka";
  return {p.session_id, std::move(title), "Incoming call", "incoming-call", {{"session_id", p.session_id}}};
}

un::Request missed_call_request(const MissedCallNotificationPayload& p) {
  const std::string number = p.number.value_or("");
  std::string title = present(p.caller_name) ? *p.caller_name : !number.empty() ? number : "Selka";
  un::UserInfo user_info{{"number", number}};
  if (present(p.cdr_id)) user_info.emplace_back("cdr_id", *p.cdr_id);
  // With no number, every missed call shares the first field "missed-unknown". A number "555"
  // gives "missed-555".
  return {number.empty() ? "missed-unknown" : "missed-" + number, std::move(title), p.body, "missed-call",
          std::move(user_info)};
}

un::Request chat_message_request(const ChatMessageNotificationPayload& p) {
  // One first field per peer, and "Selka" as the title when the sender name is empty.
  return {"chat-" + p.peer_extension_id, p.sender_name.empty() ? "Selka" : p.sender_name, p.body, "chat-message",
          {{"peer_extension_id", p.peer_extension_id}}};
}

bool show_incoming_call(const shell::ShellHandle& app, IncomingCallNotificationPayload payload) {
  return post_on_main(app, incoming_call_request(payload));
}
bool show_missed_call(const shell::ShellHandle& app, MissedCallNotificationPayload payload) {
  return post_on_main(app, missed_call_request(payload));
}
bool show_chat_message(const shell::ShellHandle& app, ChatMessageNotificationPayload payload) {
  return post_on_main(app, chat_message_request(payload));
}
bool show_test(const shell::ShellHandle& app, std::string title, std::string body) {
  // The test request carries no category and no user info, so a response to it sends no event and
  // shows no window.
  return post_on_main(app, un::Request{"selka-test-notification", std::move(title), std::move(body), std::nullopt, {}});
}

void remove_delivered(const shell::ShellHandle&, const std::string& identifier) {
  if (!is_bundled()) return;
  platform::facilities()->notifications->remove_delivered({identifier});
}

MacNotificationSettings read_settings() {
  // Without a bundle, default settings are returned and the centre is never asked.
  if (!is_bundled()) return {};
  auto [tx, rx] = runtime::oneshot<MacNotificationSettings>();
  auto sender = std::make_shared<runtime::OneshotSender<MacNotificationSettings>>(std::move(tx));
  platform::facilities()->notifications->get_settings([sender](un::Settings s) {
    (void)sender->send({true, authorization_text(s.authorization_status), alert_style_text(s.alert_style)});
  });
  // A centre that does not answer within SETTINGS_WAIT gives bundled, "notDetermined" and "none"
  // instead of blocking.
  auto answer = runtime::wait_until_clock(rx, std::chrono::duration_cast<runtime::Duration>(SETTINGS_WAIT));
  return answer ? *answer : MacNotificationSettings{true, "notDetermined", "none"};
}

MacNotificationSettings request_permission() {
  if (!is_bundled()) return {};
  auto [tx, rx] = runtime::oneshot<bool>();
  auto sender = std::make_shared<runtime::OneshotSender<bool>>(std::move(tx));
  platform::facilities()->notifications->request_authorization(un::AUTHORIZE_SOUND | un::AUTHORIZE_ALERT,
                                      [sender](bool granted) { (void)sender->send(granted); });
  (void)runtime::wait_until_clock(rx, std::chrono::duration_cast<runtime::Duration>(PERMISSION_WAIT));
  return read_settings();
}

std::vector<commands::CommandDescriptor> commands() {
  using commands::Arg;
  using commands::Handle;
  using commands::make_command;
  using commands::Mode;
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("show_incoming_call_notification", Mode::Sync, show_incoming_call, Handle{},
                              Arg<IncomingCallNotificationPayload>{"payload"}));
  rows.push_back(make_command("show_missed_call_notification", Mode::Sync, show_missed_call, Handle{},
                              Arg<MissedCallNotificationPayload>{"payload"}));
  rows.push_back(make_command("show_chat_message_notification", Mode::Sync, show_chat_message, Handle{},
                              Arg<ChatMessageNotificationPayload>{"payload"}));
  rows.push_back(make_command(
      "set_notification_action_titles", Mode::Sync,
      [](const shell::ShellHandle& app, NotificationActionTitles titles) {
        {
          auto guard = TITLES.lock();
          // While TITLES is poisoned, new titles are dropped and re-registration falls back to
          // default titles.
          if (!guard.poisoned()) *guard = std::move(titles);
        }
        // Registration is posted to the main thread and not awaited, and a failed post is ignored.
        if (is_bundled()) (void)app.run_on_main([] { register_categories(); });
      },
      Handle{}, Arg<NotificationActionTitles>{"titles"}));
  rows.push_back(make_command("show_test_notification", Mode::Async, show_test, Handle{}, Arg<std::string>{"title"},
                              Arg<std::string>{"body"}));
  // Both wait for the centre's answer: on the blocking pool.
  rows.push_back(make_command("get_mac_notification_settings", Mode::Blocking, [] { return to_json(read_settings()); }));
  rows.push_back(
      make_command("request_mac_notification_permission", Mode::Blocking, [] { return to_json(request_permission()); }));
  return rows;
}

}  // namespace selka::notifications
