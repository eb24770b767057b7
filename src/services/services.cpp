/*
 * Registers a runtime class whose one method, callWithSelka:userData:error:, takes the
 * pasteboard's text, keeps only its dial characters, brings the "main" window forward and sends it
 * a "make-call" event carrying {"number": ...}. init must run first: it keeps the application
 * handle the method later reads from APP, and on the main thread creates the provider instance and
 * installs it.
 */
#include "services/services.hpp"

#include <mutex>

#include "json/record.hpp"
#include "windows/main_window.hpp"

namespace selka::services {

namespace ort = object_runtime;

shell::KeptApp APP;
ort::Id PROVIDER;

namespace {

constexpr const char* kClassName = "SelkaServicesProvider";


}  // namespace

std::string dial_characters(std::string_view text) {
  // Every byte of a non-ASCII character is 0x80 or above, so walking bytes
  // keeps exactly the ASCII characters a walk over characters would.
  std::string out;
  for (char c : text)
    if ((c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+') out.push_back(c);
  return out;
}

ort::Class* SelkaServicesProvider::class_object() {
  static ort::Class* cls = nullptr;
  static std::once_flag once;
  // call_once declares the class exactly once, even when several threads make the first request at
  // the same time. A call with fewer than two arguments passes a default Id in place of each
  // missing one.
  std::call_once(once, [] {
    cls = ort::declare_nsobject_subclass(
        kClassName, {{"callWithSelka:userData:error:",
                      [](const ort::Id&, const std::vector<ort::Id>& args) -> ort::Id {
                        static const ort::Id none;
                        call_with_selka(args.size() > 0 ? args[0] : none, args.size() > 1 ? args[1] : none, nullptr);
                        return nullptr;
                      },
                      "v@:@@^@"}});
  });
  return cls;
}

void init(const shell::ShellHandle& app) {
  APP.keep(app);
  if (!app.is_main_thread()) return;
  ort::Id provider = ort::create(SelkaServicesProvider::class_object());
  ort::set_services_provider(provider);
  PROVIDER = std::move(provider);
}

void SelkaServicesProvider::call_with_selka(const ort::Id& pasteboard, const ort::Id&, ort::Id*) {
  if (!pasteboard || !pasteboard->text) return;
  std::string number = dial_characters(*pasteboard->text);
  if (number.empty()) return;
  // When no handle is kept, the request is dropped silently; no error is reported back to the
  // sending program.
  auto app = APP.get();
  if (!app) return;
  windows::show_main_window_impl(*app);
  json::Value payload = json::Value::object();
  payload["number"] = std::move(number);
  (void)app->send_window_event("main", "make-call", json::write_compact(payload));
}

}  // namespace selka::services
