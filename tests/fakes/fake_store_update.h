#pragma once

// What a fake Store update library records and plays back, reached through its export
// "FakeStoreUpdateState".

#include <cstdint>

namespace sorvani::testing {

struct FakeStoreUpdateState {
    int starts = 0;
    int releases = 0;
    bool startFails = false;
    // Poll answers in order; after the last one the operation keeps running (-1).
    int codes[16] = {};
    int progress[16] = {};
    int count = 0;
    int next = 0;
    std::uint64_t lastWindow = 0;
    std::int32_t lastBuild = 0;
};

using FakeStoreUpdateStateFn = FakeStoreUpdateState* (*)();

} // namespace sorvani::testing
