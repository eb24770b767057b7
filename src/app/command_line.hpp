// The program's command line: the options it takes, its help text, and what
// a command line settles before anything starts.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace selka::app {

// Exit status for a command line the program does not take.
inline constexpr int kUsageStatus = 2;

// What the command line (program path first) settles before anything
// starts: no bus is joined, no display opened, no running instance woken.
// Every option is read first: an option the program does not take, or a
// value its option does not take, gets one line on standard error naming
// the first such and status kUsageStatus, wherever "--help" or "--version"
// stand. Otherwise the first of "--help" and "--version" prints its text to
// standard output with status 0. "--" ends the options: what follows it is
// an argument like a link, whatever it starts with. Nothing when the
// program is to start: links and the options of the desktop entry, the
// login item and a second start.
struct EarlyAnswer {
  int status = 0;
  std::string text;  // standard output with status 0, else standard error
};
std::optional<EarlyAnswer> answer_before_start(const std::vector<std::string>& args);

// The command line up to "--" (program path first): the part where options
// are. What follows "--" is never taken for one.
std::vector<std::string> options_part(const std::vector<std::string>& args);

}  // namespace selka::app
