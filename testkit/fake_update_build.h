#pragma once

#include "platform/update_build.h"

namespace sorvani::testing {

// The build facts the fake answers with; tests switch them through ScopedUpdateBuild only.
inline constexpr char fakeDownloadHost[] = "updates.sorvani.test";
inline constexpr int fakeBuildNumber = 67;

platform::UpdateBuild releaseUpdateBuild();
platform::UpdateBuild developmentUpdateBuild();
platform::UpdateBuild testUpdateBuild();
platform::UpdateBuild storeUpdateBuild();

// Plays one edition for its lifetime and restores the previous one after.
class ScopedUpdateBuild {
public:
    explicit ScopedUpdateBuild(const platform::UpdateBuild& build);
    ~ScopedUpdateBuild();
    ScopedUpdateBuild(const ScopedUpdateBuild&) = delete;
    ScopedUpdateBuild& operator=(const ScopedUpdateBuild&) = delete;

private:
    platform::UpdateBuild previous_;
};

} // namespace sorvani::testing
