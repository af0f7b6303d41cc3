/*
 * Supplies the build facts that compiledUpdateBuild reports, so callers see whichever edition a
 * test has selected. One function-local value holds them, starting as the release edition on first
 * use. ScopedUpdateBuild swaps that value for its lifetime, and the other editions are the release
 * one with a few fields changed.
 */
#include "testkit/fake_update_build.h"

namespace sorvani::testing {

namespace {

platform::UpdateBuild& currentBuild() {
    static platform::UpdateBuild build = releaseUpdateBuild();
    return build;
}

} // namespace

platform::UpdateBuild releaseUpdateBuild() {
    platform::UpdateBuild build;
    build.environment = 2;
    build.buildNumber = fakeBuildNumber;
    build.microsoftStore = false;
    build.downloadHost = QString::fromLatin1(fakeDownloadHost);
    build.trustModeName = QStringLiteral("official-integrity");
    return build;
}

platform::UpdateBuild developmentUpdateBuild() {
    platform::UpdateBuild build = releaseUpdateBuild();
    build.environment = 0;
    return build;
}

platform::UpdateBuild testUpdateBuild() {
    platform::UpdateBuild build = releaseUpdateBuild();
    build.environment = 1;
    return build;
}

platform::UpdateBuild storeUpdateBuild() {
    platform::UpdateBuild build = releaseUpdateBuild();
    build.microsoftStore = true;
    build.trustModeName = QString();
    return build;
}

// The current value is copied before the body overwrites it, so nested scopes unwind correctly
// when destroyed in reverse order.
ScopedUpdateBuild::ScopedUpdateBuild(const platform::UpdateBuild& build)
    : previous_(currentBuild()) {
    currentBuild() = build;
}

ScopedUpdateBuild::~ScopedUpdateBuild() {
    currentBuild() = previous_;
}

} // namespace sorvani::testing

namespace sorvani::platform {

UpdateBuild compiledUpdateBuild() {
    return testing::currentBuild();
}

} // namespace sorvani::platform
