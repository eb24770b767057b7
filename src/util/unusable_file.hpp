// Files the program reads whenever it needs them and falls back from when
// they cannot be used (a settings file cut short, not JSON, not readable).
// The fallback keeps the program going, but the user must hear why their
// settings are not in effect: one line on standard error names the file and
// what is wrong with it. The file itself is left as it is.
#pragma once

#include <filesystem>
#include <string_view>

namespace selka::util {

// Writes "selka: <path>: <problem>; <fallback>" on standard error. Files
// read on every use would repeat it at every read: the line is written once
// for as long as the file keeps the same problem.
void report_unusable_file(const std::filesystem::path& path, std::string_view problem, std::string_view fallback);

// The file was read and used (or is simply absent): a later problem with it
// is reported again.
void forget_unusable_file(const std::filesystem::path& path);

}  // namespace selka::util
