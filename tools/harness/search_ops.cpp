/*
 * Plays the desktop search index for one operation line. In a fixed order it sets availability,
 * scripts a failure of the next operation of one kind, holds or releases completions, and delivers
 * an open or a launch carrying a timestamp. It then settles the simulator and waits for the main
 * thread to run a queued task. Finally it reports the log, the held completions, the indexed
 * items, availability and the marker file's text. Any refused field ends the line, but settings
 * applied before it remain.
 */
#include "search_ops.hpp"
#include "simulators.hpp"

#include <cstdint>
#include <future>

#include "platform/search_index/search_index.hpp"
#include "subdomain/subdomain.hpp"
#include "util/atomic_file.hpp"

namespace selka::harness {

namespace {

namespace si = platform::search_index;

// Returns the process-wide simulator, so its state carries over between lines.
const std::shared_ptr<si::SimulatedIndex>& index_simulator() { return simulators().search_index; }



// A missing content description is written as null.
json::Value item_json(const si::Item& i) {
  return {{"id", i.unique_identifier},
          {"domain", i.domain_identifier},
          {"title", i.title},
          {"display_name", i.display_name},
          {"description", i.content_description ? json::Value(*i.content_description) : json::Value(nullptr)},
          {"keywords", i.keywords},
          {"phone_numbers", i.phone_numbers}};
}

// The marker file's whole text, or null when there is none.
json::Value marker_text() {
  // The answer is null both when there is no data file path and when the file cannot be read.
  auto path = subdomain::data_file("spotlight-index.json");
  if (!path) return nullptr;
  auto text = util::read_file(*path);
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Compares against JSON string values, so a non-string op is refused like an unknown name.
Result<si::Operation> operation_named(const json::Value& v) {
  if (v == "delete_domains") return si::Operation::DeleteDomains;
  if (v == "index") return si::Operation::IndexItems;
  if (v == "delete_all") return si::Operation::DeleteAll;
  return refuse("`fail` needs `op`: \"delete_domains\", \"index\" or \"delete_all\"");
}

}  // namespace

OpResult op_search_index(Session& s, const json::Value& line) {
  auto& sim = *index_simulator();
  if (const json::Value* v = member(line, "available")) {
    if (!v->is_boolean()) return refuse("`available` must be a boolean");
    sim.set_available(v->get<bool>());
  }
  if (const json::Value* v = member(line, "fail")) {
    const json::Value* op = v->is_object() ? member(*v, "op") : nullptr;
    const json::Value* error = v->is_object() ? member(*v, "error") : nullptr;
    // Both op and error are required, and the error must be text.
    if (!op || !error || !error->is_string()) return refuse("`fail` must be {\"op\": ..., \"error\": text}");
    auto which = operation_named(*op);
    if (!which) return refuse(which.error());
    sim.fail_next(*which, error->get<std::string>());
  }
  if (const json::Value* v = member(line, "hold")) {
    if (!v->is_boolean()) return refuse("`hold` must be a boolean");
    sim.hold(v->get<bool>());
  }
  if (const json::Value* v = member(line, "release")) {
    // Negative integers are not unsigned, so a release of -1 falls through to the refusal.
    if (*v == "all") {
      sim.release_all();
    } else if (v->is_number_unsigned()) {
      if (!sim.release(v->get<std::size_t>())) return refuse("no held completion at that position");
    } else {
      return refuse("`release` must be a position (integer from 0) or \"all\"");
    }
  }
  // Defaults to 0 and is read before open and launch, so both use it. A value of 4294967296 is
  // refused.
  std::uint32_t timestamp = 0;
  if (const json::Value* v = member(line, "timestamp")) {
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX)
      return refuse("`timestamp` must be a time from 0 to 4294967295");
    timestamp = v->get<std::uint32_t>();
  }
  if (const json::Value* v = member(line, "open")) {
    if (!v->is_string()) return refuse("`open` must be a string");
    sim.open(v->get<std::string>(), timestamp);
  }
  if (const json::Value* v = member(line, "launch")) {
    if (*v != true) return refuse("`launch` must be true");
    sim.launch(timestamp);
  }
  // What the program's completions and the main thread did is in place
  // before the answer.
  sim.settle();
  auto app = s.backend().handle();
  if (!app) return refuse("the application is not running");
  // done.wait() returns only after the main thread has run this task. If queuing it fails, the
  // line is refused without waiting.
  std::promise<void> worked_off;
  auto done = worked_off.get_future();
  if (auto r = app.run_on_main([&worked_off] { worked_off.set_value(); }); !r) return refuse(r.error());
  done.wait();
  json::Value items = json::Value::array();
  for (const auto& i : sim.items()) items.push_back(item_json(i));
  return json::Value{{"ok",
                      {{"log", sim.take_log()},
                       {"held", sim.held()},
                       {"items", std::move(items)},
                       {"available", sim.is_indexing_available()},
                       {"marker", marker_text()}}}};
}

}  // namespace selka::harness
