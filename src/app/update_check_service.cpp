/*
 * Adapts the library's updater::Updater to the AppUpdater interface and builds the service that
 * produces one updater per use. updater_service returns the service registered on the application,
 * or registers one made from its configuration. find_update obtains an updater from it, checks,
 * and pairs any descriptor found with that same updater. Downloads come back wrapped in
 * VerifiedUpdateArchive, and install accepts only that wrapper.
 */
#include "app/update_check_service.hpp"

#include "config/configuration.hpp"

namespace selka::app {

namespace {

// Carries the library's verified archive behind UpdateArchive; only PlatformUpdater::install
// unwraps it.
class VerifiedUpdateArchive final : public UpdateArchive {
 public:
  explicit VerifiedUpdateArchive(updater::VerifiedArchive archive) : archive_(std::move(archive)) {}
  std::size_t size() const override { return archive_.size(); }
  const updater::VerifiedArchive& archive() const { return archive_; }

 private:
  updater::VerifiedArchive archive_;
};

class PlatformUpdater final : public AppUpdater {
 public:
  explicit PlatformUpdater(updater::Updater updater) : updater_(std::move(updater)) {}

  Result<std::optional<updater::UpdateDescriptor>> check() override { return updater_.check(); }

  Result<std::unique_ptr<UpdateArchive>> download(const updater::UpdateDescriptor& update) override {
    // Progress and completion reach nobody.
    auto archive = updater_.download(update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!archive) return std::unexpected(std::move(archive.error()));
    return std::make_unique<VerifiedUpdateArchive>(std::move(*archive));
  }

  Result<void> install(const updater::UpdateDescriptor& update, const UpdateArchive& archive) override {
    // An archive of any other UpdateArchive type fails here and never reaches the library.
    const auto* verified = dynamic_cast<const VerifiedUpdateArchive*>(&archive);
    if (!verified) return fail("update installation failed: the archive was not verified");
    return updater_.install(update, verified->archive());
  }

 private:
  updater::Updater updater_;
};

}  // namespace

UpdaterService updater_service_for(std::shared_ptr<const config::CompiledConfiguration> config,
                                   updater::UpdaterOptions options) {
  // The configuration and options are captured in the closure, and each call of obtain builds a
  // new Updater from them; a null configuration fails at that call, not here.
  return UpdaterService{[config = std::move(config), options]() -> Result<std::shared_ptr<AppUpdater>> {
    if (!config) return fail("the updater is not configured");
    const auto& settings = config->updater;
    // With no endpoint configured, an empty text is passed on and Updater::obtain decides the
    // outcome.
    const std::string endpoint = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
    auto updater = updater::Updater::obtain(endpoint, settings.pubkey, config->identity.version, options);
    if (!updater) return std::unexpected(std::move(updater.error()));
    return std::make_shared<PlatformUpdater>(std::move(*updater));
  }};
}

std::shared_ptr<UpdaterService> updater_service(const shell::ShellHandle& app) {
  // An empty result from try_get, meaning nothing is registered, falls through to registration.
  if (auto registered = app.state().try_get<UpdaterService>()) return registered;
  // The first registration wins when two first uses race.
  return app.state().put<UpdaterService>(updater_service_for(config::registered(app)));
}

Result<std::optional<FoundUpdate>> find_update(const shell::ShellHandle& app) {
  auto updater = updater_service(app)->obtain();
  if (!updater) return std::unexpected(std::move(updater.error()));
  auto checked = (*updater)->check();
  if (!checked) return std::unexpected(std::move(checked.error()));
  // A check that finds nothing gives an empty optional, not an error.
  if (!*checked) return std::optional<FoundUpdate>();
  return std::optional<FoundUpdate>(FoundUpdate{std::move(**checked), std::move(*updater)});
}

}  // namespace selka::app
