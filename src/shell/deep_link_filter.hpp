// The deep-link service, the same on every backend: which arguments of a
// command line are links of the configured schemes, the batch the listener
// receives, and what the service keeps and tells for one running application.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"

namespace selka::shell {

// The arguments after the program path that are absolute URLs of one of the
// schemes (the scheme compared without regard to case), in order, as the URL
// parser serialises them.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args,
                                       const std::vector<std::string>& schemes);

// The listener's batch: a JSON array of URL texts.
std::string deep_link_batch(const std::vector<std::string>& links);

// The page event of links opened while the program runs; its payload is the
// batch.
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// One application's links: those of the launch, the current ones and the
// listeners. Any thread.
class DeepLinkService {
 public:
  // The launch's links come from the definition's command line.
  explicit DeepLinkService(const AppDefinition& def);

  // Nothing when there are none.
  std::optional<std::vector<std::string>> launch_links() const;
  std::optional<std::vector<std::string>> current_links() const;
  void listen(std::function<void(std::string payload_json)> listener);
  std::vector<std::function<void(std::string)>> listeners() const;

  // A second start's arguments. Its links of the configured schemes, when
  // it has any, become the current links and go as one batch to the pages
  // of the main window (kDeepLinkEvent), then to the listeners on the
  // calling thread. The event is queued behind what the calling thread asked
  // of the windows before.
  void open(const ShellHandle& app, const std::vector<std::string>& args);

 private:
  const std::vector<std::string> schemes_;
  const std::string main_label_;
  const std::vector<std::string> launch_;
  mutable std::mutex m_;
  std::vector<std::string> current_;
  std::vector<std::function<void(std::string)>> listeners_;
};

}  // namespace selka::shell
