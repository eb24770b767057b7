/*
 * Drives the program's Dock menu, its Services request and its object-runtime classes, and scripts
 * the simulated default URL handlers. The Dock and Services ops run their work on the program's
 * main thread through on_main and block until it has run, then turn results into JSON through
 * menu_json and class_json. The object-runtime op can request one of two known classes and then
 * lists whichever of them exist, along with the application delegate and services provider. The
 * default-apps op applies choices, then refusals, and then reports the handlers of three schemes
 * and the simulator's writes.
 */
#include "launcher_ops.hpp"

#include <future>
#include <map>

#include "dock_menu/dock_menu.hpp"
#include "platform/default_apps/default_apps.hpp"
#include "platform/facilities.hpp"
#include "object_runtime/object_runtime.hpp"
#include "services/services.hpp"

namespace selka::harness {

namespace {

namespace ort = object_runtime;
namespace da = platform::default_apps;


// The Dock and the Services menu message the program on the main thread.
Status on_main(Session& s, const std::function<void()>& fn) {
  // Without a running application nothing is posted.
  auto app = s.backend().handle();
  if (!app) return fail("the application is not running");
  std::promise<void> done;
  // The lambda holds fn and done by reference, which stays valid because this thread waits on the
  // future below.
  auto posted = app.run_on_main([&fn, &done] {
    fn();
    done.set_value();
  });
  // If posting fails nothing will set the promise, so the error returns before any wait.
  if (!posted) return posted;
  done.get_future().get();
  return {};
}

// Menus are told apart by the order in which the harness first saw them.
int menu_number(const ort::Id& menu) {
  // Weak pointers keep the list from holding menus alive, and an expired entry keeps its slot, so
  // numbers stay stable: the first menu seen is 1, a second is 2, and the first seen again still
  // gives 1 while it lives.
  static std::mutex m;
  static std::vector<std::weak_ptr<ort::Object>> seen;
  std::lock_guard lock(m);
  for (std::size_t i = 0; i < seen.size(); ++i)
    if (seen[i].lock() == menu) return static_cast<int>(i) + 1;
  seen.push_back(menu);
  return static_cast<int>(seen.size());
}

json::Value menu_json(const ort::Id& menu) {
  json::Value items = json::Value::array();
  for (const auto& item : menu->items) {
    // The target is null when it has gone or has no class.
    auto target = item->target.lock();
    items.push_back({{"title", item->title},
                     {"action", item->action},
                     {"key_equivalent", item->key_equivalent},
                     {"target", target && target->isa ? json::Value(target->isa->name) : json::Value(nullptr)}});
  }
  return {{"menu", menu_number(menu)}, {"items", std::move(items)}};
}

json::Value class_json(const ort::Class& c) {
  json::Value methods = json::Value::array();
  for (const auto& m : c.methods) methods.push_back({{"selector", m.selector}, {"types", m.types}});
  return {{"name", c.name},
          {"superclass", c.superclass ? json::Value(c.superclass->name) : json::Value(nullptr)},
          {"protocols", c.protocols},
          {"methods", std::move(methods)},
          {"registered", c.registered}};
}

// Null when the installed default-apps facility is another type, which op_default_apps reports as
// an error.
std::shared_ptr<da::SimulatedDefaultApps> simulated_default_apps() {
  return std::dynamic_pointer_cast<da::SimulatedDefaultApps>(platform::facilities()->default_apps);
}

}  // namespace

OpResult op_dock_menu(Session& s, const json::Value& line) {
  auto choose = field(line, "choose", false);
  if (!choose) return fail(choose.error());
  if (*choose && !(*choose)->is_string()) return fail("field `choose` must be a string");
  ort::Id menu;
  bool chosen = false;
  auto r = on_main(s, [&] {
    menu = ort::request_dock_menu();
    // With no choose field, or no menu, the menu is only requested.
    if (!*choose || !menu) return;
    // Every item whose title matches is chosen in turn; chosen holds the outcome of the last match
    // and stays false when none matches.
    for (std::size_t i = 0; i < menu->items.size(); ++i)
      if (menu->items[i]->title == (*choose)->get<std::string>()) chosen = ort::choose_menu_item(menu, i);
  });
  if (!r) return fail(r.error());
  // With choose the reply is whether an item was chosen, otherwise the menu as JSON, or null when
  // the program gave none.
  if (*choose) return ok(chosen);
  return ok(menu ? menu_json(menu) : json::Value(nullptr));
}

OpResult op_services_request(Session& s, const json::Value& line) {
  auto text = field(line, "text", false);
  if (!text) return fail(text.error());
  std::optional<std::string> plain;
  // An absent text and a null text both pass no text.
  if (*text && !(*text)->is_null()) {
    if (!(*text)->is_string()) return fail("field `text` must be a string or null");
    plain = (*text)->get<std::string>();
  }
  bool taken = false;
  if (auto r = on_main(s, [&] { taken = ort::services_request(plain); }); !r) return fail(r.error());
  return ok(taken);
}

OpResult op_object_runtime(Session&, const json::Value& line) {
  auto request = field(line, "request", false);
  if (!request) return fail(request.error());
  if (*request) {
    // A non-string request becomes an empty name and falls through to the error below.
    const std::string name = (*request)->is_string() ? (*request)->get<std::string>() : "";
    // Asking for the class object is what requests the class here; its value is not used.
    if (name == "SelkaDockMenuTarget") (void)dock_menu::SelkaDockMenuTarget::class_object();
    else if (name == "SelkaServicesProvider") (void)services::SelkaServicesProvider::class_object();
    else return fail("field `request` must be \"SelkaDockMenuTarget\" or \"SelkaServicesProvider\"");
  }
  json::Value classes = json::Value::array();
  // Only classes that get_class finds are listed, so the array may hold zero, one or two entries.
  for (const char* name : {"SelkaDockMenuTarget", "SelkaServicesProvider"})
    if (const ort::Class* c = ort::get_class(name)) classes.push_back(class_json(*c));
  auto delegate = ort::application_delegate();
  auto provider = ort::services_provider();
  // The delegate is described in full, the services provider only by its class name.
  return ok({{"classes", std::move(classes)},
             {"delegate", delegate ? class_json(*delegate->isa) : json::Value(nullptr)},
             {"services_provider", provider ? json::Value(provider->isa->name) : json::Value(nullptr)}});
}

OpResult op_default_apps(Session&, const json::Value& line) {
  auto sim = simulated_default_apps();
  if (!sim) return fail("the default handlers are not the simulator");
  auto choose = field(line, "choose", false);
  if (!choose) return fail(choose.error());
  if (*choose) {
    if (!(*choose)->is_object()) return fail("field `choose` must be an object of schemes");
    // Each scheme is applied before the next is checked, so a bad entry fails the line after
    // earlier entries have taken effect.
    for (const auto& [scheme, id] : (*choose)->items()) {
      if (!id.is_null() && !id.is_string()) return fail("field `choose` must map schemes to desktop ids or null");
      sim->choose(scheme, id.is_null() ? std::nullopt : std::optional<std::string>(id.get<std::string>()));
    }
  }
  auto refuse = field(line, "refuse", false);
  if (!refuse) return fail(refuse.error());
  if (*refuse) {
    if (!(*refuse)->is_object()) return fail("field `refuse` must be an object of schemes");
    for (const auto& [scheme, status] : (*refuse)->items()) {
      if (!status.is_null() && !status.is_number_integer())
        return fail("field `refuse` must map schemes to integer statuses or null");
      // Null passes no status to the simulator; an integer is passed as it is.
      sim->refuse(scheme, status.is_null() ? std::nullopt : std::optional<int>(status.get<int>()));
    }
  }
  json::Value handlers = json::Value::object();
  // The reply always covers these three schemes, with null for one that has no handler.
  for (const char* scheme : {"tel", "callto", "sip"}) {
    auto h = sim->default_handler(scheme);
    handlers[scheme] = h ? json::Value(*h) : json::Value(nullptr);
  }
  return ok({{"handlers", std::move(handlers)}, {"writes", sim->writes()}});
}

}  // namespace selka::harness
