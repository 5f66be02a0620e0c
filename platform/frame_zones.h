// Where a point of an undecorated window falls: on an edge that resizes it, on the caption that
// moves it, or on the page. The program gives the geometry (its page draws the bar), every
// backend asks the same question: GTK maps the answer to its window edges, Win32 to its
// hit-test codes.
#pragma once

namespace cinevo::platform {

// The caption is the bar's band at the top, less the buttons at its right end, which belong to
// the page. All zero: no caption and no resize edges (a window the program draws no bar for).
struct FrameGeometry {
  double bar_height = 0;
  double bar_buttons_width = 0;
  double resize_margin = 0;  // how close to an edge a press starts a resize

  bool operator==(const FrameGeometry&) const = default;
};

enum class FrameZone {
  client,
  caption,
  north,
  south,
  east,
  west,
  north_west,
  north_east,
  south_west,
  south_east,
};

// The zone of point (x, y), in the window's own coordinates, of a window `width` by `height`.
// Edges win over the caption so that the top edge still resizes; `resizable` false (or a
// maximised window, which the caller folds in) leaves only the caption and the page.
FrameZone frame_zone(const FrameGeometry& frame, double width, double height, double x, double y,
                     bool resizable);

}  // namespace cinevo::platform
