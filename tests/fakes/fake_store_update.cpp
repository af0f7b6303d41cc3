// A stand-in for the Store library's update functions, loaded as libSorvaniStore.so.

#include "fakes/fake_store_update.h"

using sorvani::testing::FakeStoreUpdateState;

namespace {
FakeStoreUpdateState fakeState;
}

extern "C" {

__attribute__((visibility("default"))) FakeStoreUpdateState* FakeStoreUpdateState() {
    return &fakeState;
}

__attribute__((visibility("default"))) void* SorvaniStoreUpdateStart(std::uint64_t window,
                                                                     std::int32_t build) {
    ++fakeState.starts;
    fakeState.lastWindow = window;
    fakeState.lastBuild = build;
    // Rewinds the script, so a second start plays the same answers from codes[0] again.
    fakeState.next = 0;
    // The handle is the address of the shared state; a forced failure returns null after the start
    // has been recorded.
    return fakeState.startFails ? nullptr : &fakeState;
}

__attribute__((visibility("default"))) std::int32_t SorvaniStoreUpdatePoll(void*,
                                                                           std::int32_t* progress) {
    // With count 2, polls return codes[0], codes[1], then -1 with *progress left unwritten. The
    // arrays hold 16 entries, so count must not exceed 16.
    if (fakeState.next >= fakeState.count)
        return -1;
    *progress = fakeState.progress[fakeState.next];
    return fakeState.codes[fakeState.next++];
}

__attribute__((visibility("default"))) void SorvaniStoreUpdateRelease(void*) {
    ++fakeState.releases;
}
}
