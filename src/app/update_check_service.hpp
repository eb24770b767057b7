// The updater service as the update commands use it: obtain an updater, check,
// download with the signature test, install. The program's own service wraps
// updater::Updater with the compiled-in endpoint and key; tests register
// one of their own in the StateRegistry.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "updater/updater.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"

namespace selka::config {
struct CompiledConfiguration;
}

namespace selka::app {

// Archive bytes whose signature held, as the updater that downloaded them
// hands them out. Only that updater can install them.
class UpdateArchive {
 public:
  virtual ~UpdateArchive() = default;
  virtual std::size_t size() const = 0;
};

// One obtained updater. Every error is its display text, passed on unchanged.
class AppUpdater {
 public:
  virtual ~AppUpdater() = default;
  virtual Result<std::optional<updater::UpdateDescriptor>> check() = 0;
  virtual Result<std::unique_ptr<UpdateArchive>> download(const updater::UpdateDescriptor& update) = 0;
  virtual Result<void> install(const updater::UpdateDescriptor& update, const UpdateArchive& archive) = 0;
};

// A newer version found by a check, kept whole with the updater that found
// it, so its download and installation use the same settings.
struct FoundUpdate {
  updater::UpdateDescriptor descriptor;
  std::shared_ptr<AppUpdater> updater;
  const std::string& version() const { return descriptor.version; }
};

// The updater plug-in service: each use obtains a fresh updater.
struct UpdaterService {
  std::function<Result<std::shared_ptr<AppUpdater>>()> obtain;
};

// The service built from the compiled-in updater settings (first endpoint,
// public key) and the running version.
UpdaterService updater_service_for(std::shared_ptr<const config::CompiledConfiguration> config,
                                   updater::UpdaterOptions options = {});

// The service registered on the application, or the one made from its
// configuration on first use.
std::shared_ptr<UpdaterService> updater_service(const shell::ShellHandle& app);

// Runs an updater operation on the blocking pool, so that a download that
// takes minutes holds no worker. F returns a Result.
template <class F>
auto on_blocking_pool(F&& f) -> std::invoke_result_t<F> {
  try {
    return runtime::run_blocking(std::forward<F>(f));
  } catch (const std::future_error&) {
    return fail("the application is exiting");
  }
}

// Obtain and check in one step (operations 1 and 2).
Result<std::optional<FoundUpdate>> find_update(const shell::ShellHandle& app);

}  // namespace selka::app
