// Updates run by the page as a job in separate steps: prepare (check,
// download, verify, keep in memory under the page's job id), apply (install
// and restart, same job, at most 600 s old), cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "app/update_check_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "shell/shell.hpp"

namespace selka::config {
struct CompiledConfiguration;
}

namespace selka::app {

inline constexpr std::size_t kMaxSupportJobIdBytes = 128;
inline constexpr std::chrono::seconds kSupportUpdateLifetime{600};
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

struct SupportUpdateInfo {
  bool can_update = false;
};

struct PreparedSupportUpdate {
  std::string job_id;
  FoundUpdate update;
  std::shared_ptr<const UpdateArchive> bytes;
  runtime::TimePoint prepared_at;  // runtime::clock() when the preparation finished
};

// At most one prepared update, in memory only.
extern runtime::Poisonable<std::optional<PreparedSupportUpdate>> SUPPORT_UPDATE;
// The job id most recently cancelled; emptied when a preparation starts.
extern runtime::Poisonable<std::optional<std::string>> SUPPORT_UPDATE_CANCELLED;
// True while a preparation runs.
extern std::atomic<bool> SUPPORT_UPDATE_BUSY;

// Lock order: ACTIVE_CALL_SESSIONS, then SUPPORT_UPDATE_CANCELLED, then
// SUPPORT_UPDATE. Apply holds the first and the last; a finishing
// preparation and a cancel hold the last two, so a cancel is either seen by
// the preparation's test or discards what it stored.

// Whether the configured updater key can be a key (present, a text, not
// empty, not a "REPLACE_" placeholder). Never fails.
SupportUpdateInfo support_update_info_of(const config::CompiledConfiguration* config);
SupportUpdateInfo support_update_info(shell::ShellHandle app);

Result<std::optional<std::string>> support_prepare_update(shell::ShellHandle app,
                                                          std::string job_id);
// Returns only with an error: a successful installation restarts.
Status support_apply_update(shell::ShellHandle app, std::string job_id);
Status support_cancel_update(std::string job_id);

std::vector<commands::CommandDescriptor> support_update_commands();

}  // namespace selka::app

namespace selka::json {
template <>
struct RecordSpec<app::SupportUpdateInfo> {
  static constexpr std::string_view name = "SupportUpdateInfo";
  static const std::vector<Field<app::SupportUpdateInfo>>& fields();
};
}  // namespace selka::json
