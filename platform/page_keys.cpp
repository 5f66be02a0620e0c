/*
 * Turns key chords, mouse buttons and Ctrl+wheel turns into a PageCommand, and works out the zoom
 * level a command leads to. The lookups give nullopt when the input means no command. Nothing is
 * remembered between calls: zoom_after takes the current level and returns the new one, so holding
 * it is up to the caller.
 */
#include "platform/page_keys.h"

#include <array>
#include <cmath>

namespace cinevo::platform {
namespace {

using C = PageCommand;

struct Binding {
  std::string_view key;
  bool ctrl;
  bool alt;
  // Shift is part of the chord only where it is said; zoom keys ignore it, since "+" needs
  // Shift on many layouts.
  std::optional<bool> shift;
  PageCommand command;
};

// Scanned from the top, first match wins. Names compare exactly, so each keysym a key can produce
// needs its own row, such as KP_0 and KP_Insert.
constexpr std::array bindings{
    Binding{"r", true, false, false, C::reload},
    Binding{"F5", false, false, false, C::reload},
    Binding{"plus", true, false, std::nullopt, C::zoom_in},
    Binding{"equal", true, false, std::nullopt, C::zoom_in},
    Binding{"KP_Add", true, false, std::nullopt, C::zoom_in},
    Binding{"minus", true, false, std::nullopt, C::zoom_out},
    Binding{"underscore", true, false, std::nullopt, C::zoom_out},
    Binding{"KP_Subtract", true, false, std::nullopt, C::zoom_out},
    Binding{"0", true, false, false, C::zoom_reset},
    Binding{"KP_0", true, false, false, C::zoom_reset},
    Binding{"KP_Insert", true, false, false, C::zoom_reset},
    Binding{"Left", false, true, false, C::back},
    Binding{"Right", false, true, false, C::forward},
    Binding{"f", true, false, false, C::find},
    Binding{"p", true, false, false, C::print},
    Binding{"F11", false, false, false, C::fullscreen},
    Binding{"q", true, false, false, C::quit},
    Binding{"w", true, false, false, C::close},
};

// Must stay in ascending order: zoom_after takes the first step past the level from either end.
constexpr std::array zoom_levels{0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25,
                                 1.5, 1.75, 2.0, 2.5, 3.0};

}  // namespace

std::optional<PageCommand> command_for_key(const KeyChord& chord) {
  for (const auto& b : bindings) {
    if (b.key != chord.key || b.ctrl != chord.ctrl || b.alt != chord.alt) continue;
    // An unset shift matches both states: Ctrl+Shift+plus zooms in, but Ctrl+Shift+r finds no
    // command.
    if (b.shift && *b.shift != chord.shift) continue;
    return b.command;
  }
  return std::nullopt;
}

bool page_sees_first(PageCommand command) {
  return command != C::back && command != C::forward;
}

std::optional<PageCommand> command_for_button(unsigned button) {
  if (button == 8) return C::back;
  if (button == 9) return C::forward;
  return std::nullopt;
}

std::optional<PageCommand> command_for_ctrl_wheel(double delta_y) {
  if (delta_y < 0) return C::zoom_in;
  if (delta_y > 0) return C::zoom_out;
  return std::nullopt;
}

double zoom_after(double level, PageCommand command) {
  // Levels kept from elsewhere may lie between the steps (or be no number at all).
  if (!std::isfinite(level) || level <= 0) level = 1.0;
  // Keeps a level a rounding error away from a step from landing on that same step: 0.6695 zooms
  // in to 0.8, not 0.67.
  constexpr double close = 0.001;
  switch (command) {
    case C::zoom_in:
      for (double step : zoom_levels)
        if (step > level + close) return step;
      return zoom_levels.back();
    case C::zoom_out:
      // Walks down from the largest step, so 1.2 goes to 1.1; at 0.3 nothing is smaller and the
      // level stays there.
      for (auto it = zoom_levels.rbegin(); it != zoom_levels.rend(); ++it)
        if (*it < level - close) return *it;
      return zoom_levels.front();
    case C::zoom_reset:
      return 1.0;
    default:
      return level;
  }
}

std::string_view command_name(PageCommand command) {
  switch (command) {
    case C::reload: return "reload";
    case C::zoom_in: return "zoom_in";
    case C::zoom_out: return "zoom_out";
    case C::zoom_reset: return "zoom_reset";
    case C::back: return "back";
    case C::forward: return "forward";
    case C::find: return "find";
    case C::print: return "print";
    case C::fullscreen: return "fullscreen";
    case C::quit: return "quit";
    case C::close: return "close";
  }
  // Reached only by a value outside the enumerators. Without a default case, compilers can warn
  // when a new command has no name.
  return "?";
}

}  // namespace cinevo::platform
