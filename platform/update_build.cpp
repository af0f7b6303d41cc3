/*
 * Gathers the update settings that the build passes in as macros into one UpdateBuild value.
 */
#include "platform/update_build.h"

#ifndef SORVANI_UPDATE_ENVIRONMENT
#error "SORVANI_UPDATE_ENVIRONMENT must come from the build"
#endif

namespace sorvani::platform {

UpdateBuild compiledUpdateBuild() {
    UpdateBuild build;
    const QString environment = QStringLiteral(SORVANI_UPDATE_ENVIRONMENT);
    // The comparison is case-sensitive, and a name other than these two counts as 0, development,
    // so a misspelt value does not turn into a release build.
    build.environment = environment == QLatin1String("release") ? 2
                        : environment == QLatin1String("test")  ? 1
                                                                : 0;
    build.buildNumber = SORVANI_UPDATE_BUILD_NUMBER;
    build.microsoftStore = SORVANI_UPDATE_MICROSOFT_STORE != 0;
    build.downloadHost = QStringLiteral(SORVANI_UPDATE_DOWNLOAD_HOST);
    build.trustModeName = QStringLiteral(SORVANI_UPDATE_TRUST_MODE);
    // A doubled or trailing comma leaves an empty piece, which is dropped.
    for (const QByteArray& key : QByteArray(SORVANI_UPDATE_SIGNING_KEYS).split(',')) {
        if (!key.trimmed().isEmpty())
            build.signingKeys.append(key.trimmed().toLower());
    }
    return build;
}

} // namespace sorvani::platform
