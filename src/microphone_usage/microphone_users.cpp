/*
 * Finds which other applications are recording from the microphone now. query reads the sound
 * server's capture streams and select_users filters them, dropping streams that are not running,
 * streams from this process or its descendants (found by walking parent ids through /proc),
 * streams without an identifier, this program's own identifier or names, system identifiers
 * outside the permitted list and known audio tools. Only the first stream of each identifier is
 * kept. microphone_users runs query under MICROPHONE_QUERY, so only one query runs at a time.
 */
#include "platform/facilities.hpp"
#include "microphone_usage/microphone_users.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "util/ascii.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace selka::microphone_usage {

// Shared by every call of microphone_users. A guard that leaves because of an exception poisons
// it, and every later call is then refused for the life of the process.
QueryLock MICROPHONE_QUERY;

namespace {

using platform::sound_server::CaptureStream;

std::string trim_end(std::string_view text) {
  // Trimming both ends of a text that starts with no white space trims its end.
  return util::trim_unicode_white_space(text);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An absent key and an empty value both count as missing, so identifier_of moves on to its next
// key.
std::optional<std::string> property(const CaptureStream& s, std::string_view key) {
  auto it = s.properties.find(std::string(key));
  if (it == s.properties.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The application's identifier: its own id, else the id the desktop portal
// gave it, else the program it runs.
std::optional<std::string> identifier_of(const CaptureStream& s) {
  for (std::string_view key : {"application.id", "pipewire.access.portal.app_id", "application.process.binary"})
    if (auto v = property(s, key)) return v;
  return std::nullopt;
}

bool is_system_identifier(std::string_view id) {
  constexpr std::string_view prefix = "com.apple.";
  // The prefix test ignores ASCII case. An identifier equal to one of the permitted identifiers is
  // not treated as a system identifier and stays in the list.
  if (id.size() < prefix.size() || !util::iequals_ascii(id.substr(0, prefix.size()), prefix)) return false;
  return std::ranges::none_of(PERMITTED_SYSTEM_IDENTIFIERS,
                              [&](std::string_view permitted) { return util::iequals_ascii(id, permitted); });
}

bool is_audio_tool(std::string_view name) {
  // The name is trimmed first and then compared without case, so a padded or upper-case tool name
  // still matches.
  const std::string trimmed = util::trim_unicode_white_space(name);
  return std::ranges::any_of(AUDIO_TOOL_NAMES, [&](std::string_view tool) { return util::iequals_ascii(trimmed, tool); });
}

std::optional<std::int64_t> parent_of(std::int64_t pid) {
  const std::string text = util::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
  // The command name may hold spaces and brackets: the fields after it start
  // after the last ')'.
  auto close = text.rfind(')');
  // A stat line holds the pid, the command in brackets, the state letter and then the parent id. A
  // file that cannot be read gives empty text, and therefore no parent.
  if (close == std::string::npos || close + 4 >= text.size()) return std::nullopt;
  std::size_t at = close + 2;          // the state letter
  at = text.find(' ', at);             // then the parent's id
  if (at == std::string::npos) return std::nullopt;
  try {
    // stoll stops at the space after the parent id, so the rest of the line is ignored.
    return std::stoll(text.substr(at + 1));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string application_name(std::string_view localized) {
  std::string text = util::trim_unicode_white_space(localized);
  for (;;) {
    // Suffixes are tried in array order, so "Helper (GPU)" is matched before plain "Helper": "Foo
    // Helper (GPU)" becomes "Foo".
    auto suffix = std::ranges::find_if(HELPER_SUFFIXES, [&](std::string_view s) { return ends_with(text, s); });
    if (suffix == HELPER_SUFFIXES.end()) return text;
    std::string shorter = trim_end(std::string_view(text).substr(0, text.size() - suffix->size()));
    // A suffix that would leave nothing is kept. "Web Content Helper" first becomes "Web Content",
    // and that text is then returned as it is rather than emptied.
    if (shorter.empty()) return text;
    text = std::move(shorter);
  }
}

OwnApplication own_application(std::optional<std::string> display_name, std::optional<std::string> identifier,
                               std::optional<std::string> executable_path) {
  OwnApplication own;
  own.bundle_identifier = std::move(identifier);
  if (display_name) own.names.push_back(application_name(*display_name));
  if (executable_path) {
    std::string stem = std::filesystem::path(*executable_path).stem().string();
    if (!stem.empty()) own.names.push_back(std::move(stem));
  }
  return own;
}

bool is_same_or_descendant(std::int64_t pid, std::int64_t ancestor) {
  // The chain ends at the first process (1) or the kernel (0); a bounded walk
  // keeps a vanished or looping entry from holding the query.
  for (int steps = 0; pid > 0 && steps < 4096; ++steps) {
    if (pid == ancestor) return true;
    auto parent = parent_of(pid);
    // A missing parent, or a process that names itself as its parent, ends the walk as not
    // descended.
    if (!parent || *parent == pid) return false;
    pid = *parent;
  }
  return false;
}

std::vector<MicrophoneUser> select_users(const std::vector<CaptureStream>& streams, const OwnApplication& own,
                                         const std::function<bool(std::int64_t)>& is_own_process) {
  std::vector<MicrophoneUser> out;
  for (const CaptureStream& s : streams) {
    if (!s.running) continue;
    if (s.pid && is_own_process(*s.pid)) continue;
    auto identifier = identifier_of(s);
    if (!identifier) continue;
    auto localized = s.properties.find("application.name");
    std::string name =
        localized != s.properties.end() ? application_name(localized->second) : *identifier;
    if (own.bundle_identifier && *own.bundle_identifier == *identifier) continue;
    if (std::ranges::any_of(own.names, [&](const std::string& n) { return util::iequals_ascii(name, n); })) continue;
    if (is_system_identifier(*identifier)) continue;
    if (is_audio_tool(name)) continue;
    // Only the first stream of an identifier is kept, with that stream's name. Later streams of
    // the same application are dropped.
    if (std::ranges::any_of(out, [&](const MicrophoneUser& u) { return u.identifier == *identifier; })) continue;
    out.push_back({std::move(*identifier), std::move(name)});
  }
  return out;
}

Result<std::vector<MicrophoneUser>> query(const OwnApplication& own) {
  auto streams = platform::facilities()->sound_server->capture_streams();
  if (!streams)
    return fail("PulseAudio process list query failed with status " + std::to_string(streams.error().status));
  const std::int64_t self = ::getpid();
  return select_users(*streams, own, [self](std::int64_t pid) { return is_same_or_descendant(pid, self); });
}

Result<std::vector<MicrophoneUser>> microphone_users(const OwnApplication& own) {
  // The lock is taken without waiting, before the poison check. A second caller gets the
  // would-block failure at once instead of queueing.
  auto guard = MICROPHONE_QUERY.try_lock();
  if (!guard) return fail("Microphone usage query unavailable: try_lock failed because the operation would block");
  if (MICROPHONE_QUERY.is_poisoned())
    return fail("Microphone usage query unavailable: poisoned lock: another task failed inside");
  // The guard lives until query returns. If query throws, the guard's destructor sees the new
  // uncaught exception and poisons the lock.
  return query(own);
}

}  // namespace selka::microphone_usage
