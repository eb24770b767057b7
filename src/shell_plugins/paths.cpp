// The path service: base folders by the XDG rules, and path texts joined,
// normalised and taken apart the way POSIX paths are. Nothing here touches
// the file system except reading the user's folder list.
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "shell_plugins/context.hpp"
#include "util/atomic_file.hpp"

namespace selka::shell_plugins {

namespace {

namespace fs = std::filesystem;

// Unset, empty or relative values all count as absent. For example, HOME=home/u is rejected.
std::optional<std::string> env_absolute(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::string(v);
}

Result<std::string> home() {
  if (auto h = env_absolute("HOME")) return *h;
  return fail("the home folder is not known: HOME is not an absolute path");
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default under the home folder.
Result<std::string> base(const char* variable, std::string_view fallback) {
  // With XDG_CONFIG_HOME unset and HOME=/home/u, base("XDG_CONFIG_HOME", ".config") gives
  // /home/u/.config. A set but relative variable also falls back.
  if (auto v = env_absolute(variable)) return *v;
  auto h = home();
  if (!h) return h;
  return *h + "/" + std::string(fallback);
}

// A user folder from $XDG_CONFIG_HOME/user-dirs.dirs: lines such as
// XDG_MUSIC_DIR="$HOME/Music", either "$HOME/..." or an absolute path.
Result<std::string> user_dir(const char* key, std::string_view what) {
  // The home folder is needed to expand $HOME, so a missing HOME fails even when the file would
  // give an absolute path.
  auto h = home();
  if (!h) return h;
  auto config = base("XDG_CONFIG_HOME", ".config");
  if (!config) return config;
  // A missing or unreadable file reads as empty, which leads to the desktop default or the failure
  // below.
  std::istringstream in(util::read_file(*config + "/user-dirs.dirs").value_or(std::string()));
  std::optional<std::string> found;
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  // Every matching line is read, and a later one overwrites an earlier one, so the last valid
  // entry wins. Values that are neither $HOME-based nor absolute are skipped.
  while (std::getline(in, line)) {
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    // Takes the text between the opening and closing quotes. With HOME=/home/u,
    // XDG_MUSIC_DIR="$HOME/Music" gives /home/u/Music.
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    if (value.starts_with("$HOME")) found = *h + value.substr(5);
    else if (value.starts_with('/')) found = value;
  }
  if (found) return *found;
  // The desktop is the one user folder with a default of its own.
  if (std::string_view(key) == "XDG_DESKTOP_DIR") return *h + "/Desktop";
  return fail(fmt::format("the {} folder is not set up: user-dirs.dirs names no {}", what, key));
}

Result<std::string> executable_dir() {
  std::error_code ec;
  // /proc/self/exe is the Linux link to the running program. Its parent folder is what "resource"
  // resolves to.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the executable's folder is not known: " + ec.message());
  return exe.parent_path().string();
}

// Falls back to /tmp and never fails.
Result<std::string> temp_dir() {
  if (auto t = env_absolute("TMPDIR")) return *t;
  return std::string("/tmp");
}

// Passes a failed folder through unchanged. Otherwise, for example, /home/u/.local/share with
// identifier app and sub logs gives /home/u/.local/share/app/logs.
Result<std::string> within(Result<std::string> folder, const std::string& identifier, std::string_view sub = {}) {
  if (!folder) return folder;
  std::string out = *folder + "/" + identifier;
  if (!sub.empty()) out += "/" + std::string(sub);
  return out;
}

// data and localData name the same folder, as do appData and appLocalData. Names are matched
// exactly and are case-sensitive.
Result<std::string> base_folder(std::string_view name, const std::string& identifier) {
  if (name == "home") return home();
  if (name == "config") return base("XDG_CONFIG_HOME", ".config");
  if (name == "data" || name == "localData") return base("XDG_DATA_HOME", ".local/share");
  if (name == "cache") return base("XDG_CACHE_HOME", ".cache");
  if (name == "executable") return base("XDG_BIN_HOME", ".local/bin");
  if (name == "font") {
    auto data = base("XDG_DATA_HOME", ".local/share");
    if (!data) return data;
    return *data + "/fonts";
  }
  if (name == "runtime") {
    if (auto r = env_absolute("XDG_RUNTIME_DIR")) return *r;
    return fail("the runtime folder is not known: XDG_RUNTIME_DIR is not an absolute path");
  }
  if (name == "temp") return temp_dir();
  if (name == "resource") return executable_dir();
  if (name == "audio") return user_dir("XDG_MUSIC_DIR", "audio");
  if (name == "desktop") return user_dir("XDG_DESKTOP_DIR", "desktop");
  if (name == "document") return user_dir("XDG_DOCUMENTS_DIR", "document");
  if (name == "download") return user_dir("XDG_DOWNLOAD_DIR", "download");
  if (name == "picture") return user_dir("XDG_PICTURES_DIR", "picture");
  if (name == "public") return user_dir("XDG_PUBLICSHARE_DIR", "public");
  if (name == "template") return user_dir("XDG_TEMPLATES_DIR", "template");
  if (name == "video") return user_dir("XDG_VIDEOS_DIR", "video");
  if (name == "appConfig") return within(base("XDG_CONFIG_HOME", ".config"), identifier);
  if (name == "appData" || name == "appLocalData") return within(base("XDG_DATA_HOME", ".local/share"), identifier);
  if (name == "appCache") return within(base("XDG_CACHE_HOME", ".cache"), identifier);
  if (name == "appLog") return within(base("XDG_DATA_HOME", ".local/share"), identifier, "logs");
  return fail(fmt::format(
      "unknown folder `{}`, expected one of `audio`, `cache`, `config`, `data`, `localData`, `document`, `download`, "
      "`picture`, `public`, `video`, `resource`, `temp`, `appConfig`, `appData`, `appLocalData`, `appCache`, `appLog`, "
      "`desktop`, `executable`, `font`, `home`, `runtime`, `template`",
      name));
}

// ---- POSIX path texts (the rules of Node's path.posix) ----

std::string normalize_text(std::string_view path) {
  // Works on text only, following POSIX normalising. /a/./b/../c/ becomes /a/c/. ../../x stays
  // ../../x, because a relative path keeps leading "..". /.. becomes /, because ".." cannot climb
  // above the root.
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= lets the last segment be read, including the empty one after a trailing slash.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!absolute) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  // Everything cancelled out: a/.. gives "." and /a/.. gives "/".
  if (out.empty()) return absolute ? "/" : ".";
  if (trailing && out != "/") out += '/';
  return out;
}

// Keeps a lone "/" so the root is never emptied.
std::string strip_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// /a/b/ gives /a, /a gives /, plain a gives ".", and a//b gives a once the slash left before b is
// stripped.
std::string dirname_text(std::string_view path) {
  if (path.empty()) return ".";
  std::string p = strip_trailing_slashes(std::string(path));
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return strip_trailing_slashes(p.substr(0, slash));
}

// /a/b/ gives b, / gives an empty name, and a text with no slash is returned whole.
std::string basename_text(std::string_view path) {
  std::string p = strip_trailing_slashes(std::string(path));
  if (p == "/") return "";
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The extension without its dot; none for "file", ".hidden" and "name.".
std::optional<std::string> extension_text(std::string_view path) {
  // Only the last dot counts: archive.tar.gz gives gz.
  std::string name = basename_text(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// The raw path is checked for a leading slash, and the normalised one for climbing out. a/../../x
// normalises to ../x and is rejected, while a/.. normalises to "." and gives the folder itself.
Answer resolve_directory(Call& c) {
  PLUGIN_TRY(directory, c.arg<std::string>("directory"));
  PLUGIN_TRY(sub, c.arg<std::optional<std::string>>("path"));
  PLUGIN_TRY(folder, base_folder(directory, c.config().identifier));
  if (!sub || sub->empty()) return done(folder);
  // A joined part stays inside the folder it is joined to.
  std::string rel = normalize_text(*sub);
  if (sub->front() == '/' || rel == ".." || rel.starts_with("../"))
    return failed(c.bad_arg("path", "the path must be relative and stay inside the folder"));
  if (rel == ".") return done(folder);
  // Normalised again because the folder, taken from an environment variable, may end in a slash or
  // hold "." parts.
  return done(normalize_text(folder + "/" + rel));
}

// Joins right to left and stops once the text is absolute. ["/a","b","/c","d"] gives /c/d, and
// empty entries are skipped. A result that is still relative is put under the current folder.
Answer resolve(Call& c) {
  PLUGIN_TRY(paths, c.arg<std::vector<std::string>>("paths"));
  std::string joined;
  for (auto it = paths.rbegin(); it != paths.rend() && (joined.empty() || joined.front() != '/'); ++it) {
    if (it->empty()) continue;
    joined = joined.empty() ? *it : *it + "/" + joined;
  }
  if (joined.empty() || joined.front() != '/') {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return failed("the current folder is not known: " + ec.message());
    joined = joined.empty() ? cwd.string() : cwd.string() + "/" + joined;
  }
  // Unlike normalize, the result keeps no trailing slash: /a/b/ gives /a/b, while / stays /.
  return done(strip_trailing_slashes(normalize_text(joined)));
}

Answer normalize(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  return done(normalize_text(path));
}

// Empty parts are skipped, so ["", "a", "", "b/"] gives a/b/. An empty list gives ".".
Answer join(Call& c) {
  PLUGIN_TRY(paths, c.arg<std::vector<std::string>>("paths"));
  std::string joined;
  for (const auto& p : paths)
    if (!p.empty()) joined += joined.empty() ? p : "/" + p;
  return done(normalize_text(joined));
}

Answer dirname(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  return done(dirname_text(path));
}

// A path with no extension fails here rather than giving an empty text.
Answer extname(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  auto ext = extension_text(path);
  if (!ext) return failed(fmt::format("the path `{}` has no extension", path));
  return done(*ext);
}

Answer basename(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  PLUGIN_TRY(ext, c.arg<std::optional<std::string>>("ext"));
  std::string name = basename_text(path);
  // The suffix is removed only when the name is longer than it. basename("x.txt", ".txt") gives x,
  // but ".txt" with ext ".txt" stays ".txt".
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) name.resize(name.size() - ext->size());
  return done(name);
}

Answer is_absolute(Call& c) {
  PLUGIN_TRY(path, c.arg<std::string>("path"));
  // Purely textual: an empty path counts as relative.
  return done(!path.empty() && path.front() == '/');
}

constexpr Operation kPathOperations[] = {
    {"path.resolve_directory", Exec::Main, resolve_directory},
    {"path.resolve", Exec::Main, resolve},
    {"path.normalize", Exec::Main, normalize},
    {"path.join", Exec::Main, join},
    {"path.dirname", Exec::Main, dirname},
    {"path.extname", Exec::Main, extname},
    {"path.basename", Exec::Main, basename},
    {"path.is_absolute", Exec::Main, is_absolute},
};

}  // namespace

// Returns a span over the table above.
std::span<const Operation> path_operations() { return kPathOperations; }

}  // namespace selka::shell_plugins
