// Starting a program that outlives the request that started it (a settings
// window): by absolute path, with an argument vector and no shell, detached
// from the program's session and descriptors.
#pragma once

#include <string>
#include <system_error>
#include <vector>

namespace selka::util {

// Runs `path` with argv (argv[0] included) in a new session, standard
// streams on /dev/null, no descriptor but 0-2 inherited, default signal
// handling. Returns once the program has been executed, or with the error
// of the step that failed (a fork, the new session or the exec: ENOENT for
// a missing program). A path that is not absolute is refused with ENOENT:
// the search path is never consulted. Nothing is left to reap: the
// intermediate process is waited for here, the program itself belongs to
// the system from then on.
std::error_code spawn_detached(const std::string& path, const std::vector<std::string>& argv);

}  // namespace selka::util
