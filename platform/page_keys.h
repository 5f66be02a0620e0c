// The desktop's usual keys of a browser window, as a table: which chord (or mouse button, or
// Ctrl with the wheel) means which command. A backend turns its toolkit's events into chords,
// asks here, and carries out the command; the page sees each key first where the engine lets
// it, so a page that handles a key keeps it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cinevo::platform {

enum class PageCommand {
  reload,
  zoom_in,
  zoom_out,
  zoom_reset,
  back,
  forward,
  find,
  print,
  fullscreen,
  quit,   // as the tray's Quit
  close,  // as the window's close button
};

// A key with its modifiers. `key` is the key's name as X11 keysyms spell it ("r", "F5",
// "plus", "KP_Add", "Left"); letters in lower case.
struct KeyChord {
  std::string key;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

std::optional<PageCommand> command_for_key(const KeyChord& chord);
// Whether the page gets the key before the window does. Back and forward (Alt+arrows) are the
// window's first: engines count an arrow key as used by the page when it only might scroll.
bool page_sees_first(PageCommand command);
// Mouse buttons as X11 numbers them: 8 is back, 9 is forward.
std::optional<PageCommand> command_for_button(unsigned button);
// The wheel turned with Ctrl held: up zooms in. `delta_y` < 0 is up; 0 is no command.
std::optional<PageCommand> command_for_ctrl_wheel(double delta_y);

// The zoom level after a zoom command, stepping through the levels browsers offer
// (30 % to 300 %); other commands leave it.
double zoom_after(double level, PageCommand command);

// The name a command is known by in logs and tests ("zoom_in").
std::string_view command_name(PageCommand command);

}  // namespace cinevo::platform
