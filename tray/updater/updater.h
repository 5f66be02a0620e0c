// The update facility: settings, the manifest check against the configured endpoints, and
// download, verification and hand-off of an update. Calls block; the update flow runs them
// on its own threads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "tray/updater/http.h"
#include "tray/updater/installer.h"
#include "tray/updater/manifest.h"
#include "tray/updater/private_files.h"
#include "tray/updater/semver.h"

namespace cinevo::platform {
class App;
}

namespace cinevo::updater {

// The updater plug-in's settings object of the application configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates, tried in order
  std::string pubkey;                  // base64 of a whole minisign public-key file
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
};

base::Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);

// The build-time check of the settings: every endpoint must be an https address.
base::Status validate_updater_settings(const nlohmann::json& settings);

// What the settings do not say: this build's platform, transport limits and where the
// installer is written. Tests shorten the limits and trust their own CA here.
struct UpdaterOptions {
  BuildTarget build = BuildTarget::current();
  http::Options http;
  std::vector<http::Header> headers;  // extra request headers; none in the application
  InstallSettings install = default_install_settings();  // environment part of the hand-off
  std::uint64_t max_manifest_bytes = 1u << 20;
  std::uint64_t max_package_bytes = 512u << 20;
};

struct AvailableUpdate {
  std::string version;  // the manifest's version, normalised
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
  std::string pubkey;
  InstallMode install_mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  // For the download and the hand-off.
  std::string app_name;
  std::vector<std::string> current_args;
  std::string user_agent;
  UpdaterOptions options;
};

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string app_name, Version current,
          std::vector<std::string> current_args, UpdaterOptions options);

  // Nothing when no newer version is offered.
  base::Result<std::optional<AvailableUpdate>> check() const;

  // The endpoint's address with the request variables in place, parsed again.
  base::Result<std::string> endpoint_url(const std::string& endpoint) const;

  const std::string& app_name() const { return app_name_; }
  const Version& current_version() const { return current_; }
  const std::vector<std::string>& current_args() const { return current_args_; }
  std::string user_agent() const;

 private:
  UpdaterSettings settings_;
  std::string app_name_;
  Version current_;
  std::vector<std::string> current_args_;
  UpdaterOptions options_;
};

// Builds the updater from the application's configuration, version, name and arguments.
base::Result<Updater> obtain_updater(const platform::App& app);
base::Result<Updater> obtain_updater(const platform::App& app, UpdaterOptions options);

using FinishedCallback = std::function<void()>;

// Downloads the package into memory and verifies its signature; nothing is written.
base::Result<std::string> download_update(const AvailableUpdate& update,
                                          const http::ChunkCallback& on_chunk = {},
                                          const FinishedCallback& on_finished = {});

// A package file being written: a new file only the user can open (never an existing one or a
// link), written in pieces, then closed and, for legacy signatures, mapped for reading.
class PackageFile {
 public:
  static base::Result<PackageFile> create(const std::filesystem::path& path);
  PackageFile(PackageFile&& other) noexcept = default;
  PackageFile& operator=(PackageFile&&) = delete;
  base::Status write(std::string_view piece) { return file_.write(piece); }
  base::Status close() { return file_.close(); }
  using Mapped = files::MappedFile;
  base::Result<Mapped> map() const { return files::MappedFile::open(path_); }

 private:
  PackageFile(std::filesystem::path path, files::NewFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  std::filesystem::path path_;
  files::NewFile file_;
};

// Downloads the package into `file` (a new owner-only file) while hashing it, then verifies
// its signature. The file is left for the caller, verified or not.
base::Result<std::filesystem::path> download_update_to(const AvailableUpdate& update,
                                                       const std::filesystem::path& file,
                                                       const http::ChunkCallback& on_chunk = {},
                                                       const FinishedCallback& on_finished = {});

// Downloads, verifies and hands over to the installer (the process ends there).
base::Status install_update(platform::App& app, const AvailableUpdate& update,
                            const http::ChunkCallback& on_chunk = {},
                            const FinishedCallback& on_finished = {});

}  // namespace cinevo::updater
