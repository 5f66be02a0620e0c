// The names of the program's threads, and its process id.
#include <pthread.h>
#include <unistd.h>


#include "platform/gtk/backend.h"

namespace cinevo::platform::gtk {

std::function<void(const std::string& name)> GtkApp::thread_namer() const {
  return [](const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  };
}

int GtkApp::process_id() { return static_cast<int>(::getpid()); }

}  // namespace cinevo::platform::gtk
