// Single instance: this copy claims the guard's socket or hands its launch to the running
// copy, and the running copy hands each later launch to the second-instance callback.
#include <glib.h>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {
namespace {

constexpr char instance_socket_name[] = "instance.sock";

std::string current_dir() {
  auto dir = adopt(g_get_current_dir());
  return dir ? dir.get() : "";
}

}  // namespace

Result<std::filesystem::path> GtkApp::runtime_dir() {
  return private_runtime_dir(runtime_base(), context().identifier);
}

Status GtkApp::claim_single_instance(SecondInstanceCallback callback) {
  auto dir = runtime_dir();
  if (!dir) return base::fail("single instance", dir.error());
  instance_socket_ = *dir / instance_socket_name;
  const std::string message = encode_launch({args(), current_dir()});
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
