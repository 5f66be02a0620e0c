#include "platform/frame_zones.h"

namespace cinevo::platform {

FrameZone frame_zone(const FrameGeometry& frame, double width, double height, double x, double y,
                     bool resizable) {
  if (resizable && frame.resize_margin > 0) {
    const double m = frame.resize_margin;
    const bool left = x < m, right = x >= width - m;
    const bool top = y < m, bottom = y >= height - m;
    if (top && left) return FrameZone::north_west;
    if (top && right) return FrameZone::north_east;
    if (bottom && left) return FrameZone::south_west;
    if (bottom && right) return FrameZone::south_east;
    if (top) return FrameZone::north;
    if (bottom) return FrameZone::south;
    if (left) return FrameZone::west;
    if (right) return FrameZone::east;
  }
  if (y >= 0 && y < frame.bar_height && x >= 0 && x < width - frame.bar_buttons_width)
    return FrameZone::caption;
  return FrameZone::client;
}

}  // namespace cinevo::platform
