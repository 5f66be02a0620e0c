/*
 * Identifies a downloaded package by its first bytes and hands it to the program that installs it.
 * install takes the package from memory, writes it into a fresh private directory and continues in
 * install_file, which takes over a directory that already holds the file. On Linux the package
 * must be a Debian one; dpkg runs to its end and control returns to the caller. On Windows an NSIS
 * or MSI installer, possibly unpacked from a ZIP, is launched with a command line built here, and
 * the process exits. Both entry points call check_installable before anything else.
 */
#include "tray/updater/installer.h"

#include <cstdlib>

#include "base/files.h"
#include "platform/platform.h"
#include "tray/updater/io.h"
#include "tray/updater/private_files.h"

namespace cinevo::updater {
namespace {

// substr clamps to the available bytes, so input shorter than the prefix compares unequal instead
// of reading past its end.
bool starts_with(std::string_view bytes, std::string_view prefix) {
  return bytes.substr(0, prefix.size()) == prefix;
}

// Command-line switches for the chosen amount of installer interface. For basic_ui NSIS gets no
// switch at all, while MSI needs "/qb+".
std::vector<std::string> mode_args(InstallerKind kind, InstallMode mode) {
  if (kind == InstallerKind::nsis) {
    switch (mode) {
      case InstallMode::basic_ui: return {};
      case InstallMode::quiet: return {"/S", "/R"};
      case InstallMode::passive: return {"/P", "/R"};
    }
  }
  switch (mode) {
    case InstallMode::basic_ui: return {"/qb+"};
    case InstallMode::quiet: return {"/quiet"};
    case InstallMode::passive: return {"/passive"};
  }
  return {};
}

// Joins with single spaces and quotes nothing, so a part containing spaces must arrive already
// quoted.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out += parts[i];
  }
  return out;
}

// Writes `arg` with every run of backslashes that ends at a double quote or at the end
// doubled, and each double quote written as `quote`.
std::string escape_backslashes(std::string_view arg, std::string_view quote) {
  std::string out;
  // Backslashes are held back until the next character shows whether they need doubling. In a\b
  // the backslash is written once; in a\"b, with \" as the quote text, the held one becomes two
  // and the result is a\\\"b.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2, '\\');
      out += quote;
    } else {
      out.append(backslashes, '\\');
      out += c;
    }
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  return out;
}

// Windows file names cannot hold these; the name is also the start of a directory name.
std::string file_name_part(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast matters: with a signed char, bytes of UTF-8 letters would be negative and count as
    // control characters. Example: "a:b/c" becomes "a_b_c".
    const bool bad = static_cast<unsigned char>(c) < 0x20 ||
                     std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
    out += bad ? '_' : c;
  }
  return out;
}

// The status of close is returned as well, so a failure that shows only there still fails the
// write.
base::Status write_new_file(const std::filesystem::path& path, std::string_view data) {
  auto file = files::NewFile::create(path);
  if (!file) return base::fail(file.error());
  if (auto st = file->write(data); !st) return st;
  return file->close();
}

}  // namespace

// Matching is exact and case-sensitive; unknown text gives no value, and the choice of a default
// is left to the caller.
std::optional<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "basicUi") return InstallMode::basic_ui;
  if (text == "quiet") return InstallMode::quiet;
  if (text == "passive") return InstallMode::passive;
  return std::nullopt;
}

// Looks only at leading bytes; the rest of the package is not examined. The longest signature, the
// Debian one, has 21 bytes and fits the 32 that install_file reads, so a longer one added here
// would need a larger head there. Any file starting with "MZ" counts as NSIS.
base::Result<PackageKind> detect_package_kind(std::string_view bytes) {
  using namespace std::string_view_literals;
  if (bytes.size() >= 4 &&
      (starts_with(bytes, "PK\x03\x04"sv) || starts_with(bytes, "PK\x05\x06"sv) ||
       starts_with(bytes, "PK\x07\x08"sv) || starts_with(bytes, "PK00PK\x03\x04"sv)))
    return PackageKind::zip;
  if (starts_with(bytes, "MZ"sv)) return PackageKind::nsis;
  if (starts_with(bytes, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"sv)) return PackageKind::msi;
  if (starts_with(bytes, "!<arch>\ndebian-binary"sv)) return PackageKind::deb;
  return base::fail("invalid updater binary format");
}

// The order of the names decides, not the kind: {"a.msi", "b.exe"} selects a.msi with index 0. The
// comparison is case-sensitive, so "Setup.EXE" is passed over, and a file named just ".exe" has no
// extension and does not match either.
std::optional<InstallerChoice> select_installer(const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string ext = std::filesystem::path(names[i]).extension().string();
    if (ext == ".exe") return InstallerChoice{i, InstallerKind::nsis};
    if (ext == ".msi") return InstallerChoice{i, InstallerKind::msi};
  }
  return std::nullopt;
}

// Quotes one argument for a Windows command line. An empty one becomes "" since it would otherwise
// vanish, and one with a slash is quoted even without spaces, so /S becomes "/S".
std::string quote_windows_arg(std::string_view arg) {
  // Quotes, line breaks and vertical tabs also split or end an unquoted argument.
  const bool needs = arg.empty() || arg.find_first_of(" \t/\"\n\v") != std::string_view::npos;
  if (!needs) return std::string(arg);
  return "\"" + escape_backslashes(arg, "\\\"") + "\"";
}

// Writes one argument for use inside the quoted LAUNCHAPPARGS value, where each quote has to
// appear twice. The argument a b becomes ""a b"", which msiexec reduces to "a b". A quote inside
// an argument becomes four, which msiexec halves to two and the launched program reads as one.
std::string msi_property_arg(std::string_view arg) {
  // Inside the quoted property value msiexec reads "" as one quote; the launched program
  // then reads the value by the Windows command-line rules, where backslashes before a
  // quote are escapes and must be doubled to stay backslashes.
  const bool plain = !arg.empty() && arg.find_first_of(" \t\"\n\v") == std::string_view::npos;
  if (plain) return std::string(arg);
  return "\"\"" + escape_backslashes(arg, "\"\"\"\"") + "\"\"";
}

// Only current_args are quoted here; installer_args are appended as they are and must be ready for
// the command line. Quiet mode with the single current argument a b gives /S /R /UPDATE /ARGS "a
// b".
Command nsis_command(const std::filesystem::path& installer, InstallMode mode,
                     const std::vector<std::string>& current_args,
                     const std::vector<std::string>& installer_args) {
  std::vector<std::string> params = mode_args(InstallerKind::nsis, mode);
  params.push_back("/UPDATE");
  params.push_back("/ARGS");
  for (const auto& arg : current_args) params.push_back(quote_windows_arg(arg));
  params.insert(params.end(), installer_args.begin(), installer_args.end());
  return Command{installer, join(params)};
}

Command msi_command(const std::filesystem::path& package, InstallMode mode,
                    const std::vector<std::string>& current_args,
                    const std::vector<std::string>& installer_args,
                    const std::optional<std::string>& system_root) {
  std::vector<std::string> params = {"/i", "\"" + package.string() + "\""};
  const auto mode_arg = mode_args(InstallerKind::msi, mode);
  params.insert(params.end(), mode_arg.begin(), mode_arg.end());
  params.push_back("/promptrestart");
  params.insert(params.end(), installer_args.begin(), installer_args.end());
  params.push_back("AUTOLAUNCHAPP=True");
  std::vector<std::string> launch_args;
  for (const auto& arg : current_args) launch_args.push_back(msi_property_arg(arg));
  // All launch arguments share one quoted property value, which is why msi_property_arg doubles
  // its quotes. The arguments a b and c give LAUNCHAPPARGS="""a b"" c"; without arguments the
  // value is empty.
  params.push_back("LAUNCHAPPARGS=\"" + join(launch_args) + "\"");
  // With a known system root msiexec is named by its full path; an absent or empty root leaves the
  // bare name, to be found by the system's own search.
  const std::filesystem::path program =
      system_root && !system_root->empty() ? *system_root + "\\System32\\msiexec.exe"
                                           : std::string("msiexec.exe");
  return Command{program, join(params)};
}

namespace {

// The tool's message on one line, so it fits the one-line reports; long output keeps its end,
// where dpkg and pkexec say what went wrong.
std::string tool_message(const std::string& output, int status, const std::string& tool) {
  // Trimmed lines are joined with "; " and blank ones dropped: the lines "a", "" and " b " give
  // "a; b".
  std::string line;
  std::size_t start = 0;
  // With <= an empty last piece is still visited, and the loop ends because start then moves one
  // past the size.
  while (start <= output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string part = output.substr(start, end - start);
    while (!part.empty() && (part.back() == '\r' || part.back() == ' ')) part.pop_back();
    // For a piece of nothing but tabs the search finds no position and erase removes everything,
    // so it counts as blank.
    part.erase(0, part.find_first_not_of(" \t"));
    if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
    start = end + 1;
  }
  constexpr std::size_t limit = 1000;
  if (line.size() > limit) line = "\u2026" + line.substr(line.size() - limit);
  // A tool that printed nothing still yields a usable message made of its name and exit status.
  if (line.empty()) line = tool + " ended with status " + std::to_string(status);
  return line;
}

// Returns success only for exit status 0. The process keeps running, so restarting into the new
// version is up to the caller.
base::Status install_deb(platform::App& app, const std::filesystem::path& path,
                         const InstallSettings& settings) {
  const auto argv = deb_install_command(path, settings.as_root);
  auto ran = app.run_process(argv);
  if (!ran) return base::fail("install the package", ran.error());
  if (ran->exit_status == 0) return {};
  std::string message = tool_message(ran->output, ran->exit_status, settings.as_root ? "dpkg" : "pkexec");
  // pkexec: 126 when the password dialog was dismissed, 127 when not authorised.
  if (!settings.as_root && (ran->exit_status == 126 || ran->exit_status == 127))
    message = "the administrator's password was not given: " + message;
  return base::fail("install the package", message);
}

}  // namespace

// The path is one element of an argument list, so spaces in it need no quoting. A process that
// already runs as root skips pkexec and its password dialog.
std::vector<std::string> deb_install_command(const std::filesystem::path& package, bool as_root) {
  std::vector<std::string> argv;
  if (!as_root) argv.push_back("pkexec");
  argv.insert(argv.end(), {"/usr/bin/dpkg", "--install", package.string()});
  return argv;
}

// On Linux the running program must appear in the file list dpkg keeps for the package; a copy
// started from elsewhere is refused, as installing the package would not replace it. A missing or
// unreadable list ends in the same refusal.
base::Status check_installable(const InstallSettings& settings) {
  if (settings.target == "windows") return {};
  if (settings.target != "linux")
    return base::fail("updates cannot be installed on " + settings.target +
                      ": there is no installer to run");
  const auto list = settings.dpkg_info_dir / (settings.package_name + ".list");
  std::error_code ec;
  // The list holds real paths, so symbolic links are resolved first. If that fails the result is
  // empty and the program counts as not installed by the package.
  const auto program = settings.program.empty()
                           ? settings.program
                           : std::filesystem::weakly_canonical(settings.program, ec);
  if (!program.empty()) {
    if (auto text = base::read_file(list)) {
      std::string_view rest = *text;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Whole lines are compared, so /usr/bin/app does not match an entry /usr/bin/app-helper. A
        // last line without a newline is still compared before the loop ends.
        if (rest.substr(0, nl) == program.string()) return {};
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  return base::fail("updates are installed through the " + settings.package_name +
                    " Debian package, and this program (" + settings.program.string() +
                    ") was not installed by it; install the package to receive updates");
}

// Fills in what can be learned from the running process and its environment. The application name,
// version, mode and argument lists are not set here and keep their defaults until the caller fills
// them in.
InstallSettings default_install_settings() {
  InstallSettings s;
  s.program = base::running_executable();
  s.as_root = files::running_as_administrator();
  if (const char* root = std::getenv("SYSTEMROOT")) s.system_root = root;
  std::error_code ec;
  s.temp_root = std::filesystem::temp_directory_path(ec);
  if (ec) s.temp_root = "/tmp";
  s.target = CINEVO_UPDATER_TARGET;
  return s;
}

// Used for both directory and file names: the name "My: App" with version "1.2.0" gives "My_
// App-1.2.0".
std::string package_stem(const InstallSettings& settings) {
  return file_name_part(settings.app_name) + "-" + file_name_part(settings.version);
}

// The caller owns the new directory and must remove it or pass it on to install_file.
base::Result<std::filesystem::path> make_update_dir(const InstallSettings& settings) {
  auto dir = files::make_private_temp_dir(settings.temp_root, package_stem(settings) + "-updater-");
  if (!dir) return base::fail("create temporary directory", dir.error());
  return dir;
}

// Takes over dir with all its contents: every error return deletes it, including a refusal by the
// first check. file is renamed rather than copied, so it must be on the same file system as dir;
// install places it inside dir.
base::Status install_file(platform::App& app, const std::filesystem::path& dir,
                          const std::filesystem::path& file, const InstallSettings& settings) {
  // A failed hand-off leaves nothing behind; a launched installer keeps its files; a Debian
  // package is done with once the package tool has run.
  struct RemoveOnFailure {
    std::filesystem::path path;
    bool keep = false;
    ~RemoveOnFailure() {
      std::error_code ignored;
      if (!keep) std::filesystem::remove_all(path, ignored);
    }
  } guard{dir};

  if (auto st = check_installable(settings); !st) return st;
  // The first bytes tell the package kinds apart.
  auto head = files::read_head(file, 32);
  if (!head) return base::fail("read package", head.error());
  auto kind = detect_package_kind(*head);
  if (!kind) return base::fail(kind.error());
  // Each system installs only its own kind of package.
  if ((settings.target == "linux") != (*kind == PackageKind::deb))
    return base::fail("invalid updater binary format");

  const std::string stem = package_stem(settings);
  const auto rename_to = [&](const std::filesystem::path& to) -> base::Status {
    std::error_code ec;
    std::filesystem::rename(file, to, ec);
    if (ec) return base::fail("write installer", ec.message());
    return {};
  };

  if (*kind == PackageKind::deb) {
    // keep stays false on this path, so the guard removes the directory after a successful install
    // too. That is possible because dpkg has already finished when install_deb returns.
    const auto path = dir / (stem + ".deb");
    if (auto st = rename_to(path); !st) return st;
    return install_deb(app, path, settings);
  }

  Command command;
  if (*kind == PackageKind::zip) {
    {
      // The view passed to extract_zip points into this mapping, so the mapping must stay open
      // until extraction ends; the inner scope closes it before the directory is listed.
      auto archive = files::MappedFile::open(file);
      if (!archive) return base::fail("read package", archive.error());
      // The mapping outlives the name, so no archive entry can meet the package's file.
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      if (auto st = io::extract_zip(archive->view(), dir); !st) return st;
    }
    // The first installer in the order the file system lists the directory.
    std::vector<std::string> names;
    std::error_code ec;
    // Only regular files directly in dir are candidates: subdirectories are not searched, and
    // symlink_status does not follow links, so a link is not taken for an installer.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == std::filesystem::file_type::regular)
        names.push_back(it->path().filename().string());
    if (ec) return base::fail(ec.message());
    const auto choice = select_installer(names);
    if (!choice) return base::fail("binary for the current target not found in the archive");
    const auto path = dir / names[choice->index];
    command = choice->kind == InstallerKind::nsis
                  ? nsis_command(path, settings.mode, settings.current_args, settings.installer_args)
                  : msi_command(path, settings.mode, settings.current_args,
                                settings.installer_args, settings.system_root);
  } else {
    const bool nsis = *kind == PackageKind::nsis;
    const auto path = dir / (stem + "-installer" + (nsis ? ".exe" : ".msi"));
    if (auto st = rename_to(path); !st) return st;
    command = nsis ? nsis_command(path, settings.mode, settings.current_args, settings.installer_args)
                   : msi_command(path, settings.mode, settings.current_args,
                                 settings.installer_args, settings.system_root);
  }

  // From here on the files must outlive this process, since the installer runs from dir.
  // Everything that can still report an error to the caller comes before this point.
  guard.keep = true;
  app.cleanup_before_exit();
  // The installer takes over from here; a refused launch still ends the process.
  (void)app.shell_open(command.program, command.params);
  app.exit_process(0);
  return {};
}

base::Status install(platform::App& app, std::string_view bytes, const InstallSettings& settings) {
  // This and the kind check run before anything is written, so a package that cannot be installed
  // leaves no directory behind.
  if (auto st = check_installable(settings); !st) return st;
  auto kind = detect_package_kind(bytes);
  if (!kind) return base::fail(kind.error());
  if ((settings.target == "linux") != (*kind == PackageKind::deb))
    return base::fail("invalid updater binary format");
  auto dir = make_update_dir(settings);
  if (!dir) return base::fail(dir.error());
  const auto file = *dir / (package_stem(settings) + ".download");
  if (auto st = write_new_file(file, bytes); !st) {
    // The guard in install_file does not exist yet, so a failed write has to remove the directory
    // here.
    std::error_code ignored;
    std::filesystem::remove_all(*dir, ignored);
    return base::fail("write installer", st.error());
  }
  return install_file(app, *dir, file, settings);
}

}  // namespace cinevo::updater
