// The update facility of a build without an HTTPS client, a signature check and an archive
// reader (the Windows build today): the facility is registered, and every check reports that
// updates are not available here instead of pretending there are none.
#include "tray/updater/updater.h"

namespace cinevo::updater {
namespace {

constexpr char kUnavailable[] =
    "updates are not available in this build (no HTTPS client, signature check or archive "
    "reader)";

}  // namespace

BuildTarget BuildTarget::current() {
  return {CINEVO_UPDATER_TARGET, CINEVO_UPDATER_ARCH, CINEVO_UPDATER_INSTALLER};
}

InstallSettings default_install_settings() {
  InstallSettings s;
  s.target = CINEVO_UPDATER_TARGET;
  return s;
}

base::Status validate_updater_settings(const nlohmann::json& settings) {
  // Nothing here reads the settings; only their shape is checked.
  if (!settings.is_object()) return base::fail("updater settings", "not an object");
  return {};
}

Updater::Updater(UpdaterSettings settings, std::string app_name, Version current,
                 std::vector<std::string> current_args, UpdaterOptions options)
    : settings_(std::move(settings)),
      app_name_(std::move(app_name)),
      current_(std::move(current)),
      current_args_(std::move(current_args)),
      options_(std::move(options)) {}

base::Result<std::optional<AvailableUpdate>> Updater::check() const {
  return base::fail(kUnavailable);
}

base::Result<Updater> obtain_updater(const platform::App&, UpdaterOptions) {
  return base::fail(kUnavailable);
}

base::Result<Updater> obtain_updater(const platform::App& app) {
  return obtain_updater(app, UpdaterOptions{});
}

base::Status install_update(platform::App&, const AvailableUpdate&, const http::ChunkCallback&,
                            const FinishedCallback&) {
  return base::fail(kUnavailable);
}

}  // namespace cinevo::updater
