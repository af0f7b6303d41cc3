#pragma once

// A tray appearance that counts how often its hook reports a change.

#include "platform/tray_appearance.h"

namespace sorvani::testing {

struct Listener {
    platform::TrayAppearance appearance;
    int changes = 0;
    Listener() {
        appearance.onChanged = [this] { ++changes; };
    }
};

} // namespace sorvani::testing
