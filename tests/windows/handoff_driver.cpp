// Runs the update component's installer hand-off as the program does on Windows: the Win32
// backend's application, its event loop, and a worker thread that hands a verified package to
// the installer, after which the process ends. Used by the Wine tests with real installers.
// Usage: handoff_driver <package file> <new version> <basicUi|quiet|passive> [-- program args]
// The program args stand for the running program's own arguments, passed on to the installer.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tray/updater/installer.h"

namespace up = cinevo::updater;

int main() {
  const std::vector<std::string> args = cinevo::platform::process_args();
  if (args.size() < 4) {
    std::fprintf(stderr, "usage: handoff_driver <package> <version> <mode> [-- args]\n");
    return 2;
  }
  const auto mode = up::parse_install_mode(args[3]);
  if (!mode) {
    std::fprintf(stderr, "unknown install mode %s\n", args[3].c_str());
    return 2;
  }
  std::ifstream in(std::filesystem::path(reinterpret_cast<const char8_t*>(args[1].c_str())),
                   std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (bytes.empty()) {
    std::fprintf(stderr, "cannot read %s\n", args[1].c_str());
    return 2;
  }
  up::InstallSettings settings = up::default_install_settings();
  settings.app_name = "Cinevo";
  settings.version = args[2];
  settings.mode = *mode;
  settings.target = "windows";
  for (std::size_t i = 4; i < args.size(); ++i)
    if (i > 4 || args[i] != "--") settings.current_args.push_back(args[i]);

  cinevo::platform::AppContext context;
  context.product_name = "Cinevo handoff test";
  context.identifier = "org.cinevo.handoff-test";
  context.package.name = "handoff_driver";
  context.package.version = "0.0.0";
  auto builder = cinevo::platform::create_builder(args);
  builder->setup([bytes, settings](const std::shared_ptr<cinevo::platform::App>& app)
                     -> cinevo::base::Status {
    // As the update flow does: off the event-loop thread, which the clean-up calls back into.
    return app->spawn("updater", [app, bytes, settings] {
      auto st = up::install(*app, bytes, settings);
      std::fprintf(stderr, "[updater] install failed: %s\n",
                   st ? "the process did not end" : st.error().c_str());
      std::fflush(stderr);
      (void)app->exit(1);
    });
  });
  auto app = builder->build(std::move(context));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().c_str());
    return 101;
  }
  return builder->run(*app, {});
}
