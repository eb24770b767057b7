// The ordered record of every request the program made of the shell, and of
// the events it sent to pages. Tests and the harness read both; in verbose
// mode each request is also printed as a line a person reads.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "backends/headless/headless.hpp"

namespace selka::backends::headless {

class RequestLog {
 public:
  using Sink = std::function<void(const std::string&)>;
  RequestLog(bool verbose, Sink sink);

  // entry: an object whose "op" names the request, then its details.
  void record(json::Value entry);
  void record_event(EventRecord event);
  void set_event_listener(std::function<void(const EventRecord&)> listener);
  std::vector<json::Value> take();
  std::vector<EventRecord> take_events();

 private:
  std::mutex m_;
  bool verbose_;
  Sink sink_;
  std::vector<json::Value> entries_;
  std::vector<EventRecord> events_;
  std::function<void(const EventRecord&)> event_listener_;
};

// "window main shown", "activation policy: accessory", ... Addresses lose
// their query and fragment, and scripts and event payloads are left out:
// they may carry sign-in codes or personal data.
std::string human_line(const json::Value& entry);

// An address without its query and fragment ("https://h/p?…").
std::string redact_url(std::string_view url);

}  // namespace selka::backends::headless
