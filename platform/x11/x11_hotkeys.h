#pragma once

// The X11 side of the global hotkeys: punctuation looked up on the server's keyboard, and the
// registrar that grabs chords on the root window of Qt's connection.

#include "platform/windows_platform_hotkeys.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace sorvani::platform::x11 {

/// The key that types `character` (a Latin-1 character) on the server's keyboard: its name as
/// `NativeChord::virtualKey` and whether Shift is needed. nullopt when only AltGr, another
/// group or no key types it, or off X11.
struct TypedKey {
    std::uint32_t virtualKey = 0;
    bool shifted = false;
};
std::optional<TypedKey> typedKey(char16_t character);

/// Passive grabs on the root window: every CapsLock/NumLock variant of the chord, a duplicate
/// of any chord the process already holds refused with BadAccess, key events decoded from
/// Qt's native event filter (releases and automatic repeats do not activate). Off X11 every
/// registration fails with `unavailableText()`.
std::unique_ptr<HotkeyRegistrar> createHotkeyRegistrar();

} // namespace sorvani::platform::x11
