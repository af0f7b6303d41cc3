#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace sorvani::platform {

// The facts about this build that decide which update road it may take. The program links the
// values its build was configured with; tests link a fake that plays any edition.
struct UpdateBuild {
    int environment = 0; // 0 development, 1 test, 2 release
    int buildNumber = 0;
    bool microsoftStore = false;
    QString downloadHost; // empty: no update server exists for this build
    QString trustModeName;
    // Ed25519 public keys (64 hexadecimal digits each) whose signatures official-integrity
    // trusts; none by default, so every installer is refused.
    QList<QByteArray> signingKeys;
};

UpdateBuild compiledUpdateBuild();

} // namespace sorvani::platform
