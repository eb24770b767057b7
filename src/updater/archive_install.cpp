#include "updater/archive_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

namespace selka::updater {
namespace fs = std::filesystem;

namespace {

// The path of an entry below the root: relative, with "." parts dropped. An
// empty result names the root itself.
Result<fs::path> entry_path(std::string_view name) {
  if (name.empty()) return fail("an entry has an empty name");
  if (name.front() == '/') return fail(fmt::format("entry \"{}\" has an absolute path", name));
  fs::path out;
  for (const auto& part : fs::path(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(fmt::format("entry \"{}\" leads outside the installation", name));
    out /= part;
  }
  return out;
}

// Where a link's target lands, judged by its text alone: it must stay inside
// the tree. Links through other links are checked again once everything is
// unpacked (verify_links).
Status check_link_target(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/')
    return fail(fmt::format("link \"{}\" leads outside the installation", entry.string()));
  const fs::path dir = entry.parent_path();
  std::vector<fs::path> stack(dir.begin(), dir.end());
  for (const auto& part : fs::path(target)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      stack.push_back(part);
    } else if (stack.empty()) {
      return fail(fmt::format("link \"{}\" leads outside the installation", entry.string()));
    } else {
      stack.pop_back();
    }
  }
  return {};
}

bool stays_within(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

// Resolves every link on the finished tree, so a chain of links that passes
// above the root is caught even when each link's text looked harmless.
Status verify_links(const fs::path& staging, const std::vector<fs::path>& links) {
  for (const auto& link : links) {
    // One step by hand: weakly_canonical leaves a dangling link unresolved.
    std::error_code ec;
    auto target = fs::read_symlink(staging / link, ec);
    auto resolved = ec ? fs::path() : fs::weakly_canonical((staging / link).parent_path() / target, ec);
    if (ec || !stays_within(resolved, staging))
      return fail(fmt::format("link \"{}\" leads outside the installation", link.string()));
  }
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

Status copy_data(archive* in, archive* out) {
  const void* buf;
  std::size_t size;
  la_int64_t offset;
  while (true) {
    int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return {};
    if (r < ARCHIVE_WARN) return fail(archive_text(in));
    if (archive_write_data_block(out, buf, size, offset) < ARCHIVE_WARN) return fail(archive_text(out));
  }
}

Status unpack(std::span<const std::uint8_t> bytes, const fs::path& staging) {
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

  std::set<fs::path> files;  // regular files so far: the only hard-link targets
  std::vector<fs::path> links;
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail("unreadable archive: " + archive_text(in.a));
    const char* name = archive_entry_pathname(entry);
    if (!name) return fail("an entry's name cannot be read");
    auto rel = entry_path(name);
    if (!rel) return fail(rel.error());

    if (const char* hardlink = archive_entry_hardlink(entry)) {
      auto target = entry_path(hardlink);
      if (!target) return fail(target.error());
      if (!files.contains(*target))
        return fail(fmt::format("hard link \"{}\" does not point to a file of the archive", name));
      archive_entry_set_hardlink(entry, (staging / *target).c_str());
    } else {
      switch (archive_entry_filetype(entry)) {
        case AE_IFREG: break;
        case AE_IFDIR: break;
        case AE_IFLNK: {
          const char* target = archive_entry_symlink(entry);
          if (auto ok = check_link_target(*rel, target ? target : ""); !ok) return ok;
          links.push_back(*rel);
          break;
        }
        default: return fail(fmt::format("entry \"{}\" is not a file, folder or link", name));
      }
    }
    if (rel->empty()) {
      if (archive_entry_filetype(entry) != AE_IFDIR) return fail("an entry replaces the installation folder");
      continue;  // the root is the staging folder itself
    }
    if (archive_entry_filetype(entry) == AE_IFREG) files.insert(*rel);
    archive_entry_set_pathname(entry, (staging / *rel).c_str());
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) return fail(archive_text(out.a));
    if (archive_entry_size(entry) > 0)
      if (auto ok = copy_data(in.a, out.a); !ok) return ok;
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) return fail(archive_text(out.a));
  }
  if (archive_write_close(out.a) != ARCHIVE_OK) return fail(archive_text(out.a));
  return verify_links(staging, links);
}

// A new folder beside the installation, named after it.
Result<fs::path> make_sibling(const fs::path& root, std::string_view kind) {
  std::string tmpl = (root.parent_path() / fmt::format(".{}.{}-XXXXXX", root.filename().string(), kind)).string();
  if (!mkdtemp(tmpl.data()))
    return fail(fmt::format("could not create {}: {}", tmpl, std::error_code(errno, std::generic_category()).message()));
  return fs::path(tmpl);
}

// Flushes the unpacked files, so a crash right after the swap does not leave
// a tree of empty files in place of the program.
void flush_tree(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::syncfs(fd);
  ::close(fd);
}

Status install_locked(std::span<const std::uint8_t> archive, const fs::path& root, const fs::path& required_file) {
  std::error_code ec;
  if (!fs::is_directory(root, ec) || root.filename().empty())
    return fail(fmt::format("the installation folder {} does not exist", root.string()));
  auto staging = make_sibling(root, "staging");
  if (!staging) return fail(staging.error());
  struct Cleanup {
    fs::path path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{*staging};

  if (auto ok = unpack(archive, *staging); !ok) return ok;
  if (!fs::is_regular_file(*staging / required_file, ec))
    return fail(fmt::format("the archive does not contain {}", required_file.string()));
  fs::permissions(*staging, fs::status(root, ec).permissions(), ec);
  flush_tree(*staging);

  auto aside = make_sibling(root, "old");
  if (!aside) return fail(aside.error());
  auto swapped = detail::swap_in(root, *staging, *aside, [](const fs::path& from, const fs::path& to) {
    std::error_code e;
    fs::rename(from, to, e);
    return e;
  });
  // Only succeeds while empty: an old tree that could not be moved back stays.
  fs::remove(*aside, ec);
  return swapped;
}

}  // namespace

namespace detail {

Status swap_in(const fs::path& root, const fs::path& staging, const fs::path& aside, const RenameFn& rename) {
  // rename(2) replaces an empty folder, so `aside` may already exist empty.
  if (auto ec = rename(root, aside))
    return fail(fmt::format("could not move the old installation aside: {}", ec.message()));
  if (auto ec = rename(staging, root)) {
    if (auto back = rename(aside, root))
      return fail(fmt::format("could not move the new installation in: {}; the old installation is kept at {}: {}",
                                 ec.message(), aside.string(), back.message()));
    return fail(fmt::format("could not move the new installation in: {}", ec.message()));
  }
  std::error_code ignored;
  fs::remove_all(aside, ignored);  // the new tree is in place; a leftover does no harm
  return {};
}

}  // namespace detail

Status install_archive(std::span<const std::uint8_t> archive, const fs::path& root,
                       const fs::path& required_file) {
  static std::mutex running;
  std::unique_lock lock(running, std::try_to_lock);
  if (!lock) return fail("another update is being installed");
  return install_locked(archive, root, required_file);
}

}  // namespace selka::updater
