/*
 * Turns logged request entries into single human-readable lines and keeps two ordered records,
 * requests and page events, behind one mutex. human_line looks up a formatter in a static table by
 * the entry's "op", falls back to the bare op name, and appends any "error". record prints that
 * line only in verbose mode, then stores the entry. take and take_events hand over the accumulated
 * vectors and leave them empty, so each call returns only what arrived since the previous one.
 */
#include "backends/headless/request_log.hpp"

#include <cstdio>
#include <map>

namespace selka::backends::headless {

namespace {

// A missing key yields "", a string comes back unquoted, and any other value is written as compact
// JSON, so a width of 800 reads "800".
std::string text_of(const json::Value& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::write_compact(*it);
}

using Formatter = std::string (*)(const json::Value&);

// One line per kind of request; requests without a row print their op name.
const std::map<std::string, Formatter, std::less<>>& formatters() {
  // As a function-local static, the table is built once on first use with thread-safe
  // initialisation and shared afterwards; the lambdas capture nothing, so they convert to plain
  // function pointers.
  static const std::map<std::string, Formatter, std::less<>> table = {
      {"create_window",
       [](const json::Value& e) {
         // The "url" value goes through redact_url, so its query and fragment never reach the
         // printed line; a missing "visible" reads as hidden.
         return "window " + text_of(e, "window") + " created (" +
                (e.value("visible", false) ? "visible" : "hidden") + ") at " + redact_url(text_of(e, "url"));
       }},
      {"show", [](const json::Value& e) { return "window " + text_of(e, "window") + " shown"; }},
      {"hide", [](const json::Value& e) { return "window " + text_of(e, "window") + " hidden"; }},
      {"set_focus", [](const json::Value& e) { return "window " + text_of(e, "window") + " focused"; }},
      {"minimize", [](const json::Value& e) { return "window " + text_of(e, "window") + " minimized"; }},
      {"unminimize", [](const json::Value& e) { return "window " + text_of(e, "window") + " unminimized"; }},
      {"close", [](const json::Value& e) { return "window " + text_of(e, "window") + " asked to close"; }},
      {"center", [](const json::Value& e) { return "window " + text_of(e, "window") + " centred"; }},
      {"set_size",
       [](const json::Value& e) {
         // Numbers print through text_of, so {"width":800,"height":600} gives "resized to
         // 800x600".
         return "window " + text_of(e, "window") + " resized to " + text_of(e, "width") + "x" + text_of(e, "height");
       }},
      {"set_physical_size",
       [](const json::Value& e) {
         return "window " + text_of(e, "window") + " resized to " + text_of(e, "width") + "x" + text_of(e, "height") +
                " physical pixels";
       }},
      {"set_position",
       [](const json::Value& e) {
         return "window " + text_of(e, "window") + " moved to " + text_of(e, "x") + "," + text_of(e, "y");
       }},
      {"set_physical_position",
       [](const json::Value& e) {
         return "window " + text_of(e, "window") + " moved to " + text_of(e, "x") + "," + text_of(e, "y") +
                " physical pixels";
       }},
      {"set_title",
       [](const json::Value& e) { return "window " + text_of(e, "window") + " titled \"" + text_of(e, "title") + "\""; }},
      {"set_opacity",
       [](const json::Value& e) { return "window " + text_of(e, "window") + " opacity " + text_of(e, "alpha"); }},
      {"set_ignore_cursor_events",
       [](const json::Value& e) {
         return "window " + text_of(e, "window") +
                (e.value("ignore", false) ? " lets clicks through" : " takes clicks again");
       }},
      {"set_always_on_top",
       [](const json::Value& e) {
         return "window " + text_of(e, "window") + (e.value("on_top", false) ? " kept on top" : " no longer on top");
       }},
      {"order_front", [](const json::Value& e) { return "window " + text_of(e, "window") + " ordered front"; }},
      {"present",
       [](const json::Value& e) {
         std::string proof;
         // Only the proof keys that are present are listed, in this fixed order: with startup_id
         // abc and timestamp 42 the suffix is " with startup_id abc, timestamp 42".
         for (const char* key : {"startup_id", "activation_token", "timestamp"})
           if (e.contains(key)) proof += std::string(proof.empty() ? " with " : ", ") + key + " " + text_of(e, key);
         return "window " + text_of(e, "window") + " brought forward" + proof;
       }},
      {"set_accept_focus",
       [](const json::Value& e) {
         // A missing "accept" counts as true, unlike the other flags here, which default to false.
         return "window " + text_of(e, "window") +
                (e.value("accept", true) ? " takes the focus again" : " refuses the focus");
       }},
      {"navigate",
       [](const json::Value& e) {
         return "window " + text_of(e, "window") + " navigated to " + redact_url(text_of(e, "url"));
       }},
      {"eval", [](const json::Value& e) { return "window " + text_of(e, "window") + " ran a script"; }},
      {"open_devtools",
       [](const json::Value& e) { return "window " + text_of(e, "window") + " opened the developer tools"; }},
      {"event",
       [](const json::Value& e) {
         auto target = text_of(e, "target");
         // A target of "*" reads as "every window"; the event payload is never printed.
         return "event \"" + text_of(e, "name") + "\" to " + (target == "*" ? "every window" : "window " + target);
       }},
      {"set_activation_policy",
       [](const json::Value& e) { return "activation policy: " + text_of(e, "policy"); }},
      {"alert", [](const json::Value& e) { return "alert \"" + text_of(e, "title") + "\""; }},
      {"prompt", [](const json::Value& e) { return "prompt \"" + text_of(e, "title") + "\""; }},
      {"confirm", [](const json::Value& e) { return "confirmation \"" + text_of(e, "title") + "\""; }},
      {"save_panel", [](const json::Value&) { return std::string("save panel"); }},
      {"clear_browsing_data", [](const json::Value&) { return std::string("browsing data cleared"); }},
      {"deactivate_app", [](const json::Value&) { return std::string("application deactivated"); }},
      {"exit", [](const json::Value& e) { return "exit with status " + text_of(e, "code"); }},
      {"restart", [](const json::Value&) { return std::string("restart"); }},
  };
  return table;
}

}  // namespace

std::string redact_url(std::string_view url) {
  // The cut is at the first '?' or '#', whichever comes first, and '?' plus a fixed marker is
  // appended even when the cut was at '#'.
  auto cut = url.find_first_of("?#");
  if (cut == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, cut)) + "?\xE2\x80\xA6";
}

// Unknown ops print as their bare name; any entry carrying "error" gets " failed: " followed by
// that error's text.
std::string human_line(const json::Value& entry) {
  std::string op = text_of(entry, "op");
  auto it = formatters().find(op);
  std::string line = it == formatters().end() ? op : it->second(entry);
  if (entry.contains("error")) line += " failed: " + text_of(entry, "error");
  return line;
}

RequestLog::RequestLog(bool verbose, Sink sink) : verbose_(verbose), sink_(std::move(sink)) {
  // A null sink falls back to stdout with one line per entry, flushed each time so lines appear
  // promptly even when output is piped.
  if (!sink_) sink_ = [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
}

void RequestLog::record(json::Value entry) {
  // Formatting and printing happen under the lock, so lines from concurrent threads appear whole
  // and in the same order as entries_.
  std::lock_guard lock(m_);
  if (verbose_) sink_(human_line(entry));
  entries_.push_back(std::move(entry));
}

void RequestLog::record_event(EventRecord event) {
  std::function<void(const EventRecord&)> listener;
  {
    // The event and the listener are both copied under the lock, and the listener is called after
    // the lock is released, so it may call back into the log without deadlocking.
    std::lock_guard lock(m_);
    events_.push_back(event);
    listener = event_listener_;
  }
  if (listener) listener(event);
}

void RequestLog::set_event_listener(std::function<void(const EventRecord&)> listener) {
  std::lock_guard lock(m_);
  // An empty function stops notifications; events are still stored.
  event_listener_ = std::move(listener);
}

std::vector<json::Value> RequestLog::take() {
  std::lock_guard lock(m_);
  // std::exchange hands over the entries and leaves an empty vector, so a second call in a row
  // returns nothing.
  return std::exchange(entries_, {});
}

std::vector<EventRecord> RequestLog::take_events() {
  std::lock_guard lock(m_);
  return std::exchange(events_, {});
}

}  // namespace selka::backends::headless
