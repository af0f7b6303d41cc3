#pragma once

// The stacking order as the pin display's hosts need it read: override-redirect windows of
// ours are left out of the manager's client list, so the order comes from the root's children,
// each manager frame standing for the client it holds.

#include "platform/x11/x11.h"

#include <QHash>

#include <optional>
#include <vector>

namespace sorvani::platform::x11 {

/// Top-level windows frontmost first, with pin display hosts (override-redirect windows that
/// carry "SorvaniPinDisplayOwner") in their places; `managed` tells whether a window manager
/// stacks the clients. Without a manager: the root's children as they are.
std::optional<std::vector<xcb_window_t>>
stackingWithPinHosts(xcb_connection_t* connection, xcb_window_t root, bool* managed = nullptr);

/// The clients (frontmost first) merged with the pin display hosts among the root's
/// `children` (bottom-most first) in their places, frontmost first; `frames` gets each
/// client's top-level. `skip` is never taken for a host. One batch of requests per level.
std::vector<xcb_window_t> mergePinHosts(xcb_connection_t* connection, xcb_window_t root,
                                        const std::vector<xcb_window_t>& clients,
                                        const std::vector<xcb_window_t>& children,
                                        xcb_atom_t ownerAtom,
                                        QHash<xcb_window_t, xcb_window_t>* frames = nullptr,
                                        xcb_window_t skip = XCB_WINDOW_NONE);

/// The root's child that holds `window`: its frame under a manager, else the window itself;
/// none when the tree cannot be read. One round trip a level.
xcb_window_t topLevelOf(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window);

/// Whether `window` is a pin display host: override-redirect and naming its owner.
bool pinDisplayHost(xcb_connection_t* connection, xcb_window_t window);

/// Puts `host` directly above the top-level that holds `owner` (its frame under a manager).
bool stackPinHostAbove(xcb_connection_t* connection, xcb_window_t host, xcb_window_t owner,
                       QString* error = nullptr);

} // namespace sorvani::platform::x11
