// Which other applications record from the microphone now: the recording
// streams of the sound server, reduced to one entry per application, without
// this program (and every process it started: the web engine records in a
// child process), system components and known audio tools.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sound_server/sound_server.hpp"
#include "util/result.hpp"

namespace selka::microphone_usage {

struct MicrophoneUser {
  std::string identifier;
  std::string name;
  bool operator==(const MicrophoneUser&) const = default;
};

// What identifies this program among the recording applications.
struct OwnApplication {
  std::vector<std::string> names;  // display name, then the executable's stem
  std::optional<std::string> bundle_identifier;
};

inline constexpr std::array<std::string_view, 9> HELPER_SUFFIXES = {
    "ModuleHost",   "Module Host",       "Graphics and Media", "Web Content",    "Networking",
    "Helper (Renderer)", "Helper (GPU)", "Helper (Plugin)",    "Helper"};

inline constexpr std::array<std::string_view, 16> AUDIO_TOOL_NAMES = {
    "krisp",     "nvidia broadcast", "voicemod",     "voicemoddesktop", "wave link",    "wavelink",
    "obs",       "obs studio",       "obs64",        "loom",            "cleanshot x",  "audio hijack",
    "audacity",  "macwhisper",       "superwhisper", "wispr flow"};

inline constexpr std::array<std::string_view, 4> PERMITTED_SYSTEM_IDENTIFIERS = {
    "com.apple.mobilephone", "com.apple.webkit.gpu", "com.apple.safari", "com.apple.facetime"};

// A lock that guards no data: holding it is the right to run a query. It is
// taken without waiting, and a query that fails inside while holding it
// leaves it poisoned for the life of the process.
class QueryLock {
 public:
  class Guard {
   public:
    explicit Guard(QueryLock& lock, std::unique_lock<std::mutex> held)
        : lock_(&lock), held_(std::move(held)), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&&) noexcept = default;
    ~Guard() {
      if (held_.owns_lock() && std::uncaught_exceptions() > exceptions_) lock_->poisoned_ = true;
    }

   private:
    QueryLock* lock_;
    std::unique_lock<std::mutex> held_;
    int exceptions_;
  };
  // Nothing while another query holds it.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> held(m_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this, std::move(held));
  }
  bool is_poisoned() const { return poisoned_; }
  void poison() { poisoned_ = true; }  // tests
  void clear_poison() { poisoned_ = false; }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

extern QueryLock MICROPHONE_QUERY;

// The display name of an application name: trimmed, helper suffixes taken
// off one after the other while something is left.
std::string application_name(std::string_view localized);

// This program as the sound server may name it: its display name (reduced
// like any other) and its executable's stem; its identifier.
OwnApplication own_application(std::optional<std::string> display_name, std::optional<std::string> identifier,
                               std::optional<std::string> executable_path);

// True when pid is `ancestor` or one of its descendants (read from /proc).
bool is_same_or_descendant(std::int64_t pid, std::int64_t ancestor);

// The filters and the de-duplication over the server's recording streams,
// in the server's order. `is_own_process` tells this program's processes.
std::vector<MicrophoneUser> select_users(const std::vector<platform::sound_server::CaptureStream>& streams,
                                         const OwnApplication& own,
                                         const std::function<bool(std::int64_t pid)>& is_own_process);

// One query against the installed sound server: the list, or the server's
// failure text.
Result<std::vector<MicrophoneUser>> query(const OwnApplication& own);

// The command's body: one query at a time, refused at once while another
// runs or after one failed inside.
Result<std::vector<MicrophoneUser>> microphone_users(const OwnApplication& own);

}  // namespace selka::microphone_usage
