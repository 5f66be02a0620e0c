// Assembling and running the application, and the linked backend's builder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/app.h"
#include "platform/context.h"

namespace cinevo::platform {

using base::Result;
using base::Status;

// A capability the program asks the backend for while the application is built.
struct Plugin {
  std::string name;  // "opener", "single-instance", "autostart", "updater", "notification"
  // single-instance: called in the running copy with the other launch's arguments and cwd.
  std::function<void(const std::shared_ptr<App>&, std::vector<std::string>, std::string)>
      on_second_instance;
  // Checked while the application is built; an error fails the build.
  std::function<Status(const AppContext&)> validate;
};

// Assembles and runs the application; used on the thread that will run the event loop.
class Builder {
 public:
  Builder() = default;
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  virtual ~Builder() = default;

  Builder& plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
  }
  Builder& on_page_load(PageLoadHook hook) {
    page_load_ = std::move(hook);
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& on_window_event(WindowEventHandler handler) {
    window_event_ = std::move(handler);
    return *this;
  }

  const std::vector<Plugin>& plugins() const { return plugins_; }

  // Creates the event loop and initialises the plug-ins in registration order; a plug-in's
  // error (or its validate's) fails the build with it. single-instance: when another copy for
  // the same identifier runs, it hears this launch and this build does not return (the
  // process ends with 0).
  virtual Result<std::shared_ptr<App>> build(AppContext context) = 0;
  // Runs the loop on the calling thread until an exit goes through; returns the exit code.
  // The setup hook runs once when the loop is ready, before ready; its error is written to
  // stderr and ends the run with 101.
  virtual int run(const std::shared_ptr<App>& app, RunEventHandler handler) = 0;

 protected:
  std::vector<Plugin> plugins_;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
};

// The linked backend's builder.
std::unique_ptr<Builder> create_builder(std::vector<std::string> args);

// The process's command line, the program path first.
std::vector<std::string> process_args();

}  // namespace cinevo::platform
