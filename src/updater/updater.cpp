/*
 * Implements Updater: obtain validates the key, endpoint, running version and paths, then check,
 * download and install use that stored state. check fetches and validates the JSON manifest and
 * returns an UpdateDescriptor only for a version of higher precedence. download fetches the
 * archive under the archive cap and hands it to verify, the only code that makes a
 * VerifiedArchive. install accepts an archive only together with the descriptor whose signature
 * text verified it, and restart_process then replaces the process with a new start of the
 * executable.
 */
#include "updater/updater.hpp"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "json/record.hpp"
#include "updater/archive_install.hpp"
#include "updater/http.hpp"

namespace selka::updater {
namespace {

namespace fs = std::filesystem;

// The manifest at the endpoint (docs/updates.md). Unknown keys are ignored so
// that later manifests can carry more.
struct Manifest {
  std::string version;
  std::string url;
  std::string signature;
};

}  // namespace
}  // namespace selka::updater

namespace selka::json {
// Lists the manifest's three keys and the members they fill, as read by
// json::read_record<Manifest> in check.
template <>
struct RecordSpec<updater::Manifest> {
  static constexpr std::string_view name = "UpdateManifest";
  static const std::vector<Field<updater::Manifest>>& fields() {
    using M = updater::Manifest;
    static const std::vector<Field<M>> f = {
        field("version", &M::version),
        field("url", &M::url),
        field("signature", &M::signature),
    };
    return f;
  }
};
}  // namespace selka::json

namespace selka::updater {
namespace {

constexpr std::string_view kPlaceholderPrefix = "REPLACE_";

// A lexical test on paths that obtain has made canonical: /opt/app/bin/x under /opt/app gives
// "bin/x", true; /opt gives "..", false; the root itself gives ".", false; an empty result is
// false too.
bool is_below(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// max_redirects keeps the HttpsLimits default; the caller picks the byte cap, manifest or archive.
HttpsLimits limits_of(const UpdaterOptions& o, std::size_t max_bytes) {
  HttpsLimits l;
  l.connect_timeout = o.connect_timeout;
  l.low_speed_bytes = o.low_speed_bytes;
  l.low_speed_time = o.low_speed_time;
  l.max_bytes = max_bytes;
  l.ca_file = o.test_ca_file;
  return l;
}

}  // namespace

const fs::path& running_executable() {
  // A function-local static, read once even with concurrent callers; an unreadable link leaves an
  // empty path, which obtain refuses.
  static const fs::path exe = [] {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
  }();
  return exe;
}

bool is_usable_updater_key(std::optional<std::string_view> public_key) {
  return public_key && !public_key->empty() && !public_key->starts_with(kPlaceholderPrefix);
}

Result<Updater> Updater::obtain(std::string_view endpoint, std::optional<std::string_view> public_key,
                                std::string_view current_version, UpdaterOptions options) {
  // Absent and empty keys get their own messages first, so the placeholder test that follows only
  // catches "REPLACE_" text.
  if (!public_key) return fail("the updater public key is not configured");
  if (public_key->empty()) return fail("the updater public key is empty");
  if (!is_usable_updater_key(public_key)) return fail("the updater public key is a placeholder");
  auto key = minisign::parse_public_key(*public_key);
  if (!key) return fail(key.error());
  if (!is_https_url(std::string(endpoint)))
    return fail(fmt::format("the update endpoint \"{}\" is not an https URL", endpoint));
  auto current = parse_semantic_version(current_version);
  if (!current)
    return fail(fmt::format("the running version \"{}\" is not a Semantic Versioning version", current_version));

  Updater u;
  u.endpoint_ = endpoint;
  u.key_ = *key;
  u.current_ = std::move(*current);
  // An executable given in options wins over /proc/self/exe.
  u.executable_ = options.executable ? *options.executable : running_executable();
  if (u.executable_.empty()) return fail("the running program's path is unknown");
  std::error_code ec;
  u.executable_ = fs::weakly_canonical(u.executable_, ec);
  // Both paths go through weakly_canonical so that is_below compares resolved forms; the root
  // defaults to the executable's folder.
  u.root_ = fs::weakly_canonical(options.installation_root ? *options.installation_root : u.executable_.parent_path(), ec);
  if (!is_below(u.executable_, u.root_))
    return fail(fmt::format("the program {} is not inside the installation folder {}", u.executable_.string(),
                               u.root_.string()));
  u.options_ = std::move(options);
  return u;
}

Result<std::optional<UpdateDescriptor>> Updater::check() const {
  // The manifest is capped at max_manifest_bytes, far below the archive cap.
  auto body = https_get(endpoint_, limits_of(options_, options_.max_manifest_bytes));
  if (!body) return fail("update manifest request failed: " + body.error());
  auto invalid = [](std::string_view why) { return fail("invalid update manifest: " + std::string(why)); };
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!doc) return invalid(doc.error());
  auto manifest = json::read_record<Manifest>(*doc);
  if (!manifest) return invalid(manifest.error());
  // Version, URL and signature are all checked before the comparison, so a malformed manifest is
  // an error even when it offers no newer version.
  auto version = parse_semantic_version(manifest->version);
  if (!version)
    return invalid(fmt::format("version \"{}\" is not a Semantic Versioning version", manifest->version));
  if (!is_https_url(manifest->url)) return invalid(fmt::format("archive URL \"{}\" is not an https URL", manifest->url));
  if (auto sig = minisign::parse_signature(manifest->signature); !sig) return invalid(sig.error());

  // Equal or lower precedence means no update: running 1.2.0 against a manifest at 1.2.0+build5
  // compares equal and answers nothing.
  if (compare_precedence(*version, current_) != std::strong_ordering::greater) return std::nullopt;
  // The signature stays text; download parses it again through verify.
  return UpdateDescriptor{version->text(), current_.text(), manifest->url, manifest->signature};
}

Result<VerifiedArchive> Updater::download(const UpdateDescriptor& update, const DownloadProgress& on_chunk,
                                          const DownloadFinished& on_finished) const {
  // Checked again here because a descriptor is a plain struct that the caller can build or change.
  if (!is_https_url(update.archive_url))
    return fail(fmt::format("update download failed: \"{}\" is not an https URL", update.archive_url));
  auto bytes = https_get(update.archive_url, limits_of(options_, options_.max_archive_bytes), on_chunk);
  if (!bytes) return fail("update download failed: " + bytes.error());
  // Called once the whole body has arrived, before the signature check.
  if (on_finished) on_finished();
  return verify(std::move(*bytes), update.signature);
}

Result<VerifiedArchive> Updater::verify(std::vector<std::uint8_t> bytes, std::string_view signature) const {
  if (auto ok = minisign::verify(key_, signature, bytes); !ok) return fail("update signature check failed: " + ok.error());
  // The signature text is stored so that install can match the archive to its descriptor.
  return VerifiedArchive(std::move(bytes), std::string(signature));
}

Result<void> Updater::install(const UpdateDescriptor& update, const VerifiedArchive& archive) const {
  // Refuses an archive whose bytes were verified with a different descriptor's signature text.
  if (archive.signature_ != update.signature)
    return fail("update installation failed: the archive was verified for another update");
  const UnpackLimits limits{options_.max_unpacked_bytes, options_.max_archive_entries};
  // The executable is passed relative to the root; obtain made sure it lies inside the root.
  if (auto ok = install_archive(archive.bytes(), root_, executable_.lexically_relative(root_), limits); !ok)
    return fail("update installation failed: " + ok.error());
  return {};
}

std::string restart_process(const fs::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = executable.string();
  // With no args the program path itself becomes argv[0]; otherwise args supply argv[0].
  if (args.empty()) argv.push_back(program.data());
  // execv takes char* const[] and does not write through these pointers.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Everything the old start opened (sockets, locks, files) is closed by the
  // exec; a failed exec leaves them open as they were.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv returns, and errno then still holds its error.
  return fmt::format("could not restart {}: {}", program, std::strerror(errno));
}

}  // namespace selka::updater
