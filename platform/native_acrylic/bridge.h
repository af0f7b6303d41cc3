#pragma once

// The C interface of the acrylic bridge library (libSorvaniAcrylic.so), interface version 3.
// A bridge gives one translucent window of this process's Qt connection an acrylic backdrop: a
// window of the bridge's own kept directly below it, blurred and tinted, with the content the
// caller sends drawn on top. Every call except SorvaniAcrylicAbi returns an HRESULT
// (bridge_results.h); a bridge answers only on the thread that created it.

#include <cstdint>

#define SORVANI_ACRYLIC_EXPORT extern "C" __attribute__((visibility("default")))

/// The interface version: 3.
SORVANI_ACRYLIC_EXPORT int SorvaniAcrylicAbi();

/// Makes a bridge for the X window `window` and turns the backdrop on. `*bridge` is null unless
/// the result is S_OK.
SORVANI_ACRYLIC_EXPORT std::int32_t SorvaniAcrylicCreate(std::uint64_t window, void** bridge);

/// Removes the backdrop and frees the bridge; null is S_OK. Dispatches no events.
SORVANI_ACRYLIC_EXPORT std::int32_t SorvaniAcrylicDestroy(void* bridge);

/// Turns the backdrop on (non-zero) or off; asking for the current state changes nothing.
SORVANI_ACRYLIC_EXPORT std::int32_t SorvaniAcrylicSetEnabled(void* bridge, int enabled);

/// Shows `bits` (premultiplied BGRA, top row first, `stride` bytes per row) as the content on
/// top of the backdrop, one image pixel per window pixel.
SORVANI_ACRYLIC_EXPORT std::int32_t SorvaniAcrylicUpdate(void* bridge, const void* bits,
                                                         std::uint32_t width, std::uint32_t height,
                                                         std::int32_t stride);
