#pragma once

// Whether the window manager offers to close one of our windows (title-bar button, Alt+F4,
// window menu).

class QString;
class QWidget;

namespace sorvani::platform {

/// Adds or removes the close function in the window's Motif hints. Qt rewrites those hints
/// when it shows a window or changes its flags, so callers apply this again after each show.
/// False with an error off X11 or for a window that is not created yet.
bool setWindowCloseOffered(QWidget* window, bool offered, QString* error = nullptr);

} // namespace sorvani::platform
