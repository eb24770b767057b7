/*
 * Holds the integration hook records and the rule for whether the running program is an installed
 * bundle. The hook registration functions pass their input through complete, so every registered
 * record has all four members callable. integration_hooks picks the first record it finds in this
 * order: the application's registered record, then the program's own record, then a shared quiet
 * record. The bundle check reads the executable path from an overridable, mutex-guarded slot, or
 * else from /proc/self/exe, and then applies the path rules.
 */
#include "windows/integrations.hpp"

#include <mutex>
#include <system_error>

namespace selka::windows {

namespace {

// Kept apart from the registered record so that one may still be
// registered; the program may set its own again (a test restarting them).
struct ProgramIntegrationHooks {
  std::mutex m;
  std::shared_ptr<const IntegrationHooks> hooks;
};

// Reporting does nothing, but is_bundled still applies the real rule to the running executable.
IntegrationHooks quiet_hooks() {
  IntegrationHooks h;
  h.report_call = [](shell::ShellHandle, const ShowCallPayload&) {};
  h.report_call_ended = [](shell::ShellHandle, const std::string&) {};
  h.remove_delivered = [](shell::ShellHandle, const std::string&) {};
  h.is_bundled = running_executable_is_bundled;
  return h;
}

// Only empty members are filled, so a partly set record keeps what it was given.
IntegrationHooks complete(IntegrationHooks hooks) {
  auto fallback = quiet_hooks();
  if (!hooks.report_call) hooks.report_call = std::move(fallback.report_call);
  if (!hooks.report_call_ended) hooks.report_call_ended = std::move(fallback.report_call_ended);
  if (!hooks.remove_delivered) hooks.remove_delivered = std::move(fallback.remove_delivered);
  if (!hooks.is_bundled) hooks.is_bundled = std::move(fallback.is_bundled);
  return hooks;
}

}  // namespace

bool bundle_rule(const std::filesystem::path& executable) {
  // Walks from the path up through its parents. For example,
  // /Applications/Selka.app/Contents/MacOS/selka matches at /Applications/Selka.app.
  for (auto p = executable; !p.empty(); p = p.parent_path()) {
    if (p.extension() == ".app") return true;
    // At the root, parent_path returns the root itself, so without this break the loop would never
    // end. A relative path ends instead when it becomes empty.
    if (p == p.parent_path()) break;
  }
  return false;
}

namespace {

struct ExecutablePath {
  std::mutex m;
  std::filesystem::path path;
};

ExecutablePath& executable_path() {
  static ExecutablePath e;
  return e;
}

}  // namespace

bool is_bundled_executable(const std::filesystem::path& executable) {
  if (bundle_rule(executable)) return true;
  if (executable.filename() != "selka") return false;
  // bin/selka is a link into the program's own folder, and the running
  // program's path (/proc/self/exe) is the folder's.
  auto prefix = executable.parent_path();
  if (prefix.filename() == "bin") {
    prefix = prefix.parent_path();
  } else {
    // Checked innermost first. For example, /usr/lib/selka/program/selka leaves the prefix /usr,
    // while any other folder name gives false.
    for (const char* folder : {"program", "selka", "lib"}) {
      if (prefix.filename() != folder) return false;
      prefix = prefix.parent_path();
    }
  }
  // The error_code overload turns a missing or unreadable folder into false instead of an
  // exception.
  std::error_code ec;
  return std::filesystem::is_regular_file(prefix / "share" / "applications" / kDesktopEntryName, ec);
}

void set_executable_path(std::filesystem::path executable) {
  std::lock_guard l(executable_path().m);
  executable_path().path = std::move(executable);
}

bool running_executable_is_bundled() {
  std::filesystem::path exe;
  {
    std::lock_guard l(executable_path().m);
    // The path is copied out so that the filesystem work runs after the mutex is released.
    exe = executable_path().path;
  }
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
  }
  return is_bundled_executable(exe);
}

std::shared_ptr<const IntegrationHooks> integration_hooks(const shell::ShellHandle& app) {
  if (auto hooks = app.state().try_get<const IntegrationHooks>()) return hooks;
  if (auto program = app.state().try_get<ProgramIntegrationHooks>()) {
    std::lock_guard lock(program->m);
    // A program record that exists but has not been set yet falls through to the quiet hooks.
    if (program->hooks) return program->hooks;
  }
  static const auto quiet = std::make_shared<const IntegrationHooks>(quiet_hooks());
  return quiet;
}

bool register_integration_hooks(const shell::ShellHandle& app, IntegrationHooks hooks) {
  auto record = std::make_shared<const IntegrationHooks>(complete(std::move(hooks)));
  // True only when the record put stored is this one, meaning no record was registered before.
  return app.state().put<const IntegrationHooks>(record) == record;
}

void register_program_integration_hooks(const shell::ShellHandle& app, IntegrationHooks hooks) {
  auto record = std::make_shared<const IntegrationHooks>(complete(std::move(hooks)));
  auto program = app.state().put<ProgramIntegrationHooks>();
  // The swap happens under the record's mutex, so integration_hooks sees either the old pointer or
  // the new one.
  std::lock_guard lock(program->m);
  program->hooks = std::move(record);
}

}  // namespace selka::windows
