/*
 * Keeps one class table for the whole process, seeded once with the system classes, and dispatches
 * a message by walking from the receiver's class up its superclasses. Every function reaches the
 * table through runtime() and its one mutex. Class pointers stay valid because the list only
 * grows. The application, its delegate and the services provider live in the same state, and the
 * system-side calls at the end are plain sends into it.
 */
#include "object_runtime/object_runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>

namespace selka::object_runtime {

namespace {

struct Runtime {
  std::recursive_mutex m;
  // Classes are never removed: their addresses stay valid for the process.
  std::list<Class> classes;
  Id application;
  Id delegate;
  // Kept apart from delegate so that a delegate set to nil stays nil instead of being made again.
  bool delegate_set = false;
  Id provider;
};

// Linear search by exact name; the caller holds r.m.
Class* find_locked(Runtime& r, std::string_view name) {
  for (auto& c : r.classes)
    if (c.name == name) return &c;
  return nullptr;
}

// Recurses for the superclass first, so NSObject exists before any other class. NSObject is the
// root and the only class given the NSObject protocol here.
Class* system_class(Runtime& r, std::string_view name, std::string_view super = "NSObject") {
  if (Class* c = find_locked(r, name)) return c;
  Class c;
  c.name = std::string(name);
  c.superclass = name == "NSObject" ? nullptr : system_class(r, super);
  if (name == "NSObject") c.protocols.push_back("NSObject");
  c.registered = true;
  r.classes.push_back(std::move(c));
  return &r.classes.back();
}

Runtime& runtime() {
  static Runtime r;
  static std::once_flag once;
  std::call_once(once, [] {
    std::lock_guard lock(r.m);
    for (const char* name : {"NSObject", "NSApplication", "NSMenu", "NSMenuItem", "NSString", "NSPasteboard"})
      system_class(r, name);
    system_class(r, "ShellApplicationDelegate");
  });
  return r;
}

// The first class up the chain that has the selector wins, so a subclass's method hides its
// superclass's.
const Method* lookup(const Class* cls, std::string_view selector) {
  for (; cls; cls = cls->superclass)
    for (const auto& m : cls->methods)
      if (m.selector == selector) return &m;
  return nullptr;
}

}  // namespace

Class* get_class(std::string_view name) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  return find_locked(r, name);
}

Class* allocate_class_pair(const Class* superclass, std::string name) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  if (find_locked(r, name)) return nullptr;
  Class c;
  c.name = std::move(name);
  c.superclass = superclass;
  r.classes.push_back(std::move(c));
  return &r.classes.back();
}

bool has_protocol(std::string_view name) { return name == "NSObject"; }

void class_add_protocol(Class* cls, std::string name) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  if (std::ranges::find(cls->protocols, name) == cls->protocols.end()) cls->protocols.push_back(std::move(name));
}

bool class_add_method(Class* cls, std::string selector, Imp imp, std::string types) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  for (const auto& m : cls->methods)
    if (m.selector == selector) return false;
  cls->methods.push_back({std::move(selector), std::move(types), std::move(imp)});
  return true;
}

void register_class_pair(Class* cls) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  cls->registered = true;
}

Class* declare_nsobject_subclass(const std::string& name, std::vector<MethodSpec> methods) {
  Class* pair = allocate_class_pair(get_class("NSObject"), name);
  // nullptr means the name is taken, as on a second declaration of the same class.
  if (!pair) {
    std::fprintf(stderr, "the class %s exists already in this process\n", name.c_str());
    std::abort();
  }
  if (has_protocol("NSObject")) class_add_protocol(pair, "NSObject");
  // A selector repeated in methods keeps its first body; the refusal is ignored.
  for (auto& m : methods) class_add_method(pair, std::move(m.selector), std::move(m.imp), std::move(m.types));
  register_class_pair(pair);
  return pair;
}

Id create(Class* cls) {
  auto obj = std::make_shared<Object>();
  obj->isa = cls;
  return obj;
}

Id send(const Id& receiver, std::string_view selector, const std::vector<Id>& args) {
  if (!receiver) return nullptr;
  Imp imp;
  {
    auto& r = runtime();
    std::lock_guard lock(r.m);
    const Method* m = lookup(receiver->isa, selector);
    if (!m) return nullptr;
    imp = m->imp;
  }
  return imp ? imp(receiver, args) : nullptr;
}

Id string(std::string text) {
  auto obj = create(get_class("NSString"));
  obj->text = std::move(text);
  return obj;
}

Id shared_application() {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  if (!r.application) r.application = create(find_locked(r, "NSApplication"));
  return r.application;
}

Id application_delegate() {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  // Made once from the class seeded at start, which has no methods, so request_dock_menu answers
  // nil until a method is added or the delegate is replaced.
  if (!r.delegate_set) {
    r.delegate = create(find_locked(r, "ShellApplicationDelegate"));
    r.delegate_set = true;
  }
  return r.delegate;
}

void set_application_delegate(Id delegate) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  r.delegate = std::move(delegate);
  r.delegate_set = true;
}

void set_services_provider(Id provider) {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  r.provider = std::move(provider);
}

Id services_provider() {
  auto& r = runtime();
  std::lock_guard lock(r.m);
  return r.provider;
}

Id request_dock_menu() { return send(application_delegate(), "applicationDockMenu:", {shared_application()}); }

bool choose_menu_item(const Id& menu, std::size_t index) {
  if (!menu || index >= menu->items.size()) return false;
  const Id& item = menu->items[index];
  // Held weakly: a destroyed target counts as none.
  Id target = item->target.lock();
  if (!target) return false;
  (void)send(target, item->action, {item});
  return true;
}

bool services_request(std::optional<std::string> text) {
  Id provider = services_provider();
  if (!provider) return false;
  auto pasteboard = create(get_class("NSPasteboard"));
  pasteboard->text = std::move(text);
  (void)send(provider, "callWithSelka:userData:error:", {pasteboard, string(""), nullptr});
  return true;
}

}  // namespace selka::object_runtime
