/*
 * Harness operations that drive the simulated call provider and the call kit from scripted lines.
 * Each one reads its fields from the line, then hands the real work to on_main, which posts a
 * closure to the application's main thread and blocks until it has run. op_call_system turns an
 * action into at most one simulator step and then drains the simulator's log. Before returning the
 * log, it rewrites each UUID in it as a call-N alias, so the output reads the same from run to
 * run. The alias table is process-wide and grows in the order UUIDs are first seen.
 */
#include "call_ops.hpp"
#include "simulators.hpp"

#include <future>
#include <map>
#include <mutex>

#include "call_kit/call_kit.hpp"
#include "platform/call_provider/call_provider.hpp"
#include "platform/idle_inhibit/idle_inhibit.hpp"
#include "windows/integrations.hpp"

namespace selka::harness {

namespace {

const std::shared_ptr<platform::call_provider::SimulatedProvider>& call_simulator() { return simulators().call_provider; }

// UUIDs are random: the log names them "call-1", "call-2"... in the order
// they first appear.
struct Aliases {
  std::mutex m;
  std::map<std::string, std::string> names;
  std::string of(const std::string& uuid) {
    std::lock_guard l(m);
    // try_emplace inserts only for a new UUID. The name then takes the map's size after the
    // insert, so the first UUID seen becomes call-1 and the second call-2, while a repeated UUID
    // keeps its first alias.
    auto [it, fresh] = names.try_emplace(uuid, "");
    if (fresh) it->second = "call-" + std::to_string(names.size());
    return it->second;
  }
};

Aliases& aliases() {
  static Aliases a;
  return a;
}

std::string aliased(std::string line) {
  // Slides a 36-character window along the line, the length of a textual UUID, and replaces each
  // window that parses with its alias.
  for (std::size_t at = 0; at + 36 <= line.size(); ++at) {
    std::string word = line.substr(at, 36);
    if (platform::call_provider::uuid_parses(word)) {
      std::string alias = aliases().of(word);
      line.replace(at, 36, alias);
      // Skips past the inserted alias; the -1 makes up for the loop's ++at. With "call-1", at
      // moves on by 5 here and 1 in the loop.
      at += alias.size() - 1;
    }
  }
  return line;
}

// fn and done are captured by reference, which holds because this function waits on done before
// returning. If the post fails, it returns at once instead of waiting.
Status on_main(Session& s, std::function<void(shell::ShellHandle)> fn) {
  auto app = s.backend().handle();
  if (!app) return fail("the application is not running");
  std::promise<void> done;
  auto posted = app.run_on_main([app, &fn, &done] {
    fn(app);
    done.set_value();
  });
  if (!posted) return posted;
  done.get_future().get();
  return {};
}

}  // namespace

OpResult op_call_system(Session& s, const json::Value& line) {
  auto action = text_field(line, "action");
  if (!action) return fail(action.error());
  auto& sim = *call_simulator();
  std::function<void()> step;
  if (*action == "answer" || *action == "end") {
    auto id = text_field(line, "session_id");
    if (!id) return fail(id.error());
    // A session without a call stands for a call the program never reported.
    std::string uuid = call_kit::uuid_for_session(*id).value_or(platform::call_provider::new_uuid_text());
    // uuid is captured by value and the simulator by reference, since the step runs later on the
    // main thread.
    if (*action == "answer") step = [&sim, uuid] { sim.user_answers(uuid); };
    else step = [&sim, uuid] { sim.user_ends(uuid); };
  } else if (*action == "reset") {
    step = [&sim] { sim.reset(); };
  } else if (*action == "audio_activated") {
    step = [&sim] { sim.activate_audio(); };
  } else if (*action == "audio_deactivated") {
    step = [&sim] { sim.deactivate_audio(); };
  } else if (*action == "refuse") {
    auto refuse = field(line, "refuse", true);
    if (!refuse) return fail(refuse.error());
    if (!(*refuse)->is_boolean()) return fail("field `refuse` must be a boolean");
    // Unlike the other actions, refuse is applied directly on this thread and sets no step.
    sim.refuse_transactions((*refuse)->get<bool>());
  } else if (*action != "log") {
    return fail("field `action` must be answer, end, reset, audio_activated, audio_deactivated, refuse or log");
  }
  if (step)
    if (auto r = on_main(s, [&](shell::ShellHandle) { step(); }); !r) return fail(r.error());
  // What the program told the system since the last line, the calls by alias.
  json::Value log = json::Value::array();
  // The empty closure waits for a turn of the main thread before the log is read, including for
  // the log action, which posts no step.
  if (auto r = on_main(s, [](shell::ShellHandle) {}); !r) return fail(r.error());
  for (auto& l : sim.take_log()) log.push_back(aliased(std::move(l)));
  return json::Value{{"ok", std::move(log)}};
}

OpResult op_executable(Session& s, const json::Value& line) {
  auto path = text_field(line, "path");
  if (!path) return fail(path.error());
  windows::set_executable_path(*path);
  bool bundled = false;
  // The provider is taken at start-up: ask again as a start would.
  if (auto r = on_main(s,
                       [&](shell::ShellHandle app) {
                         bundled = windows::integration_hooks(app)->is_bundled();
                         call_kit::init(app);
                       });
      !r)
    return fail(r.error());
  // The answer is whether the integration hooks report the program as bundled after the new path
  // was set.
  return json::Value{{"ok", bundled}};
}

OpResult op_continue_activity(Session& s, const json::Value& line) {
  auto type = text_field(line, "type");
  if (!type) return fail(type.error());
  // Only type is required; contacts and identifier stay nullopt when their fields are absent.
  call_kit::UserActivity activity{*type, std::nullopt, std::nullopt};
  auto contacts = field(line, "contacts", false);
  if (!contacts) return fail(contacts.error());
  if (*contacts) {
    if (!(*contacts)->is_array()) return fail("field `contacts` must be an array of strings or nulls");
    std::vector<std::optional<std::string>> handles;
    for (const auto& c : **contacts) {
      // A null entry is kept as an empty handle, so the contacts keep their positions.
      if (c.is_null()) handles.emplace_back();
      else if (c.is_string()) handles.emplace_back(c.get<std::string>());
      else return fail("field `contacts` must be an array of strings or nulls");
    }
    activity.start_call_contacts = std::move(handles);
  }
  auto identifier = field(line, "identifier", false);
  if (!identifier) return fail(identifier.error());
  if (*identifier) {
    if (!(*identifier)->is_string()) return fail("field `identifier` must be a string");
    activity.search_identifier = (*identifier)->get<std::string>();
  }
  bool handled = false;
  // continue_user_activity runs on the main thread, and its bool becomes the op's ok value.
  if (auto r = on_main(s, [&](shell::ShellHandle) { handled = call_kit::continue_user_activity(&activity); }); !r)
    return fail(r.error());
  return json::Value{{"ok", handled}};
}

}  // namespace selka::harness
