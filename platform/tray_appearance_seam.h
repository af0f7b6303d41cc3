#pragma once

#include "platform/tray_appearance.h"

#include <functional>

namespace sorvani::platform::tray_appearance_seam {

// Replaces what `desktopTheme` reads from the desktop. Tests set it; the program leaves it empty.
inline std::function<DesktopTheme()> desktopThemeOverride;

} // namespace sorvani::platform::tray_appearance_seam
