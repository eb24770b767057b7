#include "updater/archive_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "updater/program_folder.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace selka::updater {
namespace fs = std::filesystem;

namespace {

// The kernel's own bound on links followed in one path.
constexpr int kMaxLinkHops = 40;

// The path of an entry below the root: relative, with "." parts dropped. An
// empty result names the root itself.
Result<fs::path> entry_path(std::string_view name) {
  if (name.empty()) return fail("an entry has an empty name");
  // Every name becomes a line of the new tree's list, which is UTF-8 text.
  if (!util::is_valid_utf8(name)) return fail("an entry's name is not UTF-8 text");
  if (name.find('\n') != std::string_view::npos)
    return fail(fmt::format("entry \"{}\" has a line break in its name", name));
  if (name.front() == '/') return fail(fmt::format("entry \"{}\" has an absolute path", name));
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(fmt::format("entry \"{}\" leads outside the installation", name));
    out /= part;
  }
  return out;
}

Status leads_outside(const fs::path& link) {
  return fail(fmt::format("link \"{}\" leads outside the installation", link.generic_string()));
}

// Where a link's target lands, judged by its text alone: it must stay inside
// the tree. Links through other links are checked again once everything is
// unpacked (verify_links).
Status check_link_target(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') return leads_outside(entry);
  const fs::path dir = entry.parent_path();
  std::vector<fs::path> stack(dir.begin(), dir.end());
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      stack.push_back(part);
    } else if (stack.empty()) {
      return leads_outside(entry);
    } else {
      stack.pop_back();
    }
  }
  return {};
}

// What a hard link may point to: a regular file under the staging folder,
// reached through folders only. The disk answers rather than the entries
// seen so far: a name that a later entry made a link or a folder is no
// longer a file, and link(2) would link whatever is there now.
bool is_plain_file(const fs::path& staging, const fs::path& rel) {
  std::vector<fs::path> parts(rel.begin(), rel.end());
  fs::path at = staging;
  struct stat st {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (i + 1 < parts.size() && !S_ISDIR(st.st_mode)) return false;
  }
  return !parts.empty() && S_ISREG(st.st_mode);
}

// Follows a link of the finished tree the way the kernel would, a name at a
// time through the tree's own links. Any step above the root or to an
// absolute target fails it, even when a later step would come back in: once
// the tree is in place its way back leads somewhere else. Names that do not
// exist are taken as they are written.
bool resolves_within(const fs::path& staging, const fs::path& link) {
  std::vector<std::string> at;  // the folder reached, from the root
  for (const auto& part : link.parent_path()) at.push_back(part.string());
  std::deque<std::string> rest;
  auto follow = [&](const fs::path& from) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(from, ec);
    if (ec || target.empty() || target.is_absolute()) return false;
    std::vector<std::string> parts;
    for (const auto& part : target) parts.push_back(part.string());
    rest.insert(rest.begin(), parts.begin(), parts.end());
    return true;
  };
  if (!follow(staging / link)) return false;
  for (int hops = 0; !rest.empty();) {
    std::string part = std::move(rest.front());
    rest.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    fs::path here = staging;
    for (const auto& name : at) here /= name;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    if (++hops > kMaxLinkHops) return false;
    at.pop_back();
    if (!follow(here)) return false;
  }
  return true;
}

// Checks every link the finished tree holds, whichever entry made it: a
// hard link to a link is a link too.
Status verify_links(const fs::path& staging) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staging, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_symlink(ec) && !resolves_within(staging, it->path().lexically_relative(staging)))
      return leads_outside(it->path().lexically_relative(staging));
  }
  if (ec) return fail(fmt::format("could not read the unpacked tree: {}", ec.message()));
  return {};
}

struct ReadArchive {
  archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
struct DiskWriter {
  archive* a = archive_write_disk_new();
  ~DiskWriter() { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The bytes the archive may still unpack to.
class Budget {
 public:
  explicit Budget(std::uint64_t max) : max_(max), left_(max) {}
  Status take(std::uint64_t bytes) {
    if (bytes > left_) return fail(fmt::format("the archive unpacks to more than {} bytes", max_));
    left_ -= bytes;
    return {};
  }

 private:
  std::uint64_t max_;
  std::uint64_t left_;
};

// The entry's size as its header gives it has been taken from the budget
// already (the disk writer extends a file to it); the data is counted as it
// comes too, as far as it reaches, and never trusted to stay within that.
Status copy_data(archive* in, archive* out, Budget& budget, std::uint64_t declared) {
  std::uint64_t reached = declared;
  const void* buf;
  std::size_t size;
  la_int64_t offset;
  while (true) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(archive_text(in));
    const std::uint64_t end = static_cast<std::uint64_t>(std::max<la_int64_t>(offset, 0)) + size;
    if (end > reached) {
      if (auto ok = budget.take(end - reached); !ok) return ok;
      reached = end;
    }
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return fail(archive_text(out));
  }
}

Status unpack(std::span<const std::uint8_t> bytes, const fs::path& staging, const UnpackLimits& limits) {
  ReadArchive in;
  DiskWriter out;
  if (!in.a || !out.a) return fail("the archive reader could not be created");
  archive_read_support_format_tar(in.a);
  archive_read_support_filter_gzip(in.a);
  // Never write through a link that an earlier entry created.
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_UNLINK);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("unreadable archive: " + archive_text(in.a));

  Budget budget(limits.max_bytes);
  std::uint64_t entries = 0;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("unreadable archive: " + archive_text(in.a));
    if (++entries > limits.max_entries)
      return fail(fmt::format("the archive holds more than {} entries", limits.max_entries));
    const char* name = archive_entry_pathname(entry);
    if (!name) return fail("an entry's name cannot be read");
    auto rel = entry_path(name);
    if (!rel) return fail(rel.error());

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = entry_path(hardlink);
      if (!target) return fail(target.error());
      if (!is_plain_file(staging, *target))
        return fail(fmt::format("hard link \"{}\" does not point to a file of the archive", name));
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG: break;
        case AE_IFDIR: break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (auto ok = check_link_target(*rel, target ? target : ""); !ok) return ok;
          break;
        }
        default: return fail(fmt::format("entry \"{}\" is not a file, folder or link", name));
      }
    }
    if (rel->empty()) {
      if (archive_entry_filetype(entry) != AE_IFDIR) return fail("an entry replaces the installation folder");
      continue;  // the root is the staging folder itself
    }
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    const auto declared = static_cast<std::uint64_t>(std::max<la_int64_t>(size, 0));
    if (auto ok = budget.take(declared); !ok) return ok;
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) return fail(archive_text(out.a));
    if (auto ok = copy_data(in.a, out.a, budget, declared); !ok) return ok;
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return fail(archive_text(out.a));
  }
  if (archive_write_close(out.a) != ARCHIVE_OK) return fail(archive_text(out.a));
  return verify_links(staging);
}

constexpr std::string_view kStagingKind = "staging";
// mkdtemp's part of a sibling's name: this many letters and digits.
constexpr std::size_t kSiblingSuffixLength = 6;

// ".<installation>.<kind>-": what a sibling's name starts with.
std::string sibling_prefix(const fs::path& root, std::string_view kind) {
  return fmt::format(".{}.{}-", root.filename().string(), kind);
}

// A new folder beside the installation, named after it.
Result<fs::path> make_sibling(const fs::path& root, std::string_view kind) {
  std::string tmpl = (root.parent_path() / (sibling_prefix(root, kind) + "XXXXXX")).string();
  if (!mkdtemp(tmpl.data()))
    return fail(fmt::format("could not create {}: {}", tmpl, std::error_code(errno, std::generic_category()).message()));
  return fs::path(tmpl);
}

bool is_sibling_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kSiblingSuffixLength) return false;
  return std::ranges::all_of(name.substr(prefix.size()), util::ascii_alnum);
}

// An installation killed on the way leaves its staging folder beside the
// program's, holding the new tree or, after the exchange, the old one; the
// installation that comes next takes it away. Only names this pattern can
// make go, and a link among them goes itself, never what it leads to. The
// lock of install_archive keeps this process's own staging folder out of
// reach, and a second start of Selka hands over to the running one rather
// than updating. What cannot be removed stays: it does not stand in the
// update's way.
void remove_leftover_staging(const fs::path& root) {
  const std::string prefix = sibling_prefix(root, kStagingKind);
  std::vector<fs::path> leftovers;
  std::error_code ec;
  for (fs::directory_iterator it(root.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_sibling_name(it->path().filename().string(), prefix)) leftovers.push_back(it->path());
  }
  for (const auto& leftover : leftovers) {
    std::error_code ignored;
    const auto type = fs::symlink_status(leftover, ignored).type();
    if (type == fs::file_type::symlink) fs::remove(leftover, ignored);
    else if (type == fs::file_type::directory) fs::remove_all(leftover, ignored);
  }
}

// Flushes the unpacked files, so a crash right after the swap does not leave
// a tree of empty files in place of the program.
void flush_tree(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

std::error_code exchange_folders(const fs::path& a, const fs::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return {errno, std::generic_category()};
  return {};
}

Status install_locked(std::span<const std::uint8_t> archive, const fs::path& root, const fs::path& required_file,
                      const UnpackLimits& limits, const detail::InstallHooks& hooks) {
  const auto passed = [&](detail::Step step) {
    if (hooks.after) hooks.after(step);
  };
  std::error_code ec;
  if (!fs::is_directory(root, ec) || root.filename().empty())
    return fail(fmt::format("the installation folder {} does not exist", root.string()));
  if (auto own = check_own_folder(root); !own) return own;
  remove_leftover_staging(root);
  auto staging = make_sibling(root, kStagingKind);
  if (!staging) return fail(staging.error());
  // Holds the new tree until the exchange, the old one after it.
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{*staging};
  passed(detail::Step::Staged);

  if (auto ok = unpack(archive, *staging, limits); !ok) return ok;
  if (!fs::is_regular_file(*staging / required_file, ec))
    return fail(fmt::format("the archive does not contain {}", required_file.string()));
  passed(detail::Step::Unpacked);
  if (auto ok = write_installed_files(*staging); !ok) return ok;
  passed(detail::Step::Listed);
  fs::permissions(*staging, fs::status(root, ec).permissions(), ec);
  flush_tree(*staging);
  passed(detail::Step::Flushed);

  // One step or none: two renames would leave no program at all to a
  // process that ends between them. A file system that cannot exchange
  // keeps the old tree.
  if (auto e = hooks.exchange ? hooks.exchange(*staging, root) : exchange_folders(*staging, root)) {
    if (e == std::errc::invalid_argument || e == std::errc::function_not_supported)
      return fail(fmt::format("the file system of {} cannot swap two folders in one step: {}",
                              root.parent_path().string(), e.message()));
    return fail(fmt::format("could not swap the new installation in: {}", e.message()));
  }
  passed(detail::Step::Exchanged);
  fs::remove_all(*staging, ec);  // the new tree is in place; a leftover does no harm
  passed(detail::Step::OldRemoved);
  return {};
}

}  // namespace

namespace detail {

Status install_archive(std::span<const std::uint8_t> archive, const fs::path& root, const fs::path& required_file,
                       const UnpackLimits& limits, const InstallHooks& hooks) {
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock) return fail("another update is being installed");
  return install_locked(archive, root, required_file, limits, hooks);
}

}  // namespace detail

Status install_archive(std::span<const std::uint8_t> archive, const fs::path& root, const fs::path& required_file,
                       const UnpackLimits& limits) {
  return detail::install_archive(archive, root, required_file, limits, {});
}

}  // namespace selka::updater
