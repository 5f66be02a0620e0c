// Single instance: this copy claims the guard's socket or hands its launch to the running
// copy, and the running copy hands each later launch to the second-instance callback.
#include <glib.h>

#include <iostream>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

std::string current_dir() {
  auto dir = adopt(g_get_current_dir());
  return dir ? dir.get() : "";
}

}  // namespace

Status GtkApp::claim_single_instance(SecondInstanceHook callback) {
  const auto bases = runtime_bases();
  std::vector<std::string> passed_over;
  auto dir = choose_runtime_dir(bases, context().identifier, passed_over);
  if (!dir) return base::fail("single instance", dir.error());
  // A folder refused is said, and the program starts with the next one.
  for (const auto& reason : passed_over)
    std::cerr << "single instance: " << reason << "; using " << dir->native() << '\n';
  instance_socket_ = *dir / instance_socket_name;
  const std::string message = encode_launch({args(), current_dir()});
  // A copy started while a better folder was unusable listens in a later one (the engine, for
  // one, makes a missing $XDG_RUNTIME_DIR for its own use): it is the running copy as well.
  for (std::size_t i = passed_over.size() + 1; i < bases.size(); ++i) {
    auto later = private_runtime_dir(bases[i], context().identifier, false);
    if (!later) continue;
    if (auto delivered = deliver_launch(*later / instance_socket_name, message);
        delivered && *delivered) {
      exit_process(0);
      return {};
    }
  }
  auto claim = claim_instance(instance_socket_, message);
  if (!claim) return base::fail("single instance", claim.error());
  if (!claim->primary) {
    // Another copy runs and now has our arguments: this launch ends before any window.
    exit_process(0);
    return {};
  }
  instance_claim_ = *claim;
  on_second_instance_ = std::move(callback);
  start_instance_watch();
  return {};
}

void GtkApp::start_instance_watch() {
  instance_watch_ = std::make_unique<InstanceWatch>(
      instance_claim_.listen_fd, [this](const std::string& message) { launch_received(message); });
}

void GtkApp::stop_instance_watch() { instance_watch_.reset(); }

void GtkApp::launch_received(const std::string& message) {
  auto launch = decode_launch(message);
  if (!launch || !on_second_instance_) return;
  on_second_instance_(std::static_pointer_cast<App>(shared_from_this()), std::move(launch->args),
                      std::move(launch->cwd));
}

}  // namespace cinevo::platform::gtk
