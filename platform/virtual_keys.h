#pragma once

// Virtual-key names the shortcut gate and the X11 registrar must agree on: the keys whose name
// depends on the keyboard, and the editing, navigation and lock keys.

#include <cstdint>

namespace sorvani::platform::virtual_keys {

// The punctuation keys of a US keyboard, by the character each types plainly.
struct PunctuationKey {
    char plain;
    char shifted;
    std::uint32_t virtualKey;
};
inline constexpr PunctuationKey usPunctuation[] = {
    {';', ':', 0xBA},  {'=', '+', 0xBB}, {',', '<', 0xBC}, {'-', '_', 0xBD},
    {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0}, {'[', '{', 0xDB},
    {'\\', '|', 0xDC}, {']', '}', 0xDD}, {'\'', '"', 0xDE}};
inline constexpr char usShiftedDigits[] = ")!@#$%^&*("; // Shift with 0 … 9

// The editing, navigation and lock keys: the Qt key, the virtual key and the X key symbol of
// each. Return and Enter share one virtual key, which names Return.
struct FixedKey {
    int qtKey;
    std::uint32_t virtualKey;
    std::uint32_t keysym;
};
inline constexpr FixedKey fixedKeys[] = {
    {0x01000003, 0x08, 0xff08}, // Backspace
    {0x01000004, 0x0D, 0xff0d}, // Return
    {0x01000005, 0x0D, 0xff0d}, // Enter
    {0x01000006, 0x2D, 0xff63}, // Insert
    {0x01000007, 0x2E, 0xffff}, // Delete
    {0x01000008, 0x13, 0xff13}, // Pause
    {0x01000009, 0x2C, 0xff61}, // Print
    {0x0100000B, 0x0C, 0xff0b}, // Clear
    {0x01000010, 0x24, 0xff50}, // Home
    {0x01000011, 0x23, 0xff57}, // End
    {0x01000012, 0x25, 0xff51}, // Left
    {0x01000013, 0x26, 0xff52}, // Up
    {0x01000014, 0x27, 0xff53}, // Right
    {0x01000015, 0x28, 0xff54}, // Down
    {0x01000016, 0x21, 0xff55}, // PageUp, Prior
    {0x01000017, 0x22, 0xff56}, // PageDown, Next
    {0x01000024, 0x14, 0xffe5}, // CapsLock
    {0x01000025, 0x90, 0xff7f}, // NumLock
    {0x01000026, 0x91, 0xff14}, // ScrollLock
};

/// The virtual key named by what a key types plainly (a digit, a letter or US punctuation);
/// 0 for any other symbol.
inline std::uint32_t virtualKeyOfBaseSymbol(std::uint32_t symbol) {
    if (symbol >= '0' && symbol <= '9')
        return symbol;
    if (symbol >= 'a' && symbol <= 'z')
        return symbol - 'a' + 'A';
    if (symbol >= 'A' && symbol <= 'Z')
        return symbol;
    for (const PunctuationKey& key : usPunctuation) {
        if (symbol == std::uint32_t(key.plain))
            return key.virtualKey;
    }
    return 0;
}

} // namespace sorvani::platform::virtual_keys
