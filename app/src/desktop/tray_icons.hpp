// The tray's two icons as built into the program: 44 x 44 RGBA PNG images
// drawn as template images (one colour, shape in the alpha channel); the
// badge icon is the normal one with a dot in its upper right corner.
#pragma once

#include <span>

#include "tray_model.hpp"

namespace desktop {

// The PNG bytes of that variant.
std::span<const unsigned char> tray_icon_png(tray::TrayIcon icon);

}  // namespace desktop
