// The desktop's default handlers for URL schemes: which desktop entry opens
// links of a scheme, and making an entry that handler. Handlers are named by
// their desktop ids ("com.drennet.selka.desktop"). The simulator keeps the
// choices in memory, records every write and lets tests refuse a scheme.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/simulator.hpp"

namespace selka::platform::default_apps {

class DefaultApps {
 public:
  virtual ~DefaultApps() = default;
  // The desktop id of the entry that opens links of the scheme, or none.
  virtual std::optional<std::string> default_handler(const std::string& scheme) = 0;
  // Makes the entry the scheme's default handler: 0, or the desktop's
  // status for a refusal (never 0).
  virtual int set_default_handler(const std::string& scheme, const std::string& desktop_id) = 0;
};

class SimulatedDefaultApps final : public DefaultApps, public Simulator {
 public:
  std::optional<std::string> default_handler(const std::string& scheme) override;
  int set_default_handler(const std::string& scheme, const std::string& desktop_id) override;

  // ---- the system side ----
  // Another program (or the user) makes that entry the handler; none clears it.
  void choose(const std::string& scheme, std::optional<std::string> desktop_id);
  // From now on writes for the scheme answer that status (none: accepted).
  void refuse(const std::string& scheme, std::optional<int> status);
  // Every write asked for, accepted or not, as "SCHEME DESKTOP-ID", in order.
  std::vector<std::string> writes();

 private:
  std::mutex m_;
  std::map<std::string, std::string> handlers_;
  std::map<std::string, int> refusals_;
  std::vector<std::string> writes_;
};

// XDG default applications through GIO: the handler is GIO's default for
// "x-scheme-handler/<scheme>" and a write makes the installed entry the
// default in the user's mimeapps.list. The status of a refusal is GIO's
// error code (-1 for a failure GIO does not name, 1 when no entry with that
// desktop id is installed).
std::shared_ptr<DefaultApps> make_gio_default_apps();

}  // namespace selka::platform::default_apps
