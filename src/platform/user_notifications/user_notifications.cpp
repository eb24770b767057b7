/*
 * Keeps an in-memory notification centre for tests. Every method takes the one mutex m_, so the
 * program and the test side may call from any thread. Added requests go to the history and to the
 * delivered list. Authorisation and settings completions run on a detached thread, or are stored
 * uncalled while answering is off. respond() and dismiss() take a shown notification away and call
 * the matching handler outside the lock, on a thread that is joined before returning.
 */
#include "platform/user_notifications/user_notifications.hpp"

#include <algorithm>
#include <future>
#include <thread>

namespace selka::platform::user_notifications {

void SimulatedCenter::set_categories(std::vector<Category> categories) {
  std::lock_guard lock(m_);
  categories_ = std::move(categories);
}

void SimulatedCenter::add(Request request) {
  std::lock_guard lock(m_);
  // History keeps every request, even one that replaces a shown notification. delivered_ holds one
  // entry per identifier, so re-adding "a" overwrites it in place.
  history_.push_back(request);
  auto same = std::ranges::find(delivered_, request.identifier, &Request::identifier);
  if (same != delivered_.end()) *same = std::move(request);
  else delivered_.push_back(std::move(request));
}

void SimulatedCenter::remove_delivered(const std::vector<std::string>& identifiers) {
  std::lock_guard lock(m_);
  std::erase_if(delivered_, [&](const Request& r) { return std::ranges::find(identifiers, r.identifier) != identifiers.end(); });
}

void SimulatedCenter::request_authorization(int options, std::function<void(bool)> done) {
  bool answer;
  bool granted;
  {
    std::lock_guard lock(m_);
    auth_requests_.push_back(options);
    answer = answers_;
    // Only status 2 (authorised) grants. The options are recorded but never checked.
    granted = settings_.authorization_status == 2;
    if (!answer) unanswered_auth_.push_back(std::move(done));
  }
  // The answer uses the status read under the lock, so a later set_settings() does not change it.
  if (answer && done) std::thread([done = std::move(done), granted] { done(granted); }).detach();
}

void SimulatedCenter::get_settings(std::function<void(Settings)> done) {
  Settings s;
  bool answer;
  {
    std::lock_guard lock(m_);
    s = settings_;
    answer = answers_;
    if (!answer) unanswered_settings_.push_back(std::move(done));
  }
  if (answer && done) std::thread([done = std::move(done), s] { done(s); }).detach();
}

void SimulatedCenter::set_response_handler(std::function<void(const Response&, std::function<void()>)> handler) {
  std::lock_guard lock(m_);
  handler_ = std::move(handler);
}

void SimulatedCenter::set_closed_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(m_);
  closed_handler_ = std::move(handler);
}

std::vector<Category> SimulatedCenter::categories() {
  std::lock_guard lock(m_);
  return categories_;
}
std::vector<Request> SimulatedCenter::delivered() {
  std::lock_guard lock(m_);
  return delivered_;
}
std::vector<Request> SimulatedCenter::history() {
  std::lock_guard lock(m_);
  return history_;
}
std::vector<int> SimulatedCenter::authorization_requests() {
  std::lock_guard lock(m_);
  return auth_requests_;
}
void SimulatedCenter::set_settings(Settings s) {
  std::lock_guard lock(m_);
  settings_ = s;
}
void SimulatedCenter::set_answering(bool answers) {
  std::lock_guard lock(m_);
  answers_ = answers;
}
int SimulatedCenter::completions() const {
  std::lock_guard lock(m_);
  return completions_;
}

bool SimulatedCenter::respond(const std::string& identifier, const std::string& action, std::optional<std::string> text) {
  Response response;
  std::function<void(const Response&, std::function<void()>)> handler;
  {
    std::lock_guard lock(m_);
    auto it = std::ranges::find(delivered_, identifier, &Request::identifier);
    // An identifier that is not shown returns false, and no handler is called.
    if (it == delivered_.end()) return false;
    response = {*it, action, std::move(text)};
    delivered_.erase(it);
    // The handler is copied so that it runs unlocked. Its completion closure locks m_ itself, so
    // calling it under the lock would deadlock if the handler completed at once.
    handler = handler_;
  }
  if (!handler) return true;
  // The centre calls its delegate on a thread of its own.
  std::promise<void> done;
  auto finished = done.get_future();
  // response and done are captured by reference; join() keeps both alive until the thread ends.
  // completions_ grows only if the handler calls complete.
  std::thread([&, handler] {
    handler(response, [this] {
      std::lock_guard lock(m_);
      ++completions_;
    });
    done.set_value();
  }).join();
  finished.wait();
  return true;
}

bool SimulatedCenter::dismiss(const std::string& identifier) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(m_);
    auto it = std::ranges::find(delivered_, identifier, &Request::identifier);
    if (it == delivered_.end()) return false;
    delivered_.erase(it);
    handler = closed_handler_;
  }
  // The identifier is captured by reference, and join() returns only after the handler has run.
  if (handler) std::thread([&] { handler(identifier); }).join();
  return true;
}

}  // namespace selka::platform::user_notifications
