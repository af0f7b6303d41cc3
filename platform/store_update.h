#pragma once

namespace sorvani::platform {

// The outcome of one Store operation. Unscoped with a fixed int base: a replaced poller may
// answer a value outside the named ones, and the caller must be able to hold it.
enum StoreUpdateOutcome : int {
    StoreNoUpdate = 0,
    StoreUpdateAvailable = 1,
    StoreUpdateInstalled = 2,
    StoreUpdateCancelled = 3,
    StoreUpdateFailed = 4,
};

} // namespace sorvani::platform
