// What the parts of the tray icon share: the item's object on the bus, its interface and the
// path its exported menu lives at (tray_sni_gtk.cpp, tray_menu_gtk.cpp, tray_gtk.cpp).
#pragma once

namespace cinevo::platform::gtk {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

}  // namespace cinevo::platform::gtk
