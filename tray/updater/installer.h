// Handing a verified package to the installer: recognising it, putting it on disk, and either
// building the NSIS or msiexec command line and launching it through the platform (Windows)
// or installing the Debian package with the system's package tool (Linux).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tray/updater/archive.h"

namespace cinevo::platform {
class App;
}

namespace cinevo::updater {

enum class InstallMode { basic_ui, quiet, passive };

// "basicUi", "quiet", "passive".
std::optional<InstallMode> parse_install_mode(std::string_view text);

enum class PackageKind { zip, nsis, msi, deb };

// By the first bytes (a Debian package by its ar header and first member); "invalid updater
// binary format" for anything else.
base::Result<PackageKind> detect_package_kind(std::string_view bytes);

struct Command {
  std::filesystem::path program;
  std::string params;
};

// One argument for the Windows command line, quoted when it needs it.
std::string quote_windows_arg(std::string_view arg);
// One argument as written inside the LAUNCHAPPARGS property value.
std::string msi_property_arg(std::string_view arg);

Command nsis_command(const std::filesystem::path& installer, InstallMode mode,
                     const std::vector<std::string>& current_args,
                     const std::vector<std::string>& installer_args);
// `system_root` is the SYSTEMROOT environment value, when set.
Command msi_command(const std::filesystem::path& package, InstallMode mode,
                    const std::vector<std::string>& current_args,
                    const std::vector<std::string>& installer_args,
                    const std::optional<std::string>& system_root);

struct InstallSettings {
  std::string app_name;
  std::string version;  // the new version
  InstallMode mode = InstallMode::passive;
  std::vector<std::string> installer_args;
  std::vector<std::string> current_args;  // the process's arguments without the program path
  std::optional<std::string> system_root;  // SYSTEMROOT
  std::filesystem::path temp_root;         // where the new temporary directory is made
  std::string target;                      // the build's target: "windows" or "linux" install
  // Linux: the running program, the Debian package that must have installed it, where dpkg
  // keeps the package's file list, and whether the package tool can run without pkexec.
  std::filesystem::path program;
  std::string package_name;
  std::filesystem::path dpkg_info_dir = "/var/lib/dpkg/info";
  bool as_root = false;
};

// The settings' defaults that come from the environment: SYSTEMROOT, the temporary folder and
// the build target.
InstallSettings default_install_settings();

// Whether this copy can install an update at all; checked before anything is downloaded. On
// Linux only the copy that the Debian package installed can replace itself.
base::Status check_installable(const InstallSettings& settings);

// The Debian package tool's command line for a package file: dpkg itself as root, otherwise
// through pkexec, which asks for the administrator's password.
std::vector<std::string> deb_install_command(const std::filesystem::path& package, bool as_root);

// "{name}-{version}" with characters Windows forbids in names replaced.
std::string package_stem(const InstallSettings& settings);
// A new owner-only "{name}-{version}-updater-" directory under the temporary folder.
base::Result<std::filesystem::path> make_update_dir(const InstallSettings& settings);

// Installs the verified package `file`, which lies in `dir` (made by make_update_dir), as
// install() does with bytes. `dir` is removed on every failure, and after a Debian install.
base::Status install_file(platform::App& app, const std::filesystem::path& dir,
                          const std::filesystem::path& file, const InstallSettings& settings);

// Writes the installer into a new owner-only temporary directory, runs the shell's clean-up,
// asks the platform to open it and ends the process with code 0. Returns an error when the
// package cannot be written or recognised (nothing has been launched then); returns success
// only where ending the process returns (the fake backend). On Linux the package is written
// to a new owner-only directory and installed with the package tool, and the directory is
// removed again; success returns and the caller restarts the program.
base::Status install(platform::App& app, std::string_view bytes, const InstallSettings& settings);

}  // namespace cinevo::updater
