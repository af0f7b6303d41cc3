/*
 * Turns shortcut integers, a Qt key code combined with modifier bits, into a virtual key plus
 * chord modifiers, and screens them before use. normalizedShortcut rewrites equivalent codes to
 * one form and then runs nativeChord as its final test, so a shortcut it accepts has a nonzero
 * virtual key. Punctuation and lowercase letters are resolved through the X11 layout, or US tables
 * without X11; other keys map the same way on every layout.
 */
#include "platform/windows_platform_hotkeys.h"

#include "platform/virtual_keys.h"
#include "platform/x11/x11.h"
#include "platform/x11/x11_hotkeys.h"
#include "platform/x11/x11_keys.h"

#include <optional>

namespace sorvani::platform {
namespace {

using virtual_keys::FixedKey;
using virtual_keys::fixedKeys;
using virtual_keys::PunctuationKey;
using virtual_keys::usPunctuation;
using virtual_keys::usShiftedDigits;

constexpr int keyMask = 0x1FFFFFF;
// Bits 25 to 28 hold Shift, Control, Alt and Meta; anything higher, such as Qt's keypad flag, is
// refused.
constexpr unsigned allowedBits = 0x1FFFFFFF;
constexpr int keyEscape = 0x01000000;
constexpr int keyBacktab = 0x01000002;
constexpr int keyReturn = 0x01000004;
constexpr int keyEnter = 0x01000005;
constexpr int keyF1 = 0x01000030;
constexpr int keyF24 = 0x01000047;

struct LayoutKey {
    std::uint32_t virtualKey = 0;
    bool shifted = false;
};

// Off X11 there is no keyboard to ask; a US layout keeps the gate deterministic.
std::optional<LayoutKey> usLayoutKey(char16_t character) {
    if (character >= 'a' && character <= 'z')
        return LayoutKey{std::uint32_t(character - 'a' + 'A'), false};
    for (int digit = 0; digit < 10; ++digit) {
        if (character == char16_t(usShiftedDigits[digit]))
            return LayoutKey{std::uint32_t('0' + digit), true};
    }
    for (const PunctuationKey& key : usPunctuation) {
        if (character == char16_t(key.plain))
            return LayoutKey{key.virtualKey, false};
        if (character == char16_t(key.shifted))
            return LayoutKey{key.virtualKey, true};
    }
    return std::nullopt;
}

std::optional<LayoutKey> layoutKey(char16_t character) {
    if (!x11::available())
        return usLayoutKey(character);
    const std::optional<x11::TypedKey> typed = x11::typedKey(character);
    if (!typed)
        return std::nullopt;
    return LayoutKey{typed->virtualKey, typed->shifted};
}

std::uint32_t fixedVirtualKey(int key) {
    if (key == 0x20 || (key >= 0x30 && key <= 0x39) || (key >= 0x41 && key <= 0x5A))
        return std::uint32_t(key);
    // The offset maps F1, 0x01000030, to 0x70 and F24, 0x01000047, to 0x87.
    if (key >= keyF1 && key <= keyF24)
        return std::uint32_t(key - 0xFFFFC0);
    for (const FixedKey& fixed : fixedKeys) {
        if (key == fixed.qtKey)
            return fixed.virtualKey;
    }
    return 0;
}

// Digits, space and uppercase letters are left out because fixedVirtualKey passes their codes
// through unchanged.
bool isLayoutRange(int key) {
    return (key >= 0x21 && key <= 0x2F) || (key >= 0x3A && key <= 0x40) ||
           (key >= 0x5B && key <= 0x7E);
}

} // namespace

NativeChord nativeChord(int shortcut) {
    const int key = shortcut & keyMask;
    NativeChord chord;
    if (shortcut & Qt::ControlModifier)
        chord.modifiers |= ChordControl;
    if (shortcut & Qt::AltModifier)
        chord.modifiers |= ChordAlt;
    if (shortcut & Qt::ShiftModifier)
        chord.modifiers |= ChordShift;
    if (shortcut & Qt::MetaModifier)
        chord.modifiers |= ChordMeta;
    if (isLayoutRange(key)) {
        const std::optional<LayoutKey> found = layoutKey(char16_t(shortcut & 0xFFFF));
        // Virtual key 0 marks a character the layout cannot type; normalizedShortcut relies on it
        // to refuse.
        if (!found)
            return NativeChord{0, chord.modifiers};
        chord.virtualKey = found->virtualKey;
        // A character typed with Shift needs it in the chord even when the shortcut did not carry
        // it.
        if (found->shifted)
            chord.modifiers |= ChordShift;
        return chord;
    }
    chord.virtualKey = fixedVirtualKey(key);
    return chord;
}

// Returns 0 on refusal, which no accepted shortcut can equal, since key 0 has no virtual key.
int normalizedShortcut(int shortcut, QString* error) {
    const auto refuse = [error](const char* message) {
        if (error)
            *error = QString::fromLatin1(message);
        return 0;
    };
    if (unsigned(shortcut) > allowedBits)
        return refuse("Only Control, Alt, Shift and Windows modifiers are supported.");
    int key = shortcut & keyMask;
    const int modifiers = shortcut & ~keyMask;
    // Bare virtual key codes for F1 to F24 become Qt codes, 0x70 giving 0x01000030. This must
    // precede nativeChord, which would read 0x70 as the character p.
    if (modifiers == 0 && key >= 0x70 && key <= 0x87)
        key += 0xFFFFC0;
    // Folding keypad Enter into Return first lets the next check refuse both when unmodified.
    if (key == keyEnter)
        key = keyReturn;
    if (key == keyReturn && modifiers == 0)
        return refuse("Enter alone cannot be a global shortcut.");
    if (key >= keyEscape && key <= keyBacktab)
        return refuse("Esc cancels recording and Tab leaves the shortcut field.");
    const int result = key | modifiers;
    if (nativeChord(result).virtualKey == 0)
        return refuse("Choose a supported key, rather than a modifier alone.");
    if (error && !error->isEmpty())
        *error = QString();
    return result;
}

quint64 HotkeyRegistrar::uptimeMilliseconds() const {
    return x11::monotonicMilliseconds();
}

// Leaves the output event untouched, so callers must test the result before reading it.
bool HotkeyRegistrar::decodeEvent(const QByteArray&, void*, HotkeyEvent*) {
    return false;
}

std::unique_ptr<HotkeyRegistrar> createSystemHotkeyRegistrar() {
    return x11::createHotkeyRegistrar();
}

} // namespace sorvani::platform
