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
  std::string name;  // "opener", "autostart", "updater", "notification"
  // Checked while the application is built; an error fails the build.
  std::function<Status(const AppContext&)> validate;
};

// Called in the running copy, on the event-loop thread, with the other launch's arguments and
// working directory.
using SecondInstanceHook = std::function<void(const std::shared_ptr<App>&,
                                              std::vector<std::string> args, std::string cwd)>;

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
  // Makes this program a single running copy for its identifier: a later launch hands its
  // arguments to `on_second_launch` (which may be empty) in this copy and ends.
  Builder& single_instance(SecondInstanceHook on_second_launch) {
    single_instance_ = std::move(on_second_launch);
    single_instance_asked_ = true;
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
  bool single_instance_asked() const { return single_instance_asked_; }

  // Checks the plug-ins in registration order (a validate's error fails the build with it),
  // then creates the application and its event loop. With single_instance: when another copy
  // for the same identifier runs, it hears this launch and this build does not return (the
  // process ends with 0).
  virtual Result<std::shared_ptr<App>> build(AppContext context) = 0;
  // Runs the loop of the application this builder made on the calling thread until an exit goes
  // through; returns the exit code (101 for an application it did not make).
  // The setup hook runs once when the loop is ready, before ready; its error is written to
  // stderr and ends the run with 101.
  virtual int run(const std::shared_ptr<App>& app, RunEventHandler handler) = 0;

 protected:
  std::vector<Plugin> plugins_;
  SecondInstanceHook single_instance_;
  bool single_instance_asked_ = false;
  PageLoadHook page_load_;
  SetupHook setup_;
  WindowEventHandler window_event_;
};

// The linked backend's builder.
std::unique_ptr<Builder> create_builder(std::vector<std::string> args);

// The process's command line, the program path first.
std::vector<std::string> process_args();

}  // namespace cinevo::platform
