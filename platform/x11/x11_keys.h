#pragma once

// Keyboard services of the X11 module: the server's keymap and modifier mapping, passive key
// grabs on the root window, the state of the keys and the server's time base.

#include <QString>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace sorvani::platform::x11 {

/// Modifier masks of the server's current modifier mapping. Alt and Super are the modifiers
/// that carry Alt_L and Super_L (Mod1 and Mod4 on almost every server); NumLock may be 0.
struct ModifierMasks {
    std::uint16_t shift = XCB_MOD_MASK_SHIFT;
    std::uint16_t control = XCB_MOD_MASK_CONTROL;
    std::uint16_t alt = XCB_MOD_MASK_1;
    std::uint16_t super = XCB_MOD_MASK_4;
    std::uint16_t capsLock = XCB_MOD_MASK_LOCK;
    std::uint16_t numLock = XCB_MOD_MASK_2;

    /// The masks a chord is matched with: the lock modifiers and mouse buttons left out.
    std::uint16_t chordMask() const;
};

/// Where a key symbol is typed: the key, and whether Shift is needed (level 1).
struct KeyPlace {
    xcb_keycode_t keycode = 0;
    bool shifted = false;
    xcb_keysym_t baseKeysym = 0; // what the key types without modifiers
};

/// A snapshot of the core keyboard mapping and the modifier mapping.
class Keymap {
public:
    /// Loads the mapping over `connection`; nullopt (with `error`) when the server refuses.
    static std::optional<Keymap> load(xcb_connection_t* connection, QString* error = nullptr);

    /// The key that types `keysym` in the first group without AltGr: plain or with Shift.
    /// nullopt when only a third level, another group or no key at all has it.
    std::optional<KeyPlace> findTypable(xcb_keysym_t keysym) const;

    /// The key that carries `keysym` anywhere, plain levels first (for keys such as F1 or a
    /// letter, whose symbol names the key). 0 when no key does.
    xcb_keycode_t keycodeFor(xcb_keysym_t keysym) const;

    /// The symbol of a key at a column of the core mapping; 0 when none.
    xcb_keysym_t keysym(xcb_keycode_t keycode, int column) const;

    const ModifierMasks& masks() const { return masks_; }

private:
    xcb_keycode_t minKeycode_ = 0;
    int keysymsPerKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
    ModifierMasks masks_;
};

/// Grabs `keycode` with `modifiers` on `root` for every combination of CapsLock and NumLock, so
/// the chord works whatever the lock state. When the server refuses any of them (BadAccess: the
/// chord is taken by another client) the variants already grabbed are released again and
/// `error` gets "<step>: BadAccess (10)". The grab reports its events to `root`.
bool grabKey(xcb_connection_t* connection, xcb_window_t root, xcb_keycode_t keycode,
             std::uint16_t modifiers, const ModifierMasks& masks, const QString& step,
             QString* error = nullptr);

/// Releases what `grabKey` took; the first refusal becomes `error`.
bool ungrabKey(xcb_connection_t* connection, xcb_window_t root, xcb_keycode_t keycode,
               std::uint16_t modifiers, const ModifierMasks& masks, const QString& step,
               QString* error = nullptr);

/// True when the server reports the key down right now.
bool keyIsDown(xcb_connection_t* connection, xcb_keycode_t keycode);

/// Milliseconds of CLOCK_MONOTONIC, the time base of a local X server's event times.
std::uint64_t monotonicMilliseconds();

/// The server's current time stamp, read from a property change on a window of a private
/// connection. nullopt (with `error`) when that fails.
std::optional<std::uint32_t> serverTime(QString* error = nullptr);

} // namespace sorvani::platform::x11
