#include "mcp_file_ops.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "mcp/config.hpp"
#include "util/atomic_file.hpp"
#include "util/os_error.hpp"

namespace selka::harness {

namespace {

shell::Result<std::filesystem::path> file_path(Session& s) {
  auto path = mcp::config_path(s.backend().handle());
  if (!path) return std::unexpected(std::string("no application data directory"));
  return *path;
}

}  // namespace

// {"ok":null} without a file; else its text (invalid UTF-8 replaced) and
// its permission bits as four octal digits.
OpResult op_mcp_file(Session& s, const json::Value&) {
  auto path = file_path(s);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return json::Value{{"ok", nullptr}};
    return std::unexpected(util::os_error_text(errno));
  }
  auto text = util::read_file(*path);
  if (!text) return std::unexpected(util::os_error_text(text.error()));
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return json::Value{{"ok", {{"text", json::utf8_lossy(*text)}, {"mode", mode}}}};
}

// `text`: the file's whole new content, exactly as given (invalid records
// included); null removes the file.
OpResult op_mcp_file_write(Session& s, const json::Value& line) {
  auto path = file_path(s);
  if (!path) return std::unexpected(path.error());
  auto text = field(line, "text", true);
  if (!text) return std::unexpected(text.error());
  if ((*text)->is_null()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected(util::os_error_text(ec));
    return json::Value{{"ok", nullptr}};
  }
  if (!(*text)->is_string()) return std::unexpected(std::string("field `text` must be a string or null"));
  if (auto made = util::ensure_dir(path->parent_path(), 0700); !made)
    return std::unexpected(util::os_error_text(made.error()));
  if (auto written = util::write_file_atomic(*path, (*text)->get<std::string>(), 0600); !written)
    return std::unexpected(util::os_error_text(written.error()));
  return json::Value{{"ok", nullptr}};
}

}  // namespace selka::harness
