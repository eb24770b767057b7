#include "mcp/config.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <mutex>

#include "util/os_error.hpp"
#include "util/paths.hpp"
#include "util/unusable_file.hpp"

namespace selka::json {

namespace {

// `overrides`: an object of texts. A tool named twice is no failure here:
// the later value replaces the earlier, as a map would hold it.
Field<mcp::ConsentConfig> overrides_field() {
  Field<mcp::ConsentConfig> f;
  f.key = "overrides";
  f.required = false;
  f.defaulted = true;
  f.read = [](const Value& v, mcp::ConsentConfig& r) -> Status {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, std::string> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto mode = decode<std::string>(it.value());
      if (!mode) return std::unexpected(std::move(mode.error()));
      out[it.key()] = std::move(*mode);
    }
    r.overrides = std::move(out);
    return {};
  };
  f.write = [](const mcp::ConsentConfig& r) -> Value {
    Value out = Value::object();
    for (const auto& [tool, mode] : r.overrides) out[tool] = mode;  // byte order of the names
    return out;
  };
  return f;
}

}  // namespace

const std::vector<Field<mcp::ConsentConfig>>& RecordSpec<mcp::ConsentConfig>::fields() {
  using R = mcp::ConsentConfig;
  static const std::vector<Field<R>> f = {
      field("presence", &R::presence),
      field("calling", &R::calling),
      defaulted_field("records", &R::records),
      overrides_field(),
  };
  return f;
}

const std::vector<Field<mcp::DestinationPolicy>>& RecordSpec<mcp::DestinationPolicy>::fields() {
  using R = mcp::DestinationPolicy;
  static const std::vector<Field<R>> f = {
      field("mode", &R::mode),
      defaulted_field("numbers", &R::numbers),
  };
  return f;
}

const std::vector<Field<mcp::McpConfig>>& RecordSpec<mcp::McpConfig>::fields() {
  using R = mcp::McpConfig;
  static const std::vector<Field<R>> f = {
      defaulted_field("isEnabled", &R::is_enabled),
      defaulted_field("port", &R::port),
      defaulted_field("token", &R::token),
      defaulted_field("consent", &R::consent),
      defaulted_field("destinationPolicy", &R::destination_policy),
  };
  return f;
}

}  // namespace selka::json

namespace selka::mcp {

namespace {

std::string write_form(const json::Value& v, Form form) {
  return form == Form::File ? json::write_pretty(v) : json::write_compact(v);
}

// The parser's text quotes what it read last, which in a file cut short is
// often the bearer token: only the kind of fault and where it is are kept.
std::string without_excerpt(const std::string& error) {
  const std::size_t excerpt = error.find("; last read: '");
  if (excerpt == std::string::npos) return error;
  const std::size_t where = error.rfind(" at line ");
  return error.substr(0, excerpt) + (where != std::string::npos && where > excerpt ? error.substr(where) : "");
}

}  // namespace

Result<ConsentConfig> ConsentConfig::deserialize(std::string_view text) {
  return json::read_record_text<ConsentConfig>(text);
}

Result<DestinationPolicy> DestinationPolicy::deserialize(std::string_view text) {
  return json::read_record_text<DestinationPolicy>(text);
}

Result<McpConfig> McpConfig::deserialize(std::string_view text) {
  return json::read_record_text<McpConfig>(text);
}

std::string serialize(const McpConfig& config, Form form) { return write_form(json::write_record(config), form); }
std::string serialize(const ConsentConfig& consent, Form form) {
  return write_form(json::write_record(consent), form);
}
std::string serialize(const DestinationPolicy& policy, Form form) {
  return write_form(json::write_record(policy), form);
}

std::optional<std::filesystem::path> config_path(const shell::ShellHandle&) {
  auto dir = util::application_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "mcp.json";
}

namespace {

// Every tool call reads the settings anew, since the page, the user or
// another program may have changed them; reading and parsing the file cost
// more than the rest of the call's own work. So the last good reading is
// kept with what identifies the file's content (device, inode, size,
// modification and change times) and serves while all of them stay as they
// were. File times move in clock ticks: a file changed within the last
// second could change again without its times showing it, so a reading of
// such a file is not kept.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static std::optional<FileStamp> of(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }

  bool operator==(const FileStamp& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
  }

  bool settled() const {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const time_t latest = std::max(modified.tv_sec, changed.tv_sec);
    return now.tv_sec - latest >= 2;  // whole seconds: at least one full second ago
  }
};

struct KeptReading {
  std::mutex m;
  std::filesystem::path path;
  FileStamp stamp;
  McpConfig config;
  bool kept = false;
};

KeptReading& kept_reading() {
  static auto* kept = new KeptReading;  // never freed: calls may run while the process exits
  return *kept;
}

}  // namespace

McpConfig load_config(const shell::ShellHandle& app) {
  constexpr std::string_view fallback = "the agent bridge uses its default settings";
  auto path = config_path(app);
  if (!path) return McpConfig::defaults();
  KeptReading& kept = kept_reading();
  const std::optional<FileStamp> before = FileStamp::of(*path);
  if (before) {
    std::lock_guard lock(kept.m);
    if (kept.kept && kept.path == *path && kept.stamp == *before) return kept.config;
  }
  // No file is the first start's normal state.
  auto text = util::read_stored_file(*path, kConfigFileLimit, fallback);
  if (!text) return McpConfig::defaults();
  auto config = McpConfig::deserialize(text->text);
  if (!config) {
    util::report_unusable_file(*path, text->file, without_excerpt(config.error()), fallback);
    return McpConfig::defaults();
  }
  util::forget_unusable_file(*path);
  // Kept only when nothing changed while it was read.
  if (before && before->settled() && FileStamp::of(*path) == before) {
    std::lock_guard lock(kept.m);
    kept.path = *path;
    kept.stamp = *before;
    kept.config = *config;
    kept.kept = true;
  }
  return std::move(*config);
}

Status save_config(const shell::ShellHandle& app, const McpConfig& config) {
  auto path = config_path(app);
  if (!path) return fail("no application data directory");
  // The file carries the bearer token: private folder, private file, and
  // never a moment at which the file exists with wider permissions or half
  // written.
  if (auto written = util::write_stored_file(*path, serialize(config, Form::File), 0600, 0700, kConfigFileLimit);
      !written)
    return std::unexpected(util::os_error_text(written.error()));
  return {};
}

std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

Result<McpConfig> edit_config(const shell::ShellHandle& app, const ConfigEdit& edit) {
  std::lock_guard lock(config_lock());
  McpConfig config = load_config(app);
  auto wanted = edit(config);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  if (*wanted == Edit::Save) {
    if (auto saved = save_config(app, config); !saved) return std::unexpected(std::move(saved.error()));
  }
  return config;
}

}  // namespace selka::mcp
