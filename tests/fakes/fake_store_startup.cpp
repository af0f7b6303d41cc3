// A stand-in for the Store library's startup-task exports. FAKE_STORE_ABI is the interface
// version it reports.

#include "fakes/fake_store_startup.h"

#include <cstdint>

using sorvani::testing::FakeStoreStartupState;

namespace {

FakeStoreStartupState state;

} // namespace

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT FakeStoreStartupState* FakeStoreState() {
    return &state;
}

FAKE_EXPORT int SorvaniStoreAbi() {
    return FAKE_STORE_ABI;
}

FAKE_EXPORT std::int32_t SorvaniStartupInspect(int* taskState) {
    // Counted ahead of the forced-failure check, so a failed inspect still adds one, and
    // *taskState is then left unwritten.
    ++state.inspectCalls;
    if (state.inspectResult < 0)
        return state.inspectResult;
    *taskState = state.taskState;
    return 0;
}

FAKE_EXPORT std::int32_t SorvaniStartupSet(bool enable, int expectedState, int* resultingState) {
    ++state.setCalls;
    // Kept for the test to read; it is not compared with the current state.
    state.lastExpectedState = expectedState;
    if (state.setResult < 0)
        return state.setResult;
    // With appliedState -1, enable true stores 2 and false stores 0; with appliedState 1, either
    // request stores 1.
    state.taskState = state.appliedState >= 0 ? state.appliedState : (enable ? 2 : 0);
    *resultingState = state.taskState;
    return 0;
}
