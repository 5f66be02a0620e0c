#include "tray/updater/flow.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/completion.h"
#include "tray/state/settings.h"
#include "tray/tray.h"
#include "tray/updater/updater.h"

namespace cinevo::tray {
namespace {

constexpr auto kCheckInterval = std::chrono::seconds(86400);
constexpr const char* kDash = " \u2014 ";

// Checks and their dialogs are independent, but only one run downloads and installs at a
// time: two installers at once would fight, and one run's failure would clear QuitFlag while
// the other is installing.
struct InstallGate {
  std::mutex lock;
  std::condition_variable changed;
  bool busy = false;
  bool handed_over = false;  // an install succeeded; the process is on its way out
  int waiting = 0;
};

// Set once the main window has finished loading its first page.
struct FirstPage {
  base::OneShot<bool> loaded;
};

// One write per line, so lines of runs on different threads never interleave.
void report(const std::string& line) {
  const std::string text = "[updater] " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string app_name(const platform::App& app) {
  if (auto state = app.state<TrayBaseState>()) return state->app_name;
  return app.context().package.name;
}

updater::UpdaterOptions updater_options(const platform::App& app) {
  // A maker's or a test's options, when managed; the defaults otherwise.
  if (auto options = app.state<updater::UpdaterOptions>()) return *options;
  return {};
}

// Takes the gate, waiting for another run's install to end. False when an install has
// already gone through, so there is nothing left to do.
bool enter_install(InstallGate& gate) {
  std::unique_lock lock(gate.lock);
  ++gate.waiting;
  gate.changed.notify_all();
  gate.changed.wait(lock, [&] { return !gate.busy; });
  --gate.waiting;
  if (gate.handed_over) return false;
  gate.busy = true;
  return true;
}

void leave_install(InstallGate& gate, bool installed) {
  {
    std::lock_guard lock(gate.lock);
    gate.busy = false;
    gate.handed_over = gate.handed_over || installed;
  }
  gate.changed.notify_all();
}

}  // namespace

void emit_updater_status(platform::App& app, const std::string& status,
                         const std::optional<std::string>& detail) {
  platform::Json payload = platform::Json::object();
  payload["detail"] = detail ? platform::Json(*detail) : platform::Json(nullptr);
  payload["status"] = status;
  (void)app.emit("updater:status", payload);
}

void show_updater_message(platform::App& app, const std::string& title, const std::string& text) {
  auto show = [&app, title, text] { app.message_box(title, text); };
  if (app.on_main_thread()) return show();
  std::weak_ptr<platform::App> weak = app.shared_from_this();
  (void)app.post([weak, title, text] {
    if (auto app = weak.lock()) app->message_box(title, text);
  });
}

int runs_waiting_to_install(platform::App& app) {
  auto gate = app.state_or_create<InstallGate>();
  std::lock_guard lock(gate->lock);
  return gate->waiting;
}

void check_for_updates(const std::shared_ptr<platform::App>& app, bool interactive) {
  const std::string name = app_name(*app);
  const std::string check_title = name + kDash + "Check for Updates";

  std::string current;
  base::Result<std::optional<updater::AvailableUpdate>> checked;
  {
    // The updater object lives for this check only.
    auto obtained = updater::obtain_updater(*app, updater_options(*app));
    if (!obtained) {
      const std::string& e = obtained.error();
      report("unavailable: " + e);
      if (interactive)
        show_updater_message(*app, check_title, "Could not check for updates.\n\n" + e);
      emit_updater_status(*app, "error", e);
      return;
    }
    if (interactive) emit_updater_status(*app, "checking", std::nullopt);
    current = obtained->current_version().text();
    checked = obtained->check();
  }
  if (!checked) {
    const std::string& e = checked.error();
    report("check failed: " + e);
    if (interactive)
      show_updater_message(*app, check_title, "Could not check for updates.\n\n" + e);
    emit_updater_status(*app, "error", e);
    return;
  }
  if (!*checked) {
    if (interactive)
      show_updater_message(*app, name + kDash + "Up to Date",
                           "You're running the latest version (" + current + ").");
    emit_updater_status(*app, "uptodate", current);
    return;
  }

  const updater::AvailableUpdate& update = **checked;
  report("found " + current + " -> " + update.version + ", downloading\u2026");
  if (interactive)
    show_updater_message(*app, name + kDash + "Update Available",
                         "Version " + update.version + " is available (you have " + current +
                             ").\n\nDownloading and installing\u2026");
  else
    emit_updater_status(*app, "available", update.version);

  auto gate = app->state_or_create<InstallGate>();
  if (!enter_install(*gate)) return;
  set_quitting(*app, true);
  run_before_quit_hook(*app, /*consume=*/false);
  auto installed = updater::install_update(*app, update, {}, {});
  if (!installed) {
    set_quitting(*app, false);
    leave_install(*gate, false);
    const std::string& e = installed.error();
    report("install failed: " + e);
    if (interactive)
      show_updater_message(*app, name + kDash + "Update Failed",
                           "Could not install the update.\n\n" + e);
    emit_updater_status(*app, "error", e);
    return;
  }
  leave_install(*gate, true);
  app->restart();
}

void check_for_updates_now(const std::shared_ptr<platform::App>& app) {
  std::shared_ptr<platform::App> clone = app;
  (void)app->spawn(std::nullopt, [clone] { check_for_updates(clone, /*interactive=*/true); });
}

void note_first_page_loaded(platform::App& app) {
  app.state_or_create<FirstPage>()->loaded.send(true);
}

void start_update_checker(const std::shared_ptr<platform::App>& app) {
  // Each cycle takes its own handle and lets it go after its sleep; the loop ends once the
  // application is gone.
  std::weak_ptr<platform::App> weak = app;
  (void)app->spawn("updater", [weak] {
    // The check loads the network and signature libraries and starts network work of its
    // own; once the window shows its first page and the hosted application has had a moment
    // to load, that no longer competes with what the user waits for.
    if (auto clone = weak.lock()) {
      (void)clone->wait_for(clone->state_or_create<FirstPage>()->loaded, kFirstPageWait);
      clone->sleep(kFirstCheckDelay);
    }
    for (;;) {
      auto clone = weak.lock();
      if (!clone) return;
      check_for_updates(clone, /*interactive=*/false);
      clone->sleep(kCheckInterval);
    }
  });
}

}  // namespace cinevo::tray
