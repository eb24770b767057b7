// org.freedesktop.Notifications: Notify with the summary, body, actions
// ("default" is a click on the notification) and hints; the server's numbers
// stand for the program's identifiers, so the same identifier replaces its
// notification and a removal closes it. ActionInvoked, NotificationReplied
// (servers with inline replies) and NotificationClosed come back here.
#include <gio/gio.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "glib/bus_thread.hpp"
#include "glib/gobject_ptr.hpp"
#include "platform/user_notifications/user_notifications.hpp"

namespace selka::platform::user_notifications {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;
// The action key and hints of servers that take a typed reply inline.
constexpr const char* kInlineReply = "inline-reply";

class Freedesktop final : public Center {
 public:
  Freedesktop(std::string app_name, std::string desktop_entry, std::optional<std::string> address)
      : app_name_(std::move(app_name)),
        desktop_entry_(std::move(desktop_entry)),
        thread_("selka-notify", G_BUS_TYPE_SESSION, std::move(address)) {}

  void start() {
    if (thread_.start([this](GDBusConnection* bus) { return subscribe_all(bus); },
                      [this](GDBusConnection* bus) { unsubscribe_all(bus); }))
      (void)thread_.wait_ready();
  }

  void set_categories(std::vector<Category> categories) override {
    std::lock_guard lock(m_);
    categories_ = std::move(categories);
  }

  void add(Request request) override {
    post([this, request = std::move(request)] { notify(request); });
  }

  void remove_delivered(const std::vector<std::string>& identifiers) override {
    post([this, identifiers] {
      for (const auto& id : identifiers) {
        std::uint32_t number = 0;
        {
          std::lock_guard lock(m_);
          auto it = numbers_.find(id);
          if (it == numbers_.end()) continue;
          number = it->second;
          numbers_.erase(it);
          shown_.erase(number);
        }
        call("CloseNotification", g_variant_new("(u)", number));
      }
    });
  }

  void request_authorization(int, std::function<void(bool)> done) override {
    // The server shows what it is sent: no prompt, granted when one serves.
    if (!post([this, done] { if (done) done(server_present()); }) && done) done(false);
  }

  void get_settings(std::function<void(Settings)> done) override {
    auto answer = [this, done] {
      if (done) done(server_present() ? Settings{2, 1} : Settings{0, 0});
    };
    if (!post(answer) && done) done(Settings{0, 0});
  }

  void set_response_handler(std::function<void(const Response&, std::function<void()>)> handler) override {
    std::lock_guard lock(m_);
    handler_ = std::move(handler);
  }

  void set_closed_handler(std::function<void(const std::string&)> handler) override {
    std::lock_guard lock(m_);
    closed_handler_ = std::move(handler);
  }

 private:
  // Runs fn on the bus thread; false without one.
  bool post(std::function<void()> fn) { return thread_.post(std::move(fn)); }

  // Bus thread, from setup.
  bool subscribe_all(GDBusConnection* bus) {
    for (const char* member : {"ActionInvoked", "NotificationReplied", "NotificationClosed"})
      subscriptions_.push_back(g_dbus_connection_signal_subscribe(bus, nullptr, kName, member, kPath, nullptr,
                                                                  G_DBUS_SIGNAL_FLAGS_NONE, &Freedesktop::on_signal,
                                                                  this, nullptr));
    return true;
  }

  void unsubscribe_all(GDBusConnection* bus) {
    for (guint id : std::exchange(subscriptions_, {})) g_dbus_connection_signal_unsubscribe(bus, id);
  }

  // Bus thread: a synchronous call; the reply, or null when it failed.
  glib::VariantPtr call(const char* method, GVariant* parameters, const GVariantType* reply = nullptr) {
    GDBusConnection* bus = thread_.connection();
    if (!bus) {
      glib::sink_variant(parameters);
      return nullptr;
    }
    return glib::VariantPtr(g_dbus_connection_call_sync(bus, kName, kPath, kName, method, parameters, reply,
                                                        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
  }

  bool server_present() { return call("GetServerInformation", nullptr, G_VARIANT_TYPE("(ssss)")) != nullptr; }

  std::set<std::string> capabilities() {
    std::set<std::string> out;
    glib::VariantPtr r = call("GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"));
    if (!r) return out;
    const glib::VariantPtr names(g_variant_get_child_value(r.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, names.get());
    const gchar* cap = nullptr;
    while (g_variant_iter_next(&iter, "&s", &cap)) out.insert(cap);
    return out;
  }

  void notify(const Request& request) {
    std::vector<Action> actions;
    std::uint32_t replaces = 0;
    {
      std::lock_guard lock(m_);
      if (request.category)
        for (const auto& c : categories_)
          if (c.identifier == *request.category) actions = c.actions;
      if (auto it = numbers_.find(request.identifier); it != numbers_.end()) replaces = it->second;
    }
    bool inline_reply = std::ranges::any_of(actions, &Action::text_input) && capabilities().contains(kInlineReply);
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&keys, "s", DEFAULT_ACTION);
    g_variant_builder_add(&keys, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!desktop_entry_.empty())
      g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
    for (const auto& a : actions) {
      if (a.text_input) {
        // A typed reply needs the server's inline field; without one a click
        // on the notification still opens the conversation. A server has
        // one field: the first text-input action takes it.
        if (!std::exchange(inline_reply, false)) continue;
        g_variant_builder_add(&keys, "s", kInlineReply);
        g_variant_builder_add(&keys, "s", a.title.c_str());
        g_variant_builder_add(&hints, "{sv}", "x-kde-reply-placeholder-text", g_variant_new_string(a.placeholder.c_str()));
        g_variant_builder_add(&hints, "{sv}", "x-kde-reply-submit-button-text",
                              g_variant_new_string(a.button_title.c_str()));
        continue;
      }
      g_variant_builder_add(&keys, "s", a.identifier.c_str());
      g_variant_builder_add(&keys, "s", a.title.c_str());
    }
    // The program's icon in the desktop's theme carries its entry's name; a
    // server that does not read the entry still finds the icon by that name.
    glib::VariantPtr r = call("Notify",
                       g_variant_new("(susssasa{sv}i)", app_name_.c_str(), replaces, desktop_entry_.c_str(),
                                     request.title.c_str(), request.body.c_str(), &keys, &hints, -1),
                       G_VARIANT_TYPE("(u)"));
    if (!r) return;  // not shown: nothing is reported
    std::uint32_t number = 0;
    g_variant_get(r.get(), "(u)", &number);
    std::lock_guard lock(m_);
    if (replaces && replaces != number) shown_.erase(replaces);
    numbers_[request.identifier] = number;
    shown_[number] = request;
  }

  // Under m_: the identifier of the request's first text-input action, the
  // one the server's inline field was offered for.
  std::string reply_action(const Request& request) const {
    if (request.category)
      for (const auto& c : categories_)
        if (c.identifier == *request.category)
          if (auto a = std::ranges::find_if(c.actions, &Action::text_input); a != c.actions.end()) return a->identifier;
    return "reply";
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant* parameters, gpointer raw) {
    auto* self = static_cast<Freedesktop*>(raw);
    const std::string name = member;
    std::uint32_t number = 0;
    std::string key;
    std::optional<std::string> text;
    if (name == "NotificationClosed") {
      if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
      std::uint32_t reason = 0;
      g_variant_get(parameters, "(uu)", &number, &reason);
      std::string identifier;
      std::function<void(const std::string&)> closed;
      {
        std::lock_guard lock(self->m_);
        auto it = self->shown_.find(number);
        if (it == self->shown_.end()) return;
        identifier = it->second.identifier;
        self->numbers_.erase(identifier);
        self->shown_.erase(it);
        closed = self->closed_handler_;
      }
      if (closed) closed(identifier);
      return;
    }
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
    const gchar* s = nullptr;
    g_variant_get(parameters, "(u&s)", &number, &s);
    const bool replied = name == "NotificationReplied";
    if (replied) {
      text = s;
    } else {
      key = s;
      if (key == kInlineReply) return;
    }
    Response response;
    std::function<void(const Response&, std::function<void()>)> handler;
    {
      std::lock_guard lock(self->m_);
      auto it = self->shown_.find(number);
      if (it == self->shown_.end()) return;
      // The inline field stands for the category's text-input action.
      if (replied) key = self->reply_action(it->second);
      response = {it->second, key, std::move(text)};
      handler = self->handler_;
    }
    if (handler) handler(response, [] {});
  }

  const std::string app_name_;
  const std::string desktop_entry_;
  std::mutex m_;
  std::vector<guint> subscriptions_;  // the bus thread's
  std::vector<Category> categories_;
  std::map<std::string, std::uint32_t> numbers_;
  std::map<std::uint32_t, Request> shown_;
  std::function<void(const Response&, std::function<void()>)> handler_;
  std::function<void(const std::string&)> closed_handler_;
  // Last: it stops, running the work it took, before the members that work
  // uses go.
  glib::BusThread thread_;
};

}  // namespace

std::shared_ptr<Center> make_freedesktop_center(std::string app_name, std::string desktop_entry,
                                                std::optional<std::string> bus_address) {
  auto centre = std::make_shared<Freedesktop>(std::move(app_name), std::move(desktop_entry), std::move(bus_address));
  centre->start();
  return centre;
}

}  // namespace selka::platform::user_notifications
