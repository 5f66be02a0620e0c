// The update flow: the daily background check, the check the tray menu starts, what each
// outcome tells the user and the listeners, and the install of a newer version.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace cinevo::tray {

// Starts the "updater" thread: a background check kFirstCheckDelay after the main window has
// finished loading its first page (waiting for that page kFirstPageWait at most), then one
// 86400 s after each finished check, for the life of the application.
void start_update_checker(const std::shared_ptr<platform::App>& app);

// The longest the first background check waits for the main window's first page.
inline constexpr std::chrono::milliseconds kFirstPageWait{10000};
// How long after that the first check starts, while the hosted application loads.
inline constexpr std::chrono::milliseconds kFirstCheckDelay{3000};

// The main window has finished loading its first page; the page-load handler says so.
void note_first_page_loaded(platform::App& app);

// Starts an interactive check on a task of its own and returns at once.
void check_for_updates_now(const std::shared_ptr<platform::App>& app);

// One run of the flow. Interactive runs show a message box for every outcome; background
// runs only report on standard error and through "updater:status".
void check_for_updates(const std::shared_ptr<platform::App>& app, bool interactive);

// Emits "updater:status" with {"detail": detail or null, "status": status}.
void emit_updater_status(platform::App& app, const std::string& status,
                         const std::optional<std::string>& detail);

// Shows an information box on the event-loop thread without waiting for it.
void show_updater_message(platform::App& app, const std::string& title, const std::string& text);

// Runs that found an update and wait for another run's install to end (for tests).
int runs_waiting_to_install(platform::App& app);

}  // namespace cinevo::tray
