// mcp.json: the bridge's only persistent settings. Every use reads the whole
// file anew; every change rewrites it whole. Nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "shell/shell.hpp"

namespace selka::mcp {

inline constexpr std::uint16_t DEFAULT_PORT = 17520;
// The most mcp.json may hold: a few hundred bytes of settings, a consent
// mode per tool and a destination list of thousands of numbers fit.
inline constexpr std::size_t kConfigFileLimit = 1024 * 1024;

// Consent mode per group, and per tool. Modes are free texts in the file;
// only the settings commands restrict them.
struct ConsentConfig {
  std::string presence = "ask";
  std::string calling = "ask";
  std::string records = "ask";
  std::map<std::string, std::string> overrides;  // tool name -> mode, byte order

  static ConsentConfig defaults() { return {}; }
  static Result<ConsentConfig> deserialize(std::string_view text);
  bool operator==(const ConsentConfig&) const = default;
};

struct DestinationPolicy {
  std::string mode = "any";
  std::vector<std::string> numbers;  // as stored, duplicates kept

  static DestinationPolicy defaults() { return {}; }
  static Result<DestinationPolicy> deserialize(std::string_view text);
  bool operator==(const DestinationPolicy&) const = default;
};

struct McpConfig {
  bool is_enabled = false;
  std::uint16_t port = DEFAULT_PORT;
  std::string token;  // empty: none made yet
  ConsentConfig consent;
  DestinationPolicy destination_policy;

  static McpConfig defaults() { return {}; }
  // One record from a whole text; only white space may follow it.
  static Result<McpConfig> deserialize(std::string_view text);
  bool operator==(const McpConfig&) const = default;
};

// Written forms: the file form (indented, for mcp.json) and the compact form.
enum class Form { File, Compact };
std::string serialize(const McpConfig& config, Form form = Form::File);
std::string serialize(const ConsentConfig& consent, Form form = Form::Compact);
std::string serialize(const DestinationPolicy& policy, Form form = Form::Compact);

// mcp.json inside the application-data folder; none without that folder.
std::optional<std::filesystem::path> config_path(const shell::ShellHandle& app);

// Never fails: a missing, unreadable or invalid file gives the defaults
// (one line on standard error says why, util/unusable_file.hpp).
McpConfig load_config(const shell::ShellHandle& app);

// Writes the whole record. The file holds the bearer token, so it is created
// with mode 0600 (folder 0700) through a temporary file renamed over the old
// one; failing to get 0600 is a failure. A file that could not be read is
// kept aside first, or not replaced (util::write_stored_file). Error texts
// carry no context: "no application data directory" or the OS error's own
// text; a failed write also says so in one line naming the file.
Status save_config(const shell::ShellHandle& app, const McpConfig& config);

// Held by every load-change-save of mcp.json in this process, so that two
// changes (settings commands, a start that makes a token) never lose each
// other's write. Never held across a server start or any other wait.
std::mutex& config_lock();

// What an edit wants done with the changed record.
enum class Edit { Save, Keep };
using ConfigEdit = std::function<Result<Edit>(McpConfig&)>;

// Under config_lock(): loads mcp.json, applies the edit and, when it asks for
// it, saves. Gives the record as edited, or the edit's or the save's error
// text (then nothing was written).
Result<McpConfig> edit_config(const shell::ShellHandle& app, const ConfigEdit& edit);

}  // namespace selka::mcp

namespace selka::json {

template <>
struct RecordSpec<mcp::ConsentConfig> {
  static constexpr std::string_view name = "ConsentConfig";
  static const std::vector<Field<mcp::ConsentConfig>>& fields();
};
template <>
struct RecordSpec<mcp::DestinationPolicy> {
  static constexpr std::string_view name = "DestinationPolicy";
  static const std::vector<Field<mcp::DestinationPolicy>>& fields();
};
template <>
struct RecordSpec<mcp::McpConfig> {
  static constexpr std::string_view name = "McpConfig";
  static const std::vector<Field<mcp::McpConfig>>& fields();
};

}  // namespace selka::json
