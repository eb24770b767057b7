// The user's calendar database as the program sees it: the authorisation
// status, store objects (access request, calendars, events) and change
// notifications. Linux has no such store for the program to read: the
// application answers as a system on which access was never granted, and
// the simulator plays a full one for tests and the harness.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform {
class SystemThread;
}

namespace selka::platform::calendars {

// Authorisation states as the system numbers them; values beyond these may
// come from newer systems.
enum : std::int64_t { NOT_DETERMINED = 0, RESTRICTED = 1, DENIED = 2, FULL_ACCESS = 3, WRITE_ONLY = 4 };
// Account kinds of a calendar's source.
enum : std::int64_t { LOCAL = 0, EXCHANGE = 1, CALDAV = 2, ICLOUD = 3, SUBSCRIBED = 4, BIRTHDAYS = 5 };
// Event states; cancelled events never reach the page.
enum : std::int64_t { STATUS_NONE = 0, CONFIRMED = 1, TENTATIVE = 2, CANCELLED = 3 };
// Availability; only "free" makes an event transparent.
enum : std::int64_t { BUSY = 0, FREE = 1 };

struct Rgb {
  double red = 0, green = 0, blue = 0;
};

struct Source {
  std::string title;
  std::int64_t type = LOCAL;
};

struct Calendar {
  std::string id;
  std::string title;
  std::optional<Source> source;
  std::optional<Rgb> color;  // in sRGB; none when the colour cannot be converted
};

struct Event {
  std::optional<std::string> event_id;
  // The calendar the event belongs to; an event may come without one.
  std::optional<std::string> calendar_id;
  std::string title;
  double start = 0;  // seconds since the epoch
  double end = 0;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> notes;
  std::optional<std::string> url;
  std::int64_t availability = BUSY;
  std::int64_t status = CONFIRMED;
};

// Called once with the granted flag, on a thread of the system's choosing;
// may also be released uncalled.
using GrantedHandler = std::move_only_function<void(bool granted)>;

// One store object. Not thread-safe: the program serialises its use.
class Store {
 public:
  virtual ~Store() = default;
  // Returns at once; the handler runs once the user or the system answered.
  virtual void request_full_access(GrantedHandler handler) = 0;
  // Drops what the object cached, so that reads see a changed authorisation.
  virtual void reset() = 0;
  // Event calendars, in the store's order.
  virtual std::vector<Calendar> calendars() = 0;
  virtual std::optional<Calendar> calendar_with_identifier(const std::string& id) = 0;
  // Occurrences of events of those calendars overlapping [start, end), in
  // the store's order.
  virtual std::vector<Event> events_matching(double start, double end, const std::vector<Calendar>& in) = 0;
};

// Keeps the change observer registered for as long as it lives.
using ObserverToken = std::shared_ptr<void>;

class CalendarSystem {
 public:
  virtual ~CalendarSystem() = default;
  virtual std::int64_t authorization_status() = 0;
  virtual std::unique_ptr<Store> new_store() = 0;
  // Every change of the calendar database calls the handler, on the thread
  // that notices it.
  virtual ObserverToken observe_changes(std::function<void()> handler) = 0;
};

// Linux: no calendar store the program may read. Access is denied and stays
// so; a request is answered at once with "not granted"; nothing is listed.
class NoAccessCalendars final : public CalendarSystem {
 public:
  std::int64_t authorization_status() override;
  std::unique_ptr<Store> new_store() override;
  ObserverToken observe_changes(std::function<void()> handler) override;
};

// How the simulated system answers an access prompt while the user has not
// decided yet.
enum class Prompt {
  Grant,  // at once: full access
  Deny,   // at once: denied
  Later,  // when answer_prompts() is called
  Never,  // not at all (the handler is kept)
  Drop,   // the handler is released without an answer
};

// A calendar database in process. Starts undecided and empty.
class SimulatedCalendars final : public CalendarSystem, public Simulator, public std::enable_shared_from_this<SimulatedCalendars> {
 public:
  SimulatedCalendars();
  ~SimulatedCalendars() override;

  std::int64_t authorization_status() override;
  std::unique_ptr<Store> new_store() override;
  ObserverToken observe_changes(std::function<void()> handler) override;

  // ---- the system side ----
  void set_status(std::int64_t status);
  void set_prompt(Prompt prompt);
  void set_calendars(std::vector<Calendar> calendars);
  void set_events(std::vector<Event> events);
  // The next store call of that name ("request", "reset", "calendars",
  // "calendar_with_identifier", "events") throws, as a store that breaks
  // inside an operation.
  void fail_next(std::string operation);
  // The user answers every waiting prompt: the status becomes full access
  // or denied, and each handler gets the flag on the system's thread.
  // Answers how many prompts were waiting.
  std::size_t answer_prompts(bool granted);
  // The database changed: every observer runs on the system's thread; this
  // waits until they have.
  void post_change();
  std::size_t observer_count();
  std::size_t pending_prompts();
  std::size_t requests();  // access requests made so far

 private:
  class SimStore;
  struct Observer;
  void maybe_fail(const std::string& operation);

  std::mutex m_;
  std::int64_t status_ = NOT_DETERMINED;
  Prompt prompt_ = Prompt::Grant;
  std::vector<Calendar> calendars_;
  std::vector<Event> events_;
  std::optional<std::string> fail_next_;
  std::vector<GrantedHandler> pending_;
  std::vector<std::weak_ptr<Observer>> observers_;
  std::size_t requests_ = 0;
  std::unique_ptr<SystemThread> thread_;
};

}  // namespace selka::platform::calendars
