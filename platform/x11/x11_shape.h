#pragma once

// Input shapes and the compositing manager: what translucent, partly click-through windows of
// ours need from the server.

#include "platform/x11/x11.h"

#include <QRect>

#include <cstdint>
#include <optional>
#include <vector>

namespace sorvani::platform::x11 {

/// True when a client owns the `_NET_WM_CM_S<n>` selection of the screen whose root is `root`,
/// that is, a compositing manager blends translucent windows.
bool compositingManagerRunning(xcb_connection_t* connection, xcb_window_t root);

/// The same answer for Qt's screen from a watch of that selection on a private connection: the
/// first call reads the owner, later ones only take in the server's notifications of a new
/// owner, without a request, so a change shows as soon as its notification has arrived.
/// Application thread only.
bool compositingManagerWatched();

/// Replaces the input shape of `window` by `rectangles` (device pixels, relative to the
/// window): pointer events outside them go to the windows below. An empty list makes the whole
/// window click-through. Fails with "Set window input shape: …" when the server refuses or the
/// SHAPE extension is missing.
bool setInputShape(xcb_connection_t* connection, xcb_window_t window,
                   const std::vector<QRect>& rectangles, QString* error = nullptr);

/// The input shape of `window` as the server holds it (device pixels); nullopt on failure.
std::optional<std::vector<QRect>> inputShape(xcb_connection_t* connection, xcb_window_t window);

/// The depth of `window` as the server created it; 0 on failure (one round trip).
std::uint8_t windowDepth(xcb_connection_t* connection, xcb_window_t window);

/// The same question sent without waiting; `askedDepth` takes its answer later. A request
/// never answered keeps its reply queued until `forgetDepth`.
unsigned int askDepth(xcb_connection_t* connection, xcb_window_t window);
std::uint8_t askedDepth(xcb_connection_t* connection, unsigned int request);
void forgetDepth(xcb_connection_t* connection, unsigned int request);

/// Fills `rectangles` (device pixels, relative to the window) of `window`, whose depth is
/// `depth` (24, or 32 with alpha in the top byte), with the opaque colour `rgb`. Sent without
/// waiting for the server; false only for a depth it cannot fill.
bool fillRectangles(xcb_connection_t* connection, xcb_window_t window, std::uint8_t depth,
                    const std::vector<QRect>& rectangles, std::uint32_t rgb);

} // namespace sorvani::platform::x11
