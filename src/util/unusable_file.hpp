// The files the program keeps in its data folder (its settings, the main
// window's geometry, the search index): read when needed, each up to a size
// that fits it, and rewritten whole. A file that cannot be used (cut short,
// not JSON, another kind of file, too large, not readable) leaves the
// program on a fallback, and the user must hear why their settings are not
// in effect: one line on standard error names the file, what is wrong with
// it and what the program does instead. Before the program first replaces
// such a file, it keeps it beside it as "<name>.unreadable" (the latest
// one), so that what the user had is never lost without a trace; a file it
// may not read, or a folder in the file's place, it leaves alone and does
// not replace. Only the very file reported is kept aside: where another
// program has replaced it since, the copy stays as it is. A write that
// fails says so in one line too. Lines show what a terminal would act on
// written out (escape_control_characters: <U+001B>, a stray byte <0x9B>).
// Each user reads its file again right before it writes it, so that a
// damaged file that took the place of the one reported (another program's)
// is said, and kept aside by the write, as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "util/atomic_file.hpp"

namespace selka::util {

// The text of a stored file, and which file it was read from.
struct StoredText {
  std::string text;
  FileIdentity file;
};

// The file read (StoredText::file) could not be used: `problem` says why (a
// parser's text, say). Writes "selka: <path>: <problem>; <fallback>; ..."
// on standard error, saying where the file will be kept. Files read on
// every use would repeat it at every read: the line is written once for as
// long as the file keeps the same problem.
void report_unusable_file(const std::filesystem::path& path, const FileIdentity& file, std::string_view problem,
                          std::string_view fallback);

// The whole text of a stored file of at most `limit` bytes (read_file), or
// nothing when it is absent (no problem: forgotten, not reported) or cannot
// be read (reported with `fallback`). A file the program may not read, or a
// folder, is left alone from now on: writes to it are refused with the
// error, until a later read succeeds. The caller reports a text it cannot
// use and forgets the file once it has used it.
std::optional<StoredText> read_stored_file(const std::filesystem::path& path, std::size_t limit,
                                           std::string_view fallback);

// The file was read and used (or is simply absent): a later problem with it
// is reported again, and nothing is kept aside before it is written.
void forget_unusable_file(const std::filesystem::path& path);

// Writes a stored file whole (write_file_atomic with `mode`), after making
// its folder when it is missing: with exactly `folder_mode`, or with the
// usual permissions (0777 less the umask) when none is given. A file
// reported unusable is first kept aside, or, when it is to be left alone,
// not replaced. More than `limit` bytes are refused (EFBIG): the program
// never writes what it would refuse to read. A failure writes one line
// naming the file and is answered with its error.
std::expected<void, std::error_code> write_stored_file(const std::filesystem::path& path, std::string_view bytes,
                                                       mode_t mode, std::optional<mode_t> folder_mode,
                                                       std::size_t limit);

// Removes a stored file: never a folder in its place, and one reported
// unusable is kept aside (or left alone) instead. Failures are ignored.
void remove_stored_file(const std::filesystem::path& path);

}  // namespace selka::util
