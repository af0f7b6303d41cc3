#pragma once

// Virtual-key names of the keys whose name depends on the keyboard: the shortcut gate and the
// X11 registrar must agree on them.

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
