/*
 * Turns harness lines into events on the simulated platform facilities: sleep and wake
 * announcements, network path updates, sound server streams and input sources, and the microphone
 * permission gate. Each op looks up the installed facility through platform::facilities() and
 * downcasts it with simulator(), so it fails in a process where that facility is not the
 * simulator. op_network_path builds the whole path before handing it over. op_sound_server and
 * op_microphone_gate instead apply each present field in turn, so an error on a later field leaves
 * the earlier ones already applied.
 */
#include "monitor_ops.hpp"

#include "platform/facilities.hpp"
#include "platform/microphone_permission/microphone_permission.hpp"
#include "platform/network_path/network_path.hpp"
#include "platform/sleep_wake/sleep_wake.hpp"
#include "platform/sound_server/sound_server.hpp"

namespace selka::harness {

namespace {


// Null means no properties and gives an empty map. A single non-string member rejects the whole
// object, so {"a":"x","b":1} fails rather than keeping only "a".
Result<platform::sound_server::Properties> properties_of(const json::Value& v) {
  platform::sound_server::Properties out;
  if (v.is_null()) return out;
  if (!v.is_object()) return fail("`properties` must be an object of strings");
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return fail("`properties` must be an object of strings");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Downcasts whatever facility is installed to its simulated type T. A null or non-simulated
// facility gives an error built from `what`, e.g. "the sound server is not simulated here".
template <class T, class Installed>
Result<std::shared_ptr<T>> simulator(Installed installed, std::string_view what) {
  auto sim = std::dynamic_pointer_cast<T>(installed);
  if (!sim) return fail(std::string(what) + " is not simulated here");
  return sim;
}

}  // namespace

OpResult op_sleep_wake(Session&, const json::Value& line) {
  // The field is read before the simulator lookup, so a missing `announce` is reported ahead of a
  // non-simulated facility.
  auto which = text_field(line, "announce");
  if (!which) return fail(which.error());
  auto sim = simulator<platform::sleep_wake::SimulatedSleepWake>(platform::facilities()->sleep_wake, "sleep and wake");
  if (!sim) return fail(sim.error());
  // Only the two exact strings are accepted; any other spelling, including a different case, falls
  // to the failure.
  if (*which == "will-sleep") (*sim)->announce(platform::sleep_wake::Announcement::WillSleep);
  else if (*which == "did-wake") (*sim)->announce(platform::sleep_wake::Announcement::DidWake);
  else return fail("field `announce` must be \"will-sleep\" or \"did-wake\"");
  return ok();
}

OpResult op_network_path(Session&, const json::Value& line) {
  auto status = text_field(line, "status");
  if (!status) return fail(status.error());
  platform::network_path::Path path;
  // Each of the four status names maps to one PathStatus, and any other text is refused. The
  // std::less<> comparator lets find work without building a second string.
  static const std::map<std::string, platform::network_path::PathStatus, std::less<>> kStatus = {
      {"invalid", platform::network_path::PathStatus::Invalid},
      {"satisfied", platform::network_path::PathStatus::Satisfied},
      {"unsatisfied", platform::network_path::PathStatus::Unsatisfied},
      {"satisfiable", platform::network_path::PathStatus::Satisfiable}};
  auto it = kStatus.find(*status);
  if (it == kStatus.end()) return fail("field `status` must be invalid, satisfied, unsatisfied or satisfiable");
  path.status = it->second;
  // `interfaces` is optional; when absent, the path is delivered with an empty interface list.
  auto list = field(line, "interfaces", false);
  if (!list) return fail(list.error());
  if (*list) {
    if (!(*list)->is_array()) return fail("field `interfaces` must be an array");
    for (const auto& i : **list) {
      // Each interface needs a string name and an integer type from 0 to 4 inclusive, so the
      // static_cast below only sees values in that range; a type of 5 or 1.5 is refused.
      if (!i.is_object() || !i.contains("name") || !i["name"].is_string() || !i.contains("type") ||
          !i["type"].is_number_integer() || i["type"].get<int>() < 0 || i["type"].get<int>() > 4)
        return fail("an interface is {\"name\": text, \"type\": 0 to 4}");
      path.interfaces.push_back({i["name"].get<std::string>(),
                                 static_cast<platform::network_path::InterfaceType>(i["type"].get<int>())});
    }
  }
  auto sim = simulator<platform::network_path::SimulatedPathMonitor>(platform::facilities()->path_monitor, "the network path");
  if (!sim) return fail(sim.error());
  // deliver gives false when the monitor has not started, and the op reports that as a failure.
  if (!(*sim)->deliver(std::move(path))) return fail("the network path monitor has not started");
  return ok();
}

OpResult op_sound_server(Session&, const json::Value& line) {
  auto sim = simulator<platform::sound_server::SimulatedSoundServer>(platform::facilities()->sound_server, "the sound server");
  if (!sim) return fail(sim.error());
  // An absent `streams` leaves the simulator's streams alone. An empty array still calls
  // set_streams, with no streams.
  if (auto f = field(line, "streams", false); !f) {
    return fail(f.error());
  } else if (*f) {
    if (!(*f)->is_array()) return fail("field `streams` must be an array");
    std::vector<platform::sound_server::CaptureStream> streams;
    for (const auto& s : **f) {
      if (!s.is_object()) return fail("a stream is an object");
      platform::sound_server::CaptureStream stream;
      auto props = properties_of(s.value("properties", json::Value()));
      if (!props) return fail(props.error());
      stream.properties = std::move(*props);
      // `running` defaults to true. `pid` is taken only when it is an integer; a pid of any other
      // type is ignored, not refused.
      stream.running = s.value("running", true);
      if (s.contains("pid") && s["pid"].is_number_integer()) stream.pid = s["pid"].get<std::int64_t>();
      streams.push_back(std::move(stream));
    }
    (*sim)->set_streams(std::move(streams));
  }
  if (auto f = field(line, "sources", false); !f) {
    return fail(f.error());
  } else if (*f) {
    if (!(*f)->is_array()) return fail("field `sources` must be an array");
    platform::sound_server::Inputs inputs;
    for (const auto& s : **f) {
      if (!s.is_object()) return fail("a source is an object");
      platform::sound_server::InputDevice d;
      // Name and description default to empty text, and the hardware and monitor flags default to
      // false.
      d.name = s.value("name", "");
      d.description = s.value("description", "");
      auto props = properties_of(s.value("properties", json::Value()));
      if (!props) return fail(props.error());
      d.properties = std::move(*props);
      d.hardware = s.value("hardware", false);
      d.monitor = s.value("monitor", false);
      // `module` is set only when it is a string; otherwise it is ignored.
      if (s.contains("module") && s["module"].is_string()) d.module_name = s["module"].get<std::string>();
      inputs.devices.push_back(std::move(d));
    }
    // `default` is read from the line itself, not from a source, and only when `sources` is
    // present. A non-string `default` is ignored.
    if (line.contains("default") && line["default"].is_string()) inputs.default_name = line["default"].get<std::string>();
    (*sim)->set_inputs(std::move(inputs));
  }
  // An integer `fail` is handed to fail_with and null clears it with nullopt. An absent `fail`
  // leaves the setting as it was.
  if (line.contains("fail")) {
    const auto& f = line["fail"];
    if (!f.is_null() && !f.is_number_integer()) return fail("field `fail` must be an integer or null");
    (*sim)->fail_with(f.is_null() ? std::nullopt : std::optional<int>(f.get<int>()));
  }
  return ok();
}

OpResult op_microphone_gate(Session&, const json::Value& line) {
  using Gate = platform::microphone_permission::SimulatedMicrophoneGate;
  auto sim = simulator<Gate>(platform::facilities()->microphone_gate, "the microphone gate");
  if (!sim) return fail(sim.error());
  // Status, audio and prompt are each applied only when present, in that order.
  if (line.contains("status")) {
    if (!line["status"].is_number_integer()) return fail("field `status` must be an integer");
    (*sim)->set_status(line["status"].get<int>());
  }
  if (line.contains("audio")) {
    if (!line["audio"].is_boolean()) return fail("field `audio` must be a boolean");
    (*sim)->set_audio_available(line["audio"].get<bool>());
  }
  if (line.contains("prompt")) {
    static const std::map<std::string, Gate::Prompt, std::less<>> kPrompt = {{"now", Gate::Prompt::AnswerNow},
                                                                            {"later", Gate::Prompt::AnswerLater},
                                                                            {"never", Gate::Prompt::NeverAnswer},
                                                                            {"drop", Gate::Prompt::Drop}};
    auto prompt = text_field(line, "prompt");
    if (!prompt) return fail(prompt.error());
    auto it = kPrompt.find(*prompt);
    if (it == kPrompt.end()) return fail("field `prompt` must be now, later, never or drop");
    // `answer` defaults to true when it is missing or not a boolean.
    bool answer = line.contains("answer") && line["answer"].is_boolean() ? line["answer"].get<bool>() : true;
    (*sim)->set_prompt(it->second, answer);
  }
  return ok();
}

OpResult op_microphone_answer(Session&, const json::Value& line) {
  auto sim = simulator<platform::microphone_permission::SimulatedMicrophoneGate>(platform::facilities()->microphone_gate,
                                                                      "the microphone gate");
  if (!sim) return fail(sim.error());
  // `granted` is required. The gate is looked up first, so a non-simulated gate is reported before
  // a missing field.
  auto granted = field(line, "granted", true);
  if (!granted) return fail(granted.error());
  if (!(*granted)->is_boolean()) return fail("field `granted` must be a boolean");
  if (!(*sim)->answer_pending((*granted)->get<bool>())) return fail("no microphone prompt is open");
  return ok();
}

}  // namespace selka::harness
