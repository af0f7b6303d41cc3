/*
 * Builds the list of rectangles offered as windows when one screen is captured. The top-level
 * windows are walked once, front to back: hidden ones and unsuitable types are dropped, then our
 * own windows and foreign ones pass different filters. What remains is cut to the monitor.
 * Geometry stays in device pixels until the last step makes it logical and relative to the screen.
 */
#include "platform/windows_platform.h"

#include "platform/native_monitor.h"
#include "platform/x11/x11_windows.h"

#include <QScreen>
#include <QThread>
#include <QWidget>

#include <algorithm>

namespace sorvani::platform {
namespace {

// OfferOwnOnly drops a foreign window, while one of ours still goes on to ownWindowOffered.
enum class TypeRule { Offer, OfferOwnOnly, Skip };

struct TypeAtoms {
    std::vector<xcb_atom_t> offered; // application windows
    std::vector<xcb_atom_t> ownOnly; // tool windows: ours may be pinned images
    std::vector<xcb_atom_t> skipped; // desktop, panels, menus, tooltips, notifications …
};

TypeAtoms typeAtoms(xcb_connection_t* connection) {
    TypeAtoms result;
    result.offered =
        x11::atoms(connection, {"_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG"});
    result.ownOnly =
        x11::atoms(connection, {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR"});
    result.skipped = x11::atoms(
        connection, {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK",
                     "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_SPLASH",
                     "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
                     "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
                     "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND"});
    return result;
}

bool contains(const std::vector<xcb_atom_t>& list, xcb_atom_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The first type the window names that we know decides; a window without one is normal.
TypeRule ruleFor(const TypeAtoms& atoms, const std::vector<xcb_atom_t>& types) {
    // The window's own order counts: one that names UTILITY before NORMAL yields OfferOwnOnly.
    for (const xcb_atom_t type : types) {
        if (contains(atoms.offered, type))
            return TypeRule::Offer;
        if (contains(atoms.ownOnly, type))
            return TypeRule::OfferOwnOnly;
        if (contains(atoms.skipped, type))
            return TypeRule::Skip;
    }
    return TypeRule::Offer;
}

// Of our own windows only pinned-image content may be picked.
bool ownWindowOffered(xcb_window_t window) {
    // find gives null for a native window that belongs to no QWidget, so such a window of ours is
    // not offered.
    const QWidget* widget = QWidget::find(WId(window));
    return widget && widget->property("sorvaniPinContentWindow").toBool() &&
           !widget->property("sorvaniControlWindow").toBool() &&
           !widget->property("sorvaniCaptureExcluded").toBool();
}

} // namespace

std::vector<QRect> windowCandidatesForScreen(QScreen* screen) {
    using detail::roundHalfAway;
    std::vector<QRect> result;
    if (!screen || QThread::currentThread() != screen->thread())
        return result;
    xcb_connection_t* connection = x11::connection();
    if (!connection)
        return result;
    const std::optional<QRect> monitor = detail::nativeMonitorOf(screen);
    const double ratio = screen->devicePixelRatio();
    // The negated comparison also refuses a NaN ratio, which would otherwise reach the divisions
    // below.
    if (!monitor || !(ratio > 0))
        return result;
    const xcb_window_t root = x11::rootWindow();
    const auto windows = x11::topLevelsFrontToBack(connection, root);
    if (!windows)
        return result;

    const TypeAtoms atoms = typeAtoms(connection);
    const xcb_atom_t hidden = x11::atom(connection, "_NET_WM_STATE_HIDDEN");
    for (const x11::WindowInfo& info : x11::windowInfos(connection, root, *windows)) {
        if (!info.exists || !info.viewable || info.iconic || contains(info.states, hidden))
            continue;
        const bool own = x11::ownedByConnection(connection, info.window);
        const TypeRule rule = ruleFor(atoms, info.types);
        // Tested before ownership, so a menu or tooltip of ours is dropped as well.
        if (rule == TypeRule::Skip)
            continue;
        if (own) {
            if (!ownWindowOffered(info.window))
                continue;
        } else if (rule == TypeRule::OfferOwnOnly || info.overrideRedirect ||
                   info.captureExcluded) {
            // Popups of other programs go around the window manager; marked windows asked
            // to stay out of captures.
            continue;
        }
        // A window without known frame margins keeps its bare geometry.
        const QRect bounds = info.geometry.marginsAdded(info.frame.value_or(QMargins()));
        const QRect visible = bounds.intersected(*monitor);
        if (visible.isEmpty())
            continue;
        // Device pixels relative to the monitor, exclusive right and bottom, to logical ones.
        const long long left = roundHalfAway((visible.left() - monitor->left()) / ratio);
        // right() is the last column inside, hence the + 1. At ratio 1.5 device columns 100 to 399
        // give the edges 67 (66.67) and 267 (266.67); a neighbour starting at 400 also starts at
        // 267, so touching windows still touch.
        const long long right = roundHalfAway((visible.right() + 1 - monitor->left()) / ratio);
        const long long top = roundHalfAway((visible.top() - monitor->top()) / ratio);
        const long long bottom = roundHalfAway((visible.bottom() + 1 - monitor->top()) / ratio);
        // Rounding can swallow a thin strip: at ratio 3 a single column at offset 0 spans 0 to
        // 0.33, and both edges round to 0.
        if (left >= right || top >= bottom)
            continue;
        // This QRect constructor takes the last column and row inside, so the exclusive edges step
        // back by one.
        result.push_back(
            QRect(QPoint(int(left), int(top)), QPoint(int(right - 1), int(bottom - 1))));
    }
    return result;
}

} // namespace sorvani::platform
