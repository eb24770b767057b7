// The self-updater: looks for a newer version in the manifest at the
// configured endpoint, downloads its archive and checks the archive's
// minisign signature, installs it over the running installation and restarts
// the program. Every failure is an error text, shown as it is.
// The manifest format is described in docs/updates.md.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updater/minisign.hpp"
#include "updater/semver.hpp"
#include "util/result.hpp"

namespace selka::updater {

// Client limits and places. The defaults are those of the program; tests
// shorten the time-outs and point the places at temporary folders.
struct UpdaterOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than low_speed_bytes per second for
  // low_speed_time is given up.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{60};
  std::size_t max_manifest_bytes = 64 * 1024;
  std::size_t max_archive_bytes = std::size_t{1} << 30;
  // What the archive may unpack to: four times the download's cap, and
  // entries by the thousand where the program has a handful.
  std::uint64_t max_unpacked_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_archive_entries = 10'000;
  // Trusts this certificate authority instead of the system's. Only tests set
  // it, from code: nothing the running program reads (no environment
  // variable, no file) can change whom the updater trusts.
  std::optional<std::filesystem::path> test_ca_file;
  // The running program; by default /proc/self/exe.
  std::optional<std::filesystem::path> executable;
  // The folder that an update replaces whole, when it is the program's own
  // (updater/program_folder.hpp); by default the folder that holds the
  // executable.
  std::optional<std::filesystem::path> installation_root;
};

// A newer version found by check(), handed back whole to download() and
// install().
struct UpdateDescriptor {
  std::string version;          // canonical Semantic Versioning text
  std::string current_version;  // the running version it was compared with
  std::string archive_url;
  std::string signature;        // the text of the archive's .minisig file
};

// Archive bytes whose signature has been checked against the configured key.
// Only the updater makes one, so install() can only ever see verified bytes.
class VerifiedArchive {
 public:
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }

 private:
  friend class Updater;
  VerifiedArchive(std::vector<std::uint8_t> bytes, std::string signature)
      : bytes_(std::move(bytes)), signature_(std::move(signature)) {}
  std::vector<std::uint8_t> bytes_;
  std::string signature_;  // the signature text the bytes were checked with
};

// Called for each received chunk of the archive: its length and the announced
// total length, when the server gives one.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using DownloadFinished = std::function<void()>;

// True when the configured key text can be a key: present, not empty and not
// a placeholder beginning with "REPLACE_".
bool is_usable_updater_key(std::optional<std::string_view> public_key);

class Updater {
 public:
  // Fails when the key is missing, empty, a "REPLACE_" placeholder or does
  // not decode, when the endpoint is not an https URL, and when the running
  // version is not a Semantic Versioning version.
  static Result<Updater> obtain(std::string_view endpoint, std::optional<std::string_view> public_key,
                                std::string_view current_version, UpdaterOptions options = {});

  // Fetches the manifest; answers the update when its version takes
  // precedence over the running one, nothing otherwise.
  Result<std::optional<UpdateDescriptor>> check() const;

  // Fetches the archive whole and checks its signature; only verified bytes
  // are returned.
  Result<VerifiedArchive> download(const UpdateDescriptor& update, const DownloadProgress& on_chunk = {},
                                   const DownloadFinished& on_finished = {}) const;

  // Checks bytes against a signature text with the configured key.
  Result<VerifiedArchive> verify(std::vector<std::uint8_t> bytes, std::string_view signature) const;

  // Replaces the installation with the archive's tree. Refused, with the
  // installation left as it was, when its folder is not the program's own.
  Result<void> install(const UpdateDescriptor& update, const VerifiedArchive& archive) const;

  const std::filesystem::path& executable() const { return executable_; }
  const std::filesystem::path& installation_root() const { return root_; }

 private:
  Updater() = default;
  std::string endpoint_;
  minisign::PublicKey key_;
  SemanticVersion current_;
  UpdaterOptions options_;
  std::filesystem::path executable_;
  std::filesystem::path root_;
};

// The running program's path, read from /proc/self/exe on the first call and
// kept: once an update has moved the installation, the link names the removed
// old tree. Updater::obtain reads it, so it is known before any install.
const std::filesystem::path& running_executable();

// Replaces the process with a new start of `executable` (args: the command
// line, program name first). Descriptors are closed on exec so the new start
// inherits nothing. Returns only when exec fails, with the error text.
std::string restart_process(const std::filesystem::path& executable, const std::vector<std::string>& args);

}  // namespace selka::updater
