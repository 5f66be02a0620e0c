// Threads and time as the platform offers them: detached named threads, sleep, waits and the
// wall clock.
#include <pthread.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {

Status GtkApp::spawn(std::optional<std::string> name, std::function<void()> body) {
  try {
    std::thread thread([name = std::move(name), body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name->substr(0, 15).c_str());
      body();
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return base::fail("spawn", e.what());
  }
  return {};
}

void GtkApp::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool GtkApp::wait_for(base::OneShot<bool>& done, std::chrono::milliseconds timeout) {
  return done.wait_for(timeout).has_value();
}

std::chrono::system_clock::time_point GtkApp::now() { return std::chrono::system_clock::now(); }

int GtkApp::process_id() { return static_cast<int>(::getpid()); }

}  // namespace cinevo::platform::gtk
