// A stand-in for the acrylic bridge library with its C interface. Compile definitions make its
// variants: FAKE_ACRYLIC_ABI (the version it reports), FAKE_ACRYLIC_WITHOUT_UPDATE (an entry
// point missing) and FAKE_ACRYLIC_CREATE_FAILS (a system without acrylic support).

#include "fakes/fake_acrylic_bridge.h"

#include <cstdint>

using sorvani::testing::FakeAcrylicBridgeState;

namespace {

constexpr std::int32_t okResult = 0;
// The cast turns the unsigned pattern into a negative number, 0x80004001 becoming -2147467263, so
// a `< 0` test tells a failure from okResult.
constexpr std::int32_t notImplemented = std::int32_t(0x80004001u);
constexpr std::int32_t invalidPointer = std::int32_t(0x80004003u);
constexpr std::int32_t invalidArgument = std::int32_t(0x80070057u);

struct Bridge {
    std::uint64_t window = 0;
};

FakeAcrylicBridgeState state;

} // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT FakeAcrylicBridgeState* FakeAcrylicState() {
    return &state;
}

FAKE_EXPORT int SorvaniAcrylicAbi() {
    return FAKE_ACRYLIC_ABI;
}

// Clears `*bridge` before the remaining checks, so a later failure leaves the caller with a null
// handle, which SorvaniAcrylicDestroy accepts.
FAKE_EXPORT std::int32_t SorvaniAcrylicCreate(std::uint64_t window, void** bridge) {
    if (!bridge)
        return invalidPointer;
    *bridge = nullptr;
    if (window == 0)
        return invalidArgument;
#ifdef FAKE_ACRYLIC_CREATE_FAILS
    return notImplemented;
#else
    *bridge = new Bridge{window};
    ++state.creates;
    ++state.live;
    state.lastWindow = window;
    state.enabled = true;
    return okResult;
#endif
}

FAKE_EXPORT std::int32_t SorvaniAcrylicDestroy(void* bridge) {
    if (!bridge)
        return okResult;
    ++state.destroys;
    // The callback runs with `destroys` already raised but the bridge still allocated and counted
    // in `live`, so it sees a shutdown in progress.
    if (state.onDestroy)
        state.onDestroy(state.onDestroyContext);
    delete static_cast<Bridge*>(bridge);
    --state.live;
    state.enabled = false;
    return okResult;
}

FAKE_EXPORT std::int32_t SorvaniAcrylicSetEnabled(void* bridge, int enabled) {
    if (!bridge)
        return invalidPointer;
    // A forced negative result returns before the counters, so `enableCalls` and `disableCalls`
    // count accepted calls and `enabled` keeps its value.
    if (state.setEnabledResult < 0)
        return state.setEnabledResult;
    ++(enabled ? state.enableCalls : state.disableCalls);
    state.enabled = enabled != 0;
    return okResult;
}

#ifndef FAKE_ACRYLIC_WITHOUT_UPDATE
FAKE_EXPORT std::int32_t SorvaniAcrylicUpdate(void* bridge, const void* bits, std::uint32_t width,
                                              std::uint32_t height, std::int32_t stride) {
    if (!bridge)
        return invalidPointer;
    // A row needs at least four bytes per pixel, so width 100 takes a stride of 400 or more.
    // Comparing in signed 64 bits keeps a negative stride negative and thus rejected.
    if (!bits || width == 0 || height == 0 || width > 16384 || height > 16384 ||
        std::int64_t(stride) < 4 * std::int64_t(width))
        return invalidArgument;
    if (state.updateResult < 0)
        return state.updateResult;
    ++state.updates;
    state.lastWidth = width;
    state.lastHeight = height;
    state.lastStride = stride;
    state.lastFirstPixel = *static_cast<const std::uint32_t*>(bits);
    return okResult;
}
#endif
