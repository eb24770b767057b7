// The Services menu entry "call with Selka": another program sends its
// selected text, and the page is asked to call the dialable characters in it.
// Linux has no Services menu: the provider lives in the object-runtime model
// (object_runtime/object_runtime.hpp), where tests and selka-harness send it
// requests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "object_runtime/object_runtime.hpp"
#include "shell/kept_app.hpp"
#include "shell/shell.hpp"

namespace selka::services {

// The application the provider calls.
extern shell::KeptApp APP;
// Main thread only: the installed provider, for the life of the process.
extern object_runtime::Id PROVIDER;

// The characters of the text a telephone number can hold ("0" to "9", "#",
// "*", "+"), in their order; every other character, the digits of other
// scripts included, is dropped.
std::string dial_characters(std::string_view text);

// Start-up: keeps the handle (the first one stays while its application
// runs); on the main thread also makes the provider and installs it as the
// application's services provider. Off the main thread nothing is installed.
void init(const shell::ShellHandle& app);

struct SelkaServicesProvider {
  // The registered class, declared on the first request of the process.
  // Any thread.
  static object_runtime::Class* class_object();
  // callWithSelka:userData:error: (main thread): the pasteboard's plain
  // text, filtered; with something left and a kept handle, brings "main"
  // forward and sends it "make-call" with {"number"}. Never reports an error.
  static void call_with_selka(const object_runtime::Id& pasteboard,
                              const object_runtime::Id& user_data, object_runtime::Id* error);
};

}  // namespace selka::services
