// The notification service, over the program's notification centre.
// Listeners: "notification" hears each notification the page shows,
// "actionPerformed" the user's actions on them; both arrive as the page
// events "notification://notification" and "notification://actionPerformed".
#include "platform/page_notifications/page_notifications.hpp"
#include "shell_plugins/context.hpp"

namespace selka::shell_plugins {
namespace {
namespace pn = platform::page_notifications;

// What a page writes for one notification.
struct NotificationOptions {
  // When a page leaves this out, post takes the next number from the shared counter. When it gives
  // one, that number is used as is, and nothing here compares it with numbers already posted.
  std::optional<std::int32_t> id;
  std::string title;
  std::optional<std::string> body;
  std::optional<std::string> channel_id;
  std::optional<std::string> group;
  std::optional<std::string> action_type_id;
  std::optional<bool> silent;
  // Any JSON value. It is stored on the notification as compact text and parsed back whenever the
  // notification is reported.
  std::optional<json::Value> extra;
};

// One action a notification can offer. Its three flags each become false when
// register_action_types sees them missing.
struct ActionOptions {
  std::string id;
  std::string title;
  std::optional<bool> foreground;
  std::optional<bool> destructive;
  std::optional<bool> input;
};

struct ActionTypeOptions {
  std::string id;
  std::vector<ActionOptions> actions;
};

struct ChannelOptions {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  // When missing this becomes 3, and create_channel rejects anything outside 0 to 4.
  std::optional<std::int32_t> importance;
};

}  // namespace
}  // namespace selka::shell_plugins

namespace selka::json {

using selka::shell_plugins::ActionOptions;
using selka::shell_plugins::ActionTypeOptions;
using selka::shell_plugins::ChannelOptions;
using selka::shell_plugins::NotificationOptions;

// Maps the camelCase keys pages write, such as channelId and actionTypeId, onto the members. The
// table is a function-local static, built on first use and returned by reference.
template <>
struct RecordSpec<NotificationOptions> {
  static constexpr std::string_view name = "NotificationOptions";
  static const std::vector<Field<NotificationOptions>>& fields() {
    using N = NotificationOptions;
    static const std::vector<Field<N>> f = {
        field("id", &N::id),         field("title", &N::title),
        field("body", &N::body),     field("channelId", &N::channel_id),
        field("group", &N::group),   field("actionTypeId", &N::action_type_id),
        field("silent", &N::silent), field("extra", &N::extra),
    };
    return f;
  }
};

template <>
struct RecordSpec<ActionOptions> {
  static constexpr std::string_view name = "Action";
  static const std::vector<Field<ActionOptions>>& fields() {
    using A = ActionOptions;
    static const std::vector<Field<A>> f = {
        field("id", &A::id),
        field("title", &A::title),
        field("foreground", &A::foreground),
        field("destructive", &A::destructive),
        field("input", &A::input),
    };
    return f;
  }
};

template <>
struct RecordSpec<ActionTypeOptions> {
  static constexpr std::string_view name = "ActionType";
  static const std::vector<Field<ActionTypeOptions>>& fields() {
    using T = ActionTypeOptions;
    static const std::vector<Field<T>> f = {field("id", &T::id), field("actions", &T::actions)};
    return f;
  }
};

template <>
struct RecordSpec<ChannelOptions> {
  static constexpr std::string_view name = "Channel";
  static const std::vector<Field<ChannelOptions>>& fields() {
    using C = ChannelOptions;
    static const std::vector<Field<C>> f = {
        field("id", &C::id),
        field("name", &C::name),
        field("description", &C::description),
        field("importance", &C::importance),
    };
    return f;
  }
};

}  // namespace selka::json

namespace selka::shell_plugins {

namespace {

// These are the only event names register_notification_listener accepts. They are also the keys of
// state.notification_listeners.
constexpr std::string_view kEvents[] = {"notification", "actionPerformed"};

// Fails when the hooks hold no notification centre. Otherwise it returns a plain pointer to the
// centre the hooks hold.
Result<pn::NotificationCenter*> centre(Call& c) {
  if (!c.hooks().notifications) return fail("notifications are not available");
  return c.hooks().notifications.get();
}

// Missing optional fields become null rather than missing keys, so every payload has the same
// keys. Stored extra text that does not parse also becomes null.
json::Value to_json(const pn::Notification& n) {
  json::Value out = {{"id", n.id}, {"title", n.title}};
  out["body"] = n.body ? json::Value(*n.body) : json::Value(nullptr);
  out["channelId"] = n.channel_id ? json::Value(*n.channel_id) : json::Value(nullptr);
  out["group"] = n.group ? json::Value(*n.group) : json::Value(nullptr);
  out["actionTypeId"] = n.action_type_id ? json::Value(*n.action_type_id) : json::Value(nullptr);
  out["silent"] = n.silent;
  json::Value extra = nullptr;
  if (n.extra_json)
    if (auto parsed = json::parse(*n.extra_json)) extra = std::move(*parsed);
  out["extra"] = std::move(extra);
  return out;
}

json::Value list_json(const std::vector<pn::Notification>& list) {
  json::Value out = json::Value::array();
  for (const auto& n : list) out.push_back(to_json(n));
  return out;
}

// Copies the window list while holding state.m, so the caller can send to windows without holding
// the lock. An event with no listeners gives an empty list.
std::vector<std::string> listeners_of(ServiceState& state, std::string_view event) {
  std::lock_guard lock(state.m);
  auto it = state.notification_listeners.find(event);
  return it == state.notification_listeners.end() ? std::vector<std::string>{} : it->second;
}

// Posts one notification and tells the pages that listen for it.
Result<std::int32_t> post(Call& c, const NotificationOptions& o) {
  auto center = centre(c);
  if (!center) return std::unexpected(center.error());
  pn::Notification n;
  {
    std::lock_guard lock(c.state().m);
    // Read and bump the counter under the lock so two posts never draw the same number. With the
    // counter at 5 and no id given, n.id is 5 and the counter becomes 6. A given id of 42 leaves
    // the counter at 5.
    n.id = o.id ? *o.id : c.state().next_notification_id++;
  }
  n.title = o.title;
  n.body = o.body;
  n.channel_id = o.channel_id;
  n.group = o.group;
  n.action_type_id = o.action_type_id;
  n.silent = o.silent.value_or(false);
  if (o.extra) n.extra_json = json::write_compact(*o.extra);
  // If the centre refuses the notification, no listener hears of it and its error is returned.
  if (auto posted = (*center)->post(n); !posted) return std::unexpected(posted.error());
  json::Value payload = to_json(n);
  // Listeners hear only after a successful post. The payload has the same shape as the entries of
  // get_pending and get_active.
  for (const auto& window : listeners_of(c.state(), "notification"))
    send_to_window(c.app(), window, "notification://notification", payload);
  return n.id;
}

Answer is_permission_granted(Call& c) {
  PLUGIN_TRY(center, centre(c));
  return done(center->permission() == pn::Permission::Granted);
}

Answer permission_state(Call& c) {
  PLUGIN_TRY(center, centre(c));
  return done(pn::permission_name(center->permission()));
}

Answer check_permissions(Call& c) {
  PLUGIN_TRY(center, centre(c));
  return done({{"display", pn::permission_name(center->permission())}});
}

Answer request_permission(Call& c) {
  PLUGIN_TRY(center, centre(c));
  return done(pn::permission_name(center->request_permission()));
}

// Same as show, but the page gets no id back.
Answer notify(Call& c) {
  PLUGIN_TRY(options, c.arg<NotificationOptions>("options"));
  if (auto posted = post(c, options); !posted) return failed(posted.error());
  return done();
}

Answer show(Call& c) {
  PLUGIN_TRY(options, c.arg<NotificationOptions>("options"));
  PLUGIN_TRY(id, post(c, options));
  return done(id);
}

// Stops at the first notification that fails and answers with that error. The ones posted before
// it stay posted, and their ids are not returned.
Answer batch(Call& c) {
  PLUGIN_TRY(list, c.arg<std::vector<NotificationOptions>>("notifications"));
  json::Value ids = json::Value::array();
  for (const auto& options : list) {
    PLUGIN_TRY(id, post(c, options));
    ids.push_back(id);
  }
  return done(std::move(ids));
}

// The argument is read before the centre is looked up, so a bad argument is reported even when
// notifications are unavailable.
Answer cancel(Call& c) {
  PLUGIN_TRY(ids, c.arg<std::vector<std::int32_t>>("notifications"));
  PLUGIN_TRY(center, centre(c));
  center->cancel(ids);
  return done();
}

Answer get_pending(Call& c) {
  PLUGIN_TRY(center, centre(c));
  return done(list_json(center->pending()));
}

Answer get_active(Call& c) {
  PLUGIN_TRY(center, centre(c));
  return done(list_json(center->delivered()));
}

Answer remove_active(Call& c) {
  PLUGIN_TRY(ids, c.arg<std::vector<std::int32_t>>("notifications"));
  PLUGIN_TRY(center, centre(c));
  center->remove_delivered(ids);
  return done();
}

// Every flag missing from a page's action becomes false. All types go to the centre in one
// set_action_types call.
Answer register_action_types(Call& c) {
  PLUGIN_TRY(types, c.arg<std::vector<ActionTypeOptions>>("types"));
  PLUGIN_TRY(center, centre(c));
  std::vector<pn::ActionType> out;
  for (const auto& t : types) {
    pn::ActionType type{t.id, {}};
    for (const auto& a : t.actions)
      type.actions.push_back({a.id, a.title, a.foreground.value_or(false), a.destructive.value_or(false),
                              a.input.value_or(false)});
    out.push_back(std::move(type));
  }
  center->set_action_types(std::move(out));
  return done();
}

Answer register_notification_listener(Call& c) {
  PLUGIN_TRY(event, c.arg<std::string>("event"));
  // Checked before the centre, so an unknown event name is reported even when notifications are
  // unavailable.
  if (std::ranges::find(kEvents, event) == std::end(kEvents))
    return failed(c.bad_arg("event", fmt::format("unknown notification event `{}`, expected `notification` or `actionPerformed`", event)));
  PLUGIN_TRY(center, centre(c));
  bool hear_actions = false;
  {
    std::lock_guard lock(c.state().m);
    auto& windows = c.state().notification_listeners[event];
    // Registering the same window again does not add it twice, so each window gets one copy of
    // each event.
    if (std::ranges::find(windows, c.window()) == windows.end()) windows.push_back(c.window());
    // The flag goes from false to true only once and is never reset here. So the action callback
    // is installed on the first registration of either event, and only then.
    hear_actions = !std::exchange(c.state().notification_actions_heard, true);
  }
  if (hear_actions) {
    // Weak pointers keep the callback from holding the shell core or the service state alive. An
    // action that arrives after either has gone is dropped.
    std::weak_ptr<shell::ShellCore> core = c.app().core();
    std::weak_ptr<ServiceState> weak = c.shared_state();
    center->on_action([core, weak](const pn::ActionEvent& e) {
      auto app = core.lock();
      auto state = weak.lock();
      if (!app || !state) return;
      json::Value payload = {{"actionId", e.action_id},
                             {"inputValue", e.input ? json::Value(*e.input) : json::Value(nullptr)},
                             {"notification", to_json(e.notification)}};
      // The listener list is read at each action rather than captured. Windows that register for
      // actionPerformed after the callback was installed still hear it.
      for (const auto& window : listeners_of(*state, "actionPerformed"))
        send_to_window(shell::ShellHandle(app), window, "notification://actionPerformed", payload);
    });
  }
  return done();
}

Answer create_channel(Call& c) {
  PLUGIN_TRY(channel, c.arg<ChannelOptions>("channel"));
  // The default of 3 is checked like a given value. An importance of 5 or -1 fails before the
  // centre is consulted.
  const std::int32_t importance = channel.importance.value_or(3);
  if (importance < 0 || importance > 4) return failed(c.bad_arg("channel", "`importance` is 0 to 4"));
  PLUGIN_TRY(center, centre(c));
  // The centre's status is returned as the answer.
  return status_answer(center->create_channel({channel.id, channel.name, channel.description, importance}));
}

Answer delete_channel(Call& c) {
  PLUGIN_TRY(id, c.arg<std::string>("id"));
  PLUGIN_TRY(center, centre(c));
  return status_answer(center->delete_channel(id));
}

// Each channel's fields are written out, with a missing description becoming null.
Answer list_channels(Call& c) {
  PLUGIN_TRY(center, centre(c));
  json::Value out = json::Value::array();
  for (const auto& ch : center->channels())
    out.push_back({{"id", ch.id},
                   {"name", ch.name},
                   {"description", ch.description ? json::Value(*ch.description) : json::Value(nullptr)},
                   {"importance", ch.importance}});
  return done(std::move(out));
}

// Routes each operation name to its handler. request_permission runs as Exec::Blocking, and every
// other operation runs as Exec::Main.
constexpr Operation kNotificationOperations[] = {
    {"notification.is_permission_granted", Exec::Main, is_permission_granted},
    {"notification.request_permission", Exec::Blocking, request_permission},
    {"notification.permission_state", Exec::Main, permission_state},
    {"notification.check_permissions", Exec::Main, check_permissions},
    {"notification.notify", Exec::Main, notify},
    {"notification.show", Exec::Main, show},
    {"notification.batch", Exec::Main, batch},
    {"notification.cancel", Exec::Main, cancel},
    {"notification.get_pending", Exec::Main, get_pending},
    {"notification.get_active", Exec::Main, get_active},
    {"notification.remove_active", Exec::Main, remove_active},
    {"notification.register_action_types", Exec::Main, register_action_types},
    {"notification.register_listener", Exec::Main, register_notification_listener},
    {"notification.create_channel", Exec::Main, create_channel},
    {"notification.delete_channel", Exec::Main, delete_channel},
    {"notification.list_channels", Exec::Main, list_channels},
};

}  // namespace

// Returns a span over the table above.
std::span<const Operation> notification_operations() { return kNotificationOperations; }

}  // namespace selka::shell_plugins
