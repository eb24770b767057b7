/*
 * Runs the page's update job as three commands that share SUPPORT_UPDATE, SUPPORT_UPDATE_CANCELLED
 * and SUPPORT_UPDATE_BUSY. Prepare refuses when updates are unavailable, a call is open or another
 * preparation runs. It then finds and downloads an update on the blocking pool and stores it under
 * the caller's job id, unless that id was cancelled meanwhile. Apply installs the stored update
 * only for the same id within kSupportUpdateLifetime and with no call session, then restarts.
 * Cancel records the id and discards a matching stored update.
 */
#include "app/support_update.hpp"

#include "config/configuration.hpp"
#include "json/record.hpp"
#include "app/update_check.hpp"
#include "windows/call_session.hpp"

namespace selka::json {

// Maps can_update to the JSON key "canUpdate".
const std::vector<Field<app::SupportUpdateInfo>>& RecordSpec<app::SupportUpdateInfo>::fields() {
  static const std::vector<Field<app::SupportUpdateInfo>> f = {
      field("canUpdate", &app::SupportUpdateInfo::can_update),
  };
  return f;
}

}  // namespace selka::json

namespace selka::app {

runtime::Poisonable<std::optional<PreparedSupportUpdate>> SUPPORT_UPDATE;
runtime::Poisonable<std::optional<std::string>> SUPPORT_UPDATE_CANCELLED;
std::atomic<bool> SUPPORT_UPDATE_BUSY{false};

namespace {

constexpr std::string_view kUnavailable = "Native updates unavailable or store-managed";
constexpr std::string_view kInvalidJob = "Invalid update job or call active";
constexpr std::string_view kAlreadyRunning = "Update already running";
constexpr std::string_view kCancelled = "Update cancelled";
constexpr std::string_view kNoPrepared = "No prepared update";
constexpr std::string_view kExpiredOrMismatch = "Update expired or does not match";

// Leaves the busy flag on every way out of a preparation, before it answers.
struct BusyRelease {
  ~BusyRelease() { SUPPORT_UPDATE_BUSY.store(false, std::memory_order_release); }
};

}  // namespace

// No configuration, no updater plug-in entry, settings that are not a JSON object, or no text
// "pubkey" each give the default, can_update false; otherwise the key text alone decides.
SupportUpdateInfo support_update_info_of(const config::CompiledConfiguration* config) {
  if (!config) return {};
  auto entry = config->plugins.find(config::kUpdaterPluginKey);
  if (entry == config->plugins.end()) return {};
  auto settings = json::parse(entry->second);
  if (!settings || !settings->is_object()) return {};
  auto key = settings->find("pubkey");
  if (key == settings->end() || !key->is_string()) return {};
  return {updater::is_usable_updater_key(key->get_ref<const std::string&>())};
}

SupportUpdateInfo support_update_info(shell::ShellHandle app) {
  return support_update_info_of(config::registered(app).get());
}

Result<std::optional<std::string>> support_prepare_update(shell::ShellHandle app,
                                                          std::string job_id) {
  // The cheap refusals come before the busy flag is taken, so a refused request never sets it.
  if (!support_update_info(app).can_update) return fail(kUnavailable);
  if (job_id.size() > kMaxSupportJobIdBytes) return fail(kInvalidJob);
  if (windows::has_open_call_session()) return fail(kInvalidJob);
  // exchange returns the previous value: true means another preparation owns the flag, and this
  // call returns before creating its BusyRelease, so it leaves that flag set.
  if (SUPPORT_UPDATE_BUSY.exchange(true, std::memory_order_acq_rel)) return fail(kAlreadyRunning);
  // Declared before the lock guards taken further down, so it is destroyed after them and the flag
  // drops only once both locks are released.
  BusyRelease release_busy;

  {
    // Emptied at the start, so only a cancel made after this preparation began can stop it; an
    // earlier cancel with the same id is forgotten.
    auto cancelled = SUPPORT_UPDATE_CANCELLED.lock();
    if (cancelled.poisoned()) return fail(kPoisonedLock);
    cancelled->reset();
  }

  auto found = on_blocking_pool([&app] { return find_update(app); });
  if (!found) return std::unexpected(std::move(found.error()));
  // No newer version: succeeds with an empty value and stores nothing.
  if (!*found) return std::optional<std::string>();
  FoundUpdate& update = **found;
  // A cancel is not looked for while the archive downloads.
  auto archive = on_blocking_pool([&update] { return update.updater->download(update.descriptor); });
  if (!archive) return std::unexpected(std::move(archive.error()));

  // The cancellation test and the store happen under both locks, in the
  // order a cancel takes them, so a cancel landing in between is never lost.
  auto cancelled = SUPPORT_UPDATE_CANCELLED.lock();
  // Storing below replaces any update prepared earlier, whatever its job id.
  auto prepared = SUPPORT_UPDATE.lock();
  if (cancelled.poisoned()) return fail(kPoisonedLock);
  // A cancel of this id during the check or download drops the downloaded archive; nothing is
  // stored.
  if (*cancelled == job_id) return fail(kCancelled);
  if (prepared.poisoned()) return fail(kPoisonedLock);
  std::string version = update.version();
  *prepared = PreparedSupportUpdate{std::move(job_id), std::move(update), std::move(*archive), runtime::clock().now()};
  // The version was copied before update was moved into the store, because version() refers into
  // the moved descriptor.
  return std::optional<std::string>(std::move(version));
}

Status support_apply_update(shell::ShellHandle app, std::string job_id) {
  {
    // Taken first, following the lock order, so no call session can register while the
    // installation runs.
    auto sessions = windows::ACTIVE_CALL_SESSIONS.lock();
    if (sessions.poisoned()) return fail(kPoisonedLock);
    if (!sessions->empty()) return fail(kCallActiveUpdateBlocked);
    // Both stay held until the installation has ended: no session can open
    // and no cancel can discard the update meanwhile.
    auto prepared = SUPPORT_UPDATE.lock();
    if (prepared.poisoned()) return fail(kPoisonedLock);
    if (!*prepared) return fail(kNoPrepared);
    PreparedSupportUpdate& job = **prepared;
    // duration_cast truncates to whole seconds: a job 600.9 s old reads as 600, which is not above
    // the 600 s limit, so it is still accepted.
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().now() - job.prepared_at);
    // A wrong id and an expired job give the same text, and the stored update stays in place.
    if (job.job_id != job_id || age > kSupportUpdateLifetime) return fail(kExpiredOrMismatch);
    auto installed = on_blocking_pool([&job] { return job.update.updater->install(job.update.descriptor, *job.bytes); });
    if (!installed) return std::unexpected(std::move(installed.error()));  // kept for another try
    // The prepared job and its archive are released before the restart.
    prepared->reset();
  }
  // Reached only after the block has released both locks.
  app->restart();
  return {};
}

// Records the id even when nothing is prepared, so a preparation still running with that id fails
// at its final test.
Status support_cancel_update(std::string job_id) {
  auto cancelled = SUPPORT_UPDATE_CANCELLED.lock();
  if (cancelled.poisoned()) return fail(kPoisonedLock);
  *cancelled = job_id;
  auto prepared = SUPPORT_UPDATE.lock();
  if (prepared.poisoned()) return fail(kPoisonedLock);
  // Only the matching job is discarded; an update prepared under another id stays.
  if (*prepared && (*prepared)->job_id == job_id) prepared->reset();
  return {};
}

// Prepare and apply run asynchronously with the application handle; info is synchronous, and
// cancel is synchronous without a handle.
std::vector<commands::CommandDescriptor> support_update_commands() {
  using namespace commands;
  std::vector<commands::CommandDescriptor> rows;
  rows.push_back(make_command("support_update_info", Mode::Sync, support_update_info, Handle{}));
  rows.push_back(make_command("support_prepare_update", Mode::Async, support_prepare_update, Handle{},
                              Arg<std::string>{"jobId"}));
  rows.push_back(
      make_command("support_apply_update", Mode::Async, support_apply_update, Handle{}, Arg<std::string>{"jobId"}));
  rows.push_back(make_command("support_cancel_update", Mode::Sync, support_cancel_update, Arg<std::string>{"jobId"}));
  return rows;
}

}  // namespace selka::app
