/*
 * Decides whether a folder belongs to the program by comparing its tree with the .installed-files
 * list kept inside it, and writes that list. Both functions go through walk, which yields each
 * entry as a '/'-separated path relative to the folder. check_own_folder reads the list into a set
 * of lines and stops at the first walked entry missing from it. write_installed_files collects
 * every entry, adds the list's own name, sorts them and writes one per line.
 */
#include "updater/program_folder.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.hpp"

namespace selka::updater {
namespace fs = std::filesystem;

namespace {

// Calls visit with every entry below the folder, as a '/'-separated path
// relative to it, until visit answers false. Links are listed, not followed.
Status walk(const fs::path& folder, const std::function<bool(const std::string&)>& visit) {
  std::error_code ec;
  auto unreadable = [&] {
    return fail(fmt::format("could not read the folder {}: {}", folder.string(), ec.message()));
  };
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return unreadable();
  // increment(ec) reports errors through ec instead of throwing, and the check after the loop
  // turns them into the same error text.
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // For folder /opt/app and entry /opt/app/bin/x the name is "bin/x".
    if (!visit(it->path().lexically_relative(folder).generic_string())) return {};
  }
  if (ec) return unreadable();
  return {};
}

}  // namespace

Status check_own_folder(const fs::path& folder) {
  const fs::path list_path = folder / kInstalledFilesName;
  const auto not_own = [&](std::string_view why) {
    return fail(fmt::format("the folder {} is not the program's own: {}", folder.string(), why));
  };
  const auto no_list = [&] {
    return not_own(fmt::format("it has no list of installed files ({})", kInstalledFilesName));
  };

  // A link in the list's place would let a file from elsewhere vouch for the folder.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(list_path, ec))) return no_list();
  auto text = util::read_file(list_path);
  if (!text) return fail(fmt::format("could not read {}: {}", list_path.string(), text.error().message()));

  std::unordered_set<std::string_view> listed;
  // Each '\n'-ended line is one name; a final newline adds no empty name, because start then
  // equals the text's size.
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = std::min(text->find('\n', start), text->size());
    listed.insert(std::string_view(*text).substr(start, end - start));
    start = end + 1;
  }

  std::string stray;
  auto walked = walk(folder, [&](const std::string& name) {
    // The list file is walked too, so it must name itself, as write_installed_files makes it do.
    if (listed.contains(name)) return true;
    stray = name;
    return false;
  });
  if (!walked) return walked;
  if (!stray.empty()) return not_own(fmt::format("\"{}\" is not in its {}", stray, kInstalledFilesName));
  return {};
}

Status write_installed_files(const fs::path& folder) {
  const fs::path list_path = folder / kInstalledFilesName;
  std::error_code ec;
  // Removing first keeps an old list, or even a folder of that name, out of the walk below.
  fs::remove_all(list_path, ec);
  if (ec) return fail(fmt::format("could not replace {}: {}", list_path.string(), ec.message()));

  // The list's own name is added by hand because the file does not exist yet while the folder is
  // walked.
  std::vector<std::string> names{std::string(kInstalledFilesName)};
  if (auto ok = walk(folder, [&](const std::string& name) {
        names.push_back(name);
        return true;
      });
      !ok)
    return ok;
  std::sort(names.begin(), names.end());
  std::string text;
  for (const auto& name : names) text += name + '\n';
  if (auto written = util::write_file_atomic(list_path, text, 0644); !written)
    return fail(fmt::format("could not write {}: {}", list_path.string(), written.error().message()));
  return {};
}

}  // namespace selka::updater
