/*
 * Registers the three microphone commands the page can call. microphone_users lists the other
 * applications using the microphone and runs blocking with the application handle.
 * microphone_permission_status answers synchronously. request_microphone_permission runs blocking.
 * The users query first works out which application is this one, from the configured identity and
 * the executable path.
 */
#include "microphone_usage/commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "config/configuration.hpp"
#include "microphone_usage/microphone_users.hpp"
#include "microphone_usage/permission.hpp"

namespace selka::microphone_usage {

namespace {

using commands::Handle;
using commands::make_command;
using commands::Mode;

// Reads the /proc/self/exe link. On failure it gives no path, so own_application gets only the
// name and identifier.
std::optional<std::string> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

// Filled by the first query, never refreshed.
const OwnApplication& own(const shell::ShellHandle& app) {
  // Concurrent first queries run the lambda once. If no CompiledConfiguration is registered, the
  // name and identifier are passed empty and only the path remains.
  static std::once_flag once;
  static OwnApplication value;
  std::call_once(once, [&] {
    std::optional<std::string> name, identifier;
    if (auto config = app.state().try_get<const config::CompiledConfiguration>()) {
      name = config->identity.product_name;
      identifier = config->identity.identifier;
    }
    value = own_application(std::move(name), std::move(identifier), executable_path());
  });
  return value;
}

json::Value users_json(const std::vector<MicrophoneUser>& users) {
  json::Value out = json::Value::array();
  // Each user becomes an {"identifier", "name"} object, in the order microphone_users returned
  // them.
  for (const auto& u : users) out.push_back(json::Value{{"identifier", u.identifier}, {"name", u.name}});
  return out;
}

Result<json::Value> microphone_users_command(shell::ShellHandle app) {
  // An exception from the lookup, the query or the conversion becomes an error result carrying its
  // message, so the command answers rather than throwing.
  try {
    auto users = microphone_users(own(app));
    if (!users) return std::unexpected(users.error());
    return users_json(*users);
  } catch (const std::exception& e) {
    return fail(std::string("Microphone usage query did not finish: the query ended abnormally: ") + e.what());
  }
}

}  // namespace

std::vector<commands::CommandDescriptor> commands() {
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("microphone_users", Mode::Blocking, microphone_users_command, Handle{}));
  rows.push_back(make_command("microphone_permission_status", Mode::Sync,
                              [] { return std::string(microphone_permission_status()); }));
  rows.push_back(make_command("request_microphone_permission", Mode::Blocking,
                              [](shell::ShellHandle app) { return request_microphone_access(std::move(app)); },
                              Handle{}));
  return rows;
}

}  // namespace selka::microphone_usage
