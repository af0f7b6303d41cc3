#pragma once

// The link between a Qt screen and the monitor the X server knows, shared by screen capture and
// the window candidate list.

#include <QRect>
#include <QString>

#include <cmath>
#include <optional>

class QScreen;

namespace sorvani::platform::detail {

/// x rounded half away from zero, the rounding of every logical-to-device conversion.
inline long long roundHalfAway(double value) {
    return static_cast<long long>(value < 0 ? value - 0.5 : value + 0.5);
}

/// The RandR monitor (device pixels of the root) that shows `screen`: the monitor of the same
/// name, else the one whose size and position match the screen's. nullopt with
/// "Read the Qt screen's native monitor: …" in `error`.
std::optional<QRect> nativeMonitorOf(QScreen* screen, QString* error = nullptr);

/// The screen's logical size at `ratio` and the monitor's device size agree within one pixel.
bool monitorMatchesScreen(const QRect& logicalGeometry, double ratio, const QRect& monitor);

} // namespace sorvani::platform::detail
