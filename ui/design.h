#pragma once

// Drawing helpers every window of the program shares, so they all have one look.

namespace sorvani::ui {

/// The font rule put into style sheets.
inline constexpr const char* interfaceFamilyStyle = "font-family:'Microsoft YaHei UI';";

} // namespace sorvani::ui
