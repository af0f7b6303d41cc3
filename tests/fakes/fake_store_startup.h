#pragma once

// What a fake Store library records, and the knobs a test turns on it. Each loaded copy of the
// fake has its own state, reached through its export "FakeStoreState".

#include <cstdint>

namespace sorvani::testing {

struct FakeStoreStartupState {
    int taskState = 0;
    // Forced failures of the next calls; 0 lets the call succeed.
    std::int32_t inspectResult = 0;
    std::int32_t setResult = 0;
    // The state a set call leaves behind; -1 applies what was asked.
    int appliedState = -1;
    int inspectCalls = 0;
    int setCalls = 0;
    int lastExpectedState = -1;
};

using FakeStoreStateFn = FakeStoreStartupState* (*)();

} // namespace sorvani::testing
