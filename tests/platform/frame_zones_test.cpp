/*
 * Checks the function that maps a point of a window to a zone: caption, an edge or corner, or
 * client. One table probes points on both sides of the boundaries of a 1280 x 800 window, for
 * resizable and fixed-size windows alike. Two smaller tests cover a geometry without a bar and a
 * window narrower than its buttons. The tests share only a constant geometry, so their order does
 * not matter.
 */
#include "platform/frame_zones.h"

#include <gtest/gtest.h>

namespace cinevo::platform {
namespace {

// An edge is 6 units deep and half-open: x = 5 still counts as west, x = 6 does not. The bar's
// band likewise ends just before y = 28.
constexpr FrameGeometry kBar{.bar_height = 28, .bar_buttons_width = 184, .resize_margin = 6};

struct Case {
  const char* what;
  double x, y;
  bool resizable;
  FrameZone zone;
};

// A 1280 x 800 window: the buttons take x >= 1096 of the bar's band.
TEST(FrameZones, MapsEachPointOfAWindowToItsZone) {
  const Case cases[] = {
      {"the page below the bar", 640, 400, true, FrameZone::client},
      {"the bar's filler", 640, 14, true, FrameZone::caption},
      {"the bar's last row", 640, 27.9, true, FrameZone::caption},
      {"just below the bar", 640, 28, true, FrameZone::client},
      {"the last filler pixel before the buttons", 1095.5, 14, true, FrameZone::caption},
      {"the first button", 1096, 14, true, FrameZone::client},
      {"the close button", 1270, 14, false, FrameZone::client},
      {"the top edge wins over the bar", 640, 2, true, FrameZone::north},
      {"the top edge above the buttons", 1200, 2, true, FrameZone::north},
      {"the bottom edge", 640, 797, true, FrameZone::south},
      {"the left edge inside the bar", 3, 14, true, FrameZone::west},
      {"the right edge inside the buttons", 1277, 14, true, FrameZone::east},
      {"the left edge below the bar", 0, 400, true, FrameZone::west},
      {"the top-left corner", 1, 1, true, FrameZone::north_west},
      {"the top-right corner", 1279, 0, true, FrameZone::north_east},
      {"the bottom-left corner", 5, 799, true, FrameZone::south_west},
      {"the bottom-right corner", 1279, 799, true, FrameZone::south_east},
      {"6 px in is no longer an edge", 6, 400, true, FrameZone::client},
      {"a fixed-size window's top edge is the bar", 640, 2, false, FrameZone::caption},
      {"a fixed-size window's corner is the bar", 1, 1, false, FrameZone::caption},
      {"a fixed-size window's bottom edge is the page", 640, 799, false, FrameZone::client},
      {"above the window", 640, -1, false, FrameZone::client},
  };
  // A mismatch does not stop the loop, so the remaining rows still run; the streamed text names
  // the row that failed.
  for (const auto& c : cases)
    EXPECT_EQ(frame_zone(kBar, 1280, 800, c.x, c.y, c.resizable), c.zone) << c.what;
}

TEST(FrameZones, AWindowWithoutABarHasNoCaptionAndNoEdges) {
  const FrameGeometry none{};
  for (auto [x, y] : {std::pair{0.0, 0.0}, {640.0, 14.0}, {1279.0, 799.0}})
    EXPECT_EQ(frame_zone(none, 1280, 800, x, y, true), FrameZone::client) << x << "," << y;
}

// The buttons would start at 150 - 184 = -34, left of the window, so x = 75 falls among them. The
// point is also clear of the 6-unit edges, hence client for both kinds of window.
TEST(FrameZones, AWindowNarrowerThanTheButtonsHasNoCaption) {
  EXPECT_EQ(frame_zone(kBar, 150, 400, 75, 14, false), FrameZone::client);
  EXPECT_EQ(frame_zone(kBar, 150, 400, 75, 14, true), FrameZone::client);
}

}  // namespace
}  // namespace cinevo::platform
