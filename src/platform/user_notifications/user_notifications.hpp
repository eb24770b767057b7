// The user-notification centre the call and chat notifications go to: a
// request is an identifier with a title, a body, a category and text user
// info; categories carry the actions the user may take, one of them a text
// reply. The simulator keeps what was posted and lets tests and the harness
// play the user and the server.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::user_notifications {

// Action option bits, as the page-facing tables give them.
inline constexpr int OPTION_DESTRUCTIVE = 2;
inline constexpr int OPTION_FOREGROUND = 4;

// Authorisation option bits.
inline constexpr int AUTHORIZE_SOUND = 2;
inline constexpr int AUTHORIZE_ALERT = 4;

// The identifier of a click on the notification itself.
inline constexpr const char* DEFAULT_ACTION = "default";

struct Action {
  std::string identifier;
  std::string title;
  int options = 0;
  // A text-input action: the user types a reply and sends it.
  bool text_input = false;
  std::string button_title;
  std::string placeholder;
};

struct Category {
  std::string identifier;
  std::vector<Action> actions;
};

using UserInfo = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string identifier;
  std::string title;
  std::string body;
  std::optional<std::string> category;
  UserInfo user_info;
};

// The centre's numbers: authorisation 0 undecided, 1 denied, 2 authorised;
// alert style 0 none, 1 banner, 2 alert.
struct Settings {
  int authorization_status = 0;
  int alert_style = 0;
};

struct Response {
  Request request;
  std::string action_identifier;
  std::optional<std::string> user_text;  // a text-input action's reply
};

class Center {
 public:
  virtual ~Center() = default;
  virtual void set_categories(std::vector<Category> categories) = 0;
  // Shows the request at once; a request with the identifier of one shown
  // replaces it. Whether the centre accepted it is not reported.
  virtual void add(Request request) = 0;
  virtual void remove_delivered(const std::vector<std::string>& identifiers) = 0;
  // The completions run on a thread of the centre's choosing, or never.
  virtual void request_authorization(int options, std::function<void(bool granted)> done) = 0;
  virtual void get_settings(std::function<void(Settings)> done) = 0;
  // The user answered a notification; complete() is called once after.
  virtual void set_response_handler(std::function<void(const Response&, std::function<void()> complete)> handler) = 0;
  // A shown notification went away without an answer (dismissed, expired,
  // closed by the server); never called for one the program removed itself.
  virtual void set_closed_handler(std::function<void(const std::string& identifier)> handler) = 0;
};

class SimulatedCenter final : public Center, public Simulator {
 public:
  void set_categories(std::vector<Category> categories) override;
  void add(Request request) override;
  void remove_delivered(const std::vector<std::string>& identifiers) override;
  void request_authorization(int options, std::function<void(bool granted)> done) override;
  void get_settings(std::function<void(Settings)> done) override;
  void set_response_handler(std::function<void(const Response&, std::function<void()> complete)> handler) override;
  void set_closed_handler(std::function<void(const std::string& identifier)> handler) override;

  // ---- the system side ----
  std::vector<Category> categories();
  std::vector<Request> delivered();
  std::vector<Request> history();  // every request added, in order
  std::vector<int> authorization_requests();
  void set_settings(Settings s);
  // No server: completions are kept and never called.
  void set_answering(bool answers);
  // The user answers the delivered notification with that identifier; false
  // when none is shown. Waits for the handler's completion.
  bool respond(const std::string& identifier, const std::string& action, std::optional<std::string> text = std::nullopt);
  // Dismissed by the user: gone, and only the closed handler is told (on a
  // thread of its own; this waits for it).
  bool dismiss(const std::string& identifier);
  int completions() const;

 private:
  mutable std::mutex m_;
  std::vector<Category> categories_;
  std::vector<Request> delivered_;
  std::vector<Request> history_;
  std::vector<int> auth_requests_;
  Settings settings_{2, 1};
  bool answers_ = true;
  std::vector<std::function<void(bool)>> unanswered_auth_;
  std::vector<std::function<void(Settings)>> unanswered_settings_;
  std::function<void(const Response&, std::function<void()>)> handler_;
  std::function<void(const std::string&)> closed_handler_;
  int completions_ = 0;
};

}  // namespace selka::platform::user_notifications

namespace selka::platform::user_notifications {

// The freedesktop notification server on the session bus (or on the bus at
// `bus_address`). The connection and its signals live on a thread with a
// main context of its own; requests are sent from there, so no caller waits
// for the server. Without a bus or a server every request is dropped, the
// settings read as undecided and no permission is granted.
std::shared_ptr<Center> make_freedesktop_center(std::string app_name, std::string desktop_entry,
                                                std::optional<std::string> bus_address = std::nullopt);

}  // namespace selka::platform::user_notifications
