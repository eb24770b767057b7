// A model of the object runtime through which, on macOS, the Dock and the
// Services menu reach a program: classes declared while the program runs
// (a superclass, protocols, methods with their type encodings), instances,
// and messages sent to them. Linux has neither a Dock menu nor Services: the
// program's classes for them live here, so that their registration, the menu
// they build and the messages they answer can be tested and driven by
// selka-harness. Objects are made and messaged on the main thread only; the
// class table may be used from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace selka::object_runtime {

struct Object;
using Id = std::shared_ptr<Object>;
// A method's body: the receiver and the arguments; answers an object or nil.
using Imp = std::function<Id(const Id& self, const std::vector<Id>& args)>;

struct Method {
  std::string selector;
  std::string types;
  Imp imp;
};

struct Class {
  std::string name;
  const Class* superclass = nullptr;
  std::vector<std::string> protocols;
  std::vector<Method> methods;
  bool registered = false;
};

// An instance. The system's own objects carry their state in the fields:
// a string's or pasteboard's text, a menu's items, a menu item's title,
// action and key equivalent, its target (not owned, as a menu keeps it).
struct Object {
  Class* isa = nullptr;
  std::optional<std::string> text;
  std::vector<Id> items;
  std::string title;
  std::string action;
  std::string key_equivalent;
  std::weak_ptr<Object> target;
};

// ---- the runtime ----
// The class with that name, registered or not, or nullptr.
Class* get_class(std::string_view name);
// A new class pair; nullptr when a class of that name exists already.
Class* allocate_class_pair(const Class* superclass, std::string name);
// Whether the runtime knows the protocol.
bool has_protocol(std::string_view name);
void class_add_protocol(Class* cls, std::string name);
// False, adding nothing, when the class itself has the selector already.
bool class_add_method(Class* cls, std::string selector, Imp imp, std::string types);
void register_class_pair(Class* cls);

struct MethodSpec {
  std::string selector;
  Imp imp;
  std::string types;
};
// A class of the program's own, registered: a subclass of NSObject that
// adopts the NSObject protocol when the runtime knows it, with the methods in
// the given order. A class of that name already in the process is a fatal
// fault: the process stops with a message naming it.
Class* declare_nsobject_subclass(const std::string& name, std::vector<MethodSpec> methods);
// alloc, then NSObject's init.
Id create(Class* cls);
// Sends the message: the class's method, else its superclasses'; nil
// (and nothing done) for a nil receiver or an unknown selector.
Id send(const Id& receiver, std::string_view selector, const std::vector<Id>& args = {});
// A string object.
Id string(std::string text);

// ---- the application ----
// The shared application (class NSApplication) and its delegate, made on
// first use: the shell's delegate, of a class of its own without a Dock menu.
Id shared_application();
Id application_delegate();
// The system side replaces the delegate (nil: the application has none).
void set_application_delegate(Id delegate);
// setServicesProvider: of the shared application.
void set_services_provider(Id provider);
Id services_provider();

// ---- the system side ----
// The user opens the Dock icon's menu: applicationDockMenu: to the delegate.
Id request_dock_menu();
// The user picks the item at that index: its action to its target, the item
// as sender. False when there is no such item or it has no target.
bool choose_menu_item(const Id& menu, std::size_t index);
// Another program's Services menu sends a selection: a pasteboard holding
// that plain text (none: no plain text) to callWithSelka:userData:error: of
// the services provider. False when no provider is installed.
bool services_request(std::optional<std::string> text);

}  // namespace selka::object_runtime
