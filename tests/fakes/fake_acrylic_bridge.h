#pragma once

// What a fake acrylic bridge library records, and the knobs a test turns on it. Each loaded copy
// of a fake library has its own state, reached through its export "FakeAcrylicState".

#include <cstdint>

namespace sorvani::testing {

struct FakeAcrylicBridgeState {
    int creates = 0;
    int destroys = 0;
    int live = 0; // bridge objects that exist now
    int enableCalls = 0;
    int disableCalls = 0;
    int updates = 0;
    std::uint64_t lastWindow = 0;
    bool enabled = false;
    std::uint32_t lastWidth = 0;
    std::uint32_t lastHeight = 0;
    std::int32_t lastStride = 0;
    std::uint32_t lastFirstPixel = 0;
    // Results forced on the next calls; 0 lets the fake answer as the real bridge would.
    std::int32_t setEnabledResult = 0;
    std::int32_t updateResult = 0;
    // Called inside SorvaniAcrylicDestroy, as window messages dispatched by a real shutdown are.
    void (*onDestroy)(void* context) = nullptr;
    void* onDestroyContext = nullptr;
};

using FakeAcrylicStateFn = FakeAcrylicBridgeState* (*)();

} // namespace sorvani::testing
