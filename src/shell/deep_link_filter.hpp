// The deep-link service's view of a command line, the same on every backend:
// which arguments are links of the configured schemes, and the batch the
// listener receives.
#pragma once

#include <string>
#include <vector>

namespace selka::shell {

// The arguments after the program path that are absolute URLs of one of the
// schemes (the scheme compared without regard to case), in order, as the URL
// parser serialises them.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

// The listener's batch: a JSON array of URL texts.
std::string deep_link_batch(const std::vector<std::string>& links);

}  // namespace selka::shell
