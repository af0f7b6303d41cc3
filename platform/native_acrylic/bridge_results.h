#pragma once

// The results of the acrylic bridge's C interface: 32-bit HRESULT values, negative on failure,
// with the numbers callers of the interface test for.

#include <cstdint>

namespace sorvani::platform::hresult {

inline constexpr std::int32_t S_OK = 0;
inline constexpr std::int32_t E_NOTIMPL = std::int32_t(0x80004001u);
inline constexpr std::int32_t E_POINTER = std::int32_t(0x80004003u);
inline constexpr std::int32_t E_FAIL = std::int32_t(0x80004005u);
inline constexpr std::int32_t E_UNEXPECTED = std::int32_t(0x8000FFFFu);
inline constexpr std::int32_t E_OUTOFMEMORY = std::int32_t(0x8007000Eu);
inline constexpr std::int32_t E_INVALIDARG = std::int32_t(0x80070057u);
inline constexpr std::int32_t RPC_E_WRONG_THREAD = std::int32_t(0x8001010Eu);

} // namespace sorvani::platform::hresult
