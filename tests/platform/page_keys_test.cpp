// The window's keys as a table: chords in, commands out.
#include "platform/page_keys.h"

#include <gtest/gtest.h>

namespace cinevo::platform {
namespace {

using C = PageCommand;

// The braces fill KeyChord by position: key, ctrl, alt, shift. Reordering those fields would
// silently change what all three helpers build.
KeyChord ctrl(std::string key, bool shift = false) { return {std::move(key), true, false, shift}; }
KeyChord alt(std::string key) { return {std::move(key), false, true, false}; }
KeyChord plain(std::string key) { return {std::move(key), false, false, false}; }

TEST(PageKeys, ChordsMapToTheirCommands) {
  const struct {
    KeyChord chord;
    // No value means the chord is no command and stays with the page.
    std::optional<PageCommand> command;
  } cases[] = {
      {ctrl("r"), C::reload},
      {plain("F5"), C::reload},
      {ctrl("plus", true), C::zoom_in},  // "+" is Shift+= on many layouts
      {ctrl("equal"), C::zoom_in},
      {ctrl("KP_Add"), C::zoom_in},
      {ctrl("minus"), C::zoom_out},
      {ctrl("KP_Subtract"), C::zoom_out},
      {ctrl("0"), C::zoom_reset},
      {ctrl("KP_0"), C::zoom_reset},
      {alt("Left"), C::back},
      {alt("Right"), C::forward},
      {ctrl("f"), C::find},
      {ctrl("p"), C::print},
      {plain("F11"), C::fullscreen},
      {ctrl("q"), C::quit},
      {ctrl("w"), C::close},
      // Keys the page and the text fields keep.
      {plain("r"), std::nullopt},
      {plain("Left"), std::nullopt},  // caret movement
      {ctrl("Left"), std::nullopt},   // word movement
      {ctrl("c"), std::nullopt},
      {ctrl("v"), std::nullopt},
      {plain("Escape"), std::nullopt},
      {ctrl("r", true), std::nullopt},  // Ctrl+Shift+R is not taken
      {ctrl("q", true), std::nullopt},
      {KeyChord{"r", true, true, false}, std::nullopt},  // Ctrl+Alt+R
      {KeyChord{"F5", true, false, false}, std::nullopt},
      {plain("0"), std::nullopt},
      {plain("plus"), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = command_for_key(c.chord);
    // command_name() is reached only when got holds a value; the other chords print as "none".
    EXPECT_EQ(got, c.command) << c.chord.key << " ctrl " << c.chord.ctrl << " alt " << c.chord.alt
                              << " shift " << c.chord.shift << ": got "
                              << (got ? command_name(*got) : "none");
  }
}

TEST(PageKeys, OnlyBackAndForwardComeBeforeThePage) {
  // Walks the enumerators by number from 0 up to close, so a command placed after close would go
  // unchecked.
  for (int i = 0; i <= static_cast<int>(C::close); ++i) {
    const auto c = static_cast<PageCommand>(i);
    EXPECT_EQ(page_sees_first(c), c != C::back && c != C::forward) << command_name(c);
  }
}

TEST(PageKeys, MouseButtonsAndTheWheel) {
  EXPECT_EQ(command_for_button(8), C::back);
  EXPECT_EQ(command_for_button(9), C::forward);
  for (unsigned b : {1U, 2U, 3U, 4U, 5U, 10U}) EXPECT_EQ(command_for_button(b), std::nullopt) << b;
  // The sign alone picks the direction: -1 zooms in, and 0.5 zooms out although it is less than 1.
  // Zero has no direction and gives no command.
  EXPECT_EQ(command_for_ctrl_wheel(-1), C::zoom_in);
  EXPECT_EQ(command_for_ctrl_wheel(0.5), C::zoom_out);
  EXPECT_EQ(command_for_ctrl_wheel(0), std::nullopt);
}

TEST(PageKeys, ZoomStepsThroughTheLevelsAndStopsAtTheEnds) {
  // A start between two levels goes to the neighbour on that side: 1.2 gives 1.25 in and 1.1 out.
  // A start above the top lands on the top, so 9.0 out gives 3.0. Zero and negative starts count
  // as 1.0: 0.0 in gives 1.1, -2 out gives 0.9. A command that is no zoom leaves the factor alone.
  const struct {
    double from;
    PageCommand command;
    double to;
  } cases[] = {
      {1.0, C::zoom_in, 1.1},    {1.1, C::zoom_in, 1.25},  {2.5, C::zoom_in, 3.0},
      {3.0, C::zoom_in, 3.0},    {1.0, C::zoom_out, 0.9},  {0.5, C::zoom_out, 0.3},
      {0.3, C::zoom_out, 0.3},   {2.0, C::zoom_reset, 1.0}, {1.2, C::zoom_in, 1.25},
      {1.2, C::zoom_out, 1.1},   {9.0, C::zoom_out, 3.0},  {0.0, C::zoom_in, 1.1},
      {-2, C::zoom_out, 0.9},    {1.5, C::reload, 1.5},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(zoom_after(c.from, c.command), c.to)
        << c.from << " " << command_name(c.command);
}

}  // namespace
}  // namespace cinevo::platform
