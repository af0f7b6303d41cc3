/*
 * Switches one function bit in a window's _MOTIF_WM_HINTS property. It reads the five words of the
 * property, turns the functions word into an explicit list of what is allowed, and writes all five
 * back. The read comes first so that decorations, input mode and status survive the change.
 */
#include "platform/window_close_function.h"

#include "platform/application_thread.h"
#include "platform/x11/x11.h"

#include <QWidget>
#include <QWindow>

#include <array>
#include <cstring>

namespace sorvani::platform {

namespace {

// The Motif window manager hints: flags, functions, decorations, input mode, status.
constexpr std::uint32_t kHintsFunctions = 1u << 0;
constexpr std::uint32_t kFunctionAll = 1u << 0;
constexpr std::uint32_t kFunctionResize = 1u << 1;
constexpr std::uint32_t kFunctionMove = 1u << 2;
constexpr std::uint32_t kFunctionMinimize = 1u << 3;
constexpr std::uint32_t kFunctionMaximize = 1u << 4;
constexpr std::uint32_t kFunctionClose = 1u << 5;

} // namespace

bool setWindowCloseOffered(QWidget* window, bool offered, QString* error) {
    if (!x11::requireAvailable(error))
        return false;
    // Checked before winId() below, which would otherwise create a native window for a widget that
    // has none.
    if (!window || !window->isWindow() || !window->testAttribute(Qt::WA_WState_Created) ||
        !window->windowHandle() || !onApplicationThread()) {
        if (error)
            *error = QStringLiteral("Window functions need a created top-level window.");
        return false;
    }
    xcb_connection_t* connection = x11::connection();
    const xcb_window_t id = xcb_window_t(window->winId());
    const xcb_atom_t hintsAtom = x11::atom(connection, "_MOTIF_WM_HINTS");
    std::array<std::uint32_t, 5> hints{};
    const auto current = x11::readProperty(connection, id, hintsAtom, hintsAtom, 64, error);
    if (!current)
        return false;
    // A missing, shorter or differently sized property leaves the hints all zero, which counts as
    // no restriction below.
    if (current->exists && current->format == 32 && current->value.size() >= int(sizeof(hints)))
        std::memcpy(hints.data(), current->value.constData(), sizeof(hints));
    std::uint32_t functions = hints[1];
    // Without the functions flag nothing is restricted, so the set starts full. With All set, the
    // bits are inverted within 0x3E, the five function bits: 0x21, all but close, becomes 0x1E.
    if (!(hints[0] & kHintsFunctions) || (functions & kFunctionAll)) {
        // "All" lists what is taken away; spell the set out so close can be left out of it.
        functions = (functions & kFunctionAll) ? (~functions & 0x3Eu)
                                               : kFunctionResize | kFunctionMove |
                                                     kFunctionMinimize | kFunctionMaximize |
                                                     kFunctionClose;
    }
    if (offered)
        functions |= kFunctionClose;
    else
        functions &= ~kFunctionClose;
    // Without this flag a window manager ignores the functions word.
    hints[0] |= kHintsFunctions;
    hints[1] = functions;
    return x11::checkRequest(connection,
                             xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, id,
                                                         hintsAtom, hintsAtom, 32, 5, hints.data()),
                             QStringLiteral("Set window functions"), error);
}

} // namespace sorvani::platform
